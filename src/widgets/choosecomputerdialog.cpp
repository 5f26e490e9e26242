/*
 * Lets the user pick one of the account's computers other than the one stored as computer_id in
 * the configuration. The constructor sets the texts and requests the list in the background; the
 * reply fills the box, sets m_loaded and emits loaded(). Continue runs confirm(), which copies the
 * chosen id into computer_id and accepts the dialog, so computer_id stays invalid if the user
 * cancels.
 */
#include "choosecomputerdialog.h"

#include "account/api.h"
#include "foundation/assets.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/translator.h"
#include "foundation/workers.h"

namespace {
QString tr_choose(const QString& text)
{
    return translate(QStringLiteral("ChooseComputerDialog"), text);
}
} // namespace

ChooseComputerDialog::ChooseComputerDialog(QString username, QString password, const QString& heading,
                                           QWidget* parent)
    : QDialog(parent), username(std::move(username)), password(std::move(password))
{
    setupUi(this);
    // Runs before the heading is set, because it writes a default heading that would replace the
    // caller's.
    retranslateUi(this);
    setWindowIcon(QIcon(LOGO_PATH()));
    heading_label->setText(heading);
    // The heading asks the question the box answers: it names the box for screen readers.
    heading_label->setBuddy(computers_combo_box);

    // The list comes while the dialog is already up: Continue does nothing until there is a choice.
    status_label->setText(tr_choose(QStringLiteral("Loading your computers...")));
    // The stored id is text, so the numeric ids are compared as text: with "7" stored, the
    // computer with id 7 is not listed.
    const QString current = config().value(QStringLiteral("meta"), QStringLiteral("computer_id"));
    run_in_background(
        this, [] { return get_computers(); },
        [this, current](const std::optional<QList<Computer>>& computers) {
            if (computers) {
                for (const Computer& computer : *computers)
                    if (QString::number(computer.id) != current)
                        computers_combo_box->addItem(computer.name, QVariant::fromValue(computer.id));
                status_label->hide();
            } else {
                status_label->setText(tr_choose(QStringLiteral(
                    "Your computers could not be loaded. Check your internet connection and try again.")));
            }
            // Set before the signal, so a slot on loaded() already finds list_loaded() true.
            m_loaded = true;
            emit loaded();
        });
    continue_button->setDefault(true);
    connect(continue_button, &QPushButton::pressed, this, &ChooseComputerDialog::confirm,
            Qt::QueuedConnection);
    get_logger().info("Choose computer dialog displayed.");
}

void ChooseComputerDialog::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(tr_choose(QStringLiteral("Choose Computer - Stowvane")));
    heading_label->setText(tr_choose(QStringLiteral("Choose the computer you want to restore from.")));
    continue_button->setText(tr_choose(QStringLiteral("Continue")));
}

void ChooseComputerDialog::confirm()
{
    const QVariant data = computers_combo_box->currentData();
    // The data is invalid while the box is empty: before the reply, after a failed load, or when
    // there is no other computer.
    if (!data.isValid())
        return;
    computer_id = data;
    accept();
}
