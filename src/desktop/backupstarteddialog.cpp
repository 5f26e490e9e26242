/*
 * Builds a small notice whose Close button accepts it: the constructor creates the form, then
 * fills in the translated texts and the pictures, and showing it is left to the caller.
 */
#include "backupstarteddialog.h"

#include "foundation/assets.h"
#include "foundation/logger.h"
#include "foundation/translator.h"
#include "widgets/guiutil.h"

BackupStartedDialog::BackupStartedDialog(QWidget* parent) : QDialog(parent)
{
    setupUi(this);
    // Must follow setupUi, which creates the labels and the button written to here.
    retranslateUi(this);
    setWindowIcon(QIcon(LOGO_PATH()));
    logo_label->setPixmap(get_pixmap(LOGO_PATH(), 20, 20));
    check_label->setPixmap(get_pixmap(CHECK_PATH(), 20, 20));
    close_button->setDefault(true);
    // Connected to pressed, not clicked, so the dialog ends as the button goes down.
    connect(close_button, &QPushButton::pressed, this, &QDialog::accept);
    get_logger().info("Backup started dialog displayed");
}

void BackupStartedDialog::retranslateUi(QDialog* dialog)
{
    const QString domain = QStringLiteral("BackupStartedDialog");
    dialog->setWindowTitle(translate(domain, QStringLiteral("Backup Started - Stowvane")));
    label_3->setText(translate(domain, QStringLiteral("Backup Started!")));
    label_4->setText(
        translate(domain, QStringLiteral("Stowvane is now backing up your computer in the background.")));
    label->setText(translate(domain, QStringLiteral("You can safely close this window.")));
    close_button->setText(translate(domain, QStringLiteral("Close")));
}
