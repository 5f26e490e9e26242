/*
 * Asks the user to grant full disk access, and reports the choice through the dialog's result.
 * Skipping accepts the dialog, while going to the system settings rejects it, so code that runs it
 * can tell the two apart.
 */
#include "requestfulldiskdialog.h"

#include "foundation/assets.h"
#include "foundation/logger.h"
#include "foundation/translator.h"
#include "widgets/guiutil.h"
#include "widgets/messagebox.h"

namespace {
QString tr_disk(const QString& text)
{
    return translate(QStringLiteral("RequestFullDiskDialog"), text);
}
} // namespace

RequestFullDiskDialog::RequestFullDiskDialog(QWidget* parent) : QDialog(parent)
{
    setupUi(this);
    retranslateUi(this);
    setWindowIcon(QIcon(LOGO_PATH()));
    screenshot_label->setPixmap(get_pixmap(FULL_DISK_SCREENSHOT_PATH(), 450, 403));
    // The handler ignores the link's own target and asks for the guide's address at the moment of
    // the click.
    connect(guide_label, &QLabel::linkActivated, this, [] { open_url(QUrl(GUIDE_URL())); });
    connect(open_button, &QPushButton::pressed, this, &RequestFullDiskDialog::open_system_preferences);
    connect(skip_button, &QLabel::linkActivated, this, &QDialog::accept);
    // Setting these flags replaces the label's earlier ones; the keyboard flag lets the links be
    // reached and activated without a mouse.
    for (QLabel* link : {guide_label, skip_button})
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    get_logger().info("Request full disk dialog displayed");
}

void RequestFullDiskDialog::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(tr_disk(QStringLiteral("Full Disk Access - Stowvane")));
    label_3->setText(tr_disk(QStringLiteral("Stowvane requires \"Full Disk Access\" to work properly.")));
    // "#guide" is only a marker that makes the text a link; the handler connected in the
    // constructor decides what opens.
    guide_label->setText(tr_disk(QStringLiteral("Please grant it from System Preferences and restart the app "
                                                "(<a href=\"#guide\"><span style=\"text-decoration: "
                                                "underline; color:#fcfdff;\">Guide</span></a>).")));
    open_button->setText(tr_disk(QStringLiteral("Open System Preferences")));
    skip_button->setText(tr_disk(QStringLiteral(
        "<a href=\"#skip\"><span style=\"text-decoration: underline; color:#ffffff;\">Skip</span></a>")));
}

void RequestFullDiskDialog::open_system_preferences()
{
    open_url(
        QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles")));
    // Closes with Rejected whether or not the settings page opened, since the result of open_url
    // isn't looked at.
    reject();
}
