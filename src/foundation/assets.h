#pragma once

#include <QString>

// The resource folder and its named assets.
// The folder of the shipped files: STOWVANE_RESOURCES when set, otherwise found next to the
// executable (bin/../share/stowvane in the build and install trees, bin/resources, or a macOS
// bundle's Contents/Resources).
QString resource_folder();
QString get_asset(const QString& relative_path);
QString executable_path();

QString LOGO_PATH();
QString LOGO_PADDED_WHITE();
QString LOGO_PADDED_BLACK();
QString CHECK_PATH();
QString COMPUTER_PATH();
QString ARROW_PATH();
QString CLOUD_PATH();
QString FOLDER_PATH();
QString FULL_DISK_SCREENSHOT_PATH();
QString TRANSLATIONS_PATH();
QString KEEP_ALIVE_PLIST_PATH();
QString UPDATER_PLIST_PATH();
QString MAC_UPDATER_PATH();
QString WIN_UPDATER_PATH();
QString RESTIC_PATH();
QString RESTIC_RESTORE_PATH();

// Web addresses opened in the browser.
QString PRIVACY_URL();
QString SUPPORT_URL();
QString TERMS_URL();
QString GUIDE_URL();
QString LOGIN_URL();
QString STORAGE_LOGIN_URL();
