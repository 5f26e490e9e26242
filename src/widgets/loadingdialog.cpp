/*
 * Shows a waiting notice and, once cancelling has been offered, turns attempts to dismiss it into
 * a signal. Whether m_cancel is set decides this: without the button a rejection closes the
 * dialog, with it the owner is asked and must hide the dialog itself.
 */
#include "loadingdialog.h"

#include "foundation/assets.h"
#include "foundation/logger.h"
#include "foundation/translator.h"

#include <QDialogButtonBox>
#include <QLayout>
#include <QPushButton>

LoadingDialog::LoadingDialog(QWidget* parent, const QString& title, const std::optional<QString>& message)
    : QDialog(parent)
{
    setupUi(this);
    // Has to run before the title and message are set below, as it writes the default text over
    // both.
    retranslateUi(this);
    // The window type replaced, not ORed: Dialog | Sheet is Drawer.
    setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | Qt::Sheet);
    setWindowIcon(QIcon(LOGO_PATH()));
    const QString shown_title = title.isEmpty() ? translate(QStringLiteral("LoadingDialog"),
                                                            QStringLiteral("Loading. Please Wait..."))
                                                : title;
    setWindowTitle(shown_title);
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    // Without a message the label repeats the title; a message that is present but empty leaves
    // the label empty.
    message_label->setText(message.value_or(shown_title));
    // The busy bar is read out with what it waits for.
    progressBar->setAccessibleName(shown_title);
    get_logger().info("Loading dialog displayed");
}

// Calling this after construction replaces the caller's title and message with the default text,
// but leaves the bar's accessible name and the cancel button alone.
void LoadingDialog::retranslateUi(QDialog* dialog)
{
    const QString text =
        translate(QStringLiteral("LoadingDialog"), QStringLiteral("Loading. Please Wait..."));
    dialog->setWindowTitle(text);
    message_label->setText(text);
}

QString LoadingDialog::message() const
{
    return message_label->text();
}

void LoadingDialog::offer_cancel(const QString& text)
{
    // The button is made once; later calls only change its text, so the signal is not connected
    // twice.
    if (!m_cancel) {
        auto* buttons = new QDialogButtonBox(this);
        m_cancel = buttons->addButton(text, QDialogButtonBox::RejectRole);
        m_cancel->setStyleSheet(QStringLiteral("color: #000000;"));
        // Queued, as the client's buttons act: a press through the accessibility bus returns first.
        connect(m_cancel, &QPushButton::pressed, this, &LoadingDialog::cancel_requested,
                Qt::QueuedConnection);
        layout()->addWidget(buttons);
    }
    m_cancel->setText(text);
}

void LoadingDialog::reject()
{
    // QDialog calls reject() on Escape, so the key makes the same request as the button, though
    // emitted directly and not queued.
    if (m_cancel) {
        emit cancel_requested();
        return;
    }
    QDialog::reject();
}
