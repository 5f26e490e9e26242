/*
 * Shows a ready-made text in a read-only box under a heading, with a Close button below. The
 * constructor does all the work, and the text is set once.
 */
#include "unreadablefilesdialog.h"

#include "foundation/assets.h"
#include "foundation/translator.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
QString tr_main(const QString& text)
{
    return translate(QStringLiteral("MainWindow"), text);
}
} // namespace

UnreadableFilesDialog::UnreadableFilesDialog(const QString& list, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("UnreadableFilesDialog"));
    setWindowTitle(tr_main(QStringLiteral("Files that could not be read")));
    setWindowIcon(QIcon(LOGO_PATH()));
    resize(560, 360);

    auto* layout = new QVBoxLayout(this);
    auto* heading =
        new QLabel(tr_main(QStringLiteral(
                       "The last backup could not read these files. Close the programs that use them, or "
                       "exclude them in Settings.")),
                   this);
    heading->setWordWrap(true);
    layout->addWidget(heading);

    list_view = new QPlainTextEdit(this);
    list_view->setObjectName(QStringLiteral("list_view"));
    list_view->setReadOnly(true);
    // A long path scrolls sideways instead of breaking, so one row stays one file.
    list_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Plain text, so that characters such as < or & in a file name are shown as they are.
    list_view->setPlainText(list);
    list_view->setAccessibleName(tr_main(QStringLiteral("Files that could not be read")));
    layout->addWidget(list_view);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(tr_main(QStringLiteral("Close")));
    // Close has the reject role, so the box emits rejected; without this connection the button
    // would do nothing.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}
