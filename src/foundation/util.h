#pragma once

#include "platform.h"
#include "result.h"

#include <QByteArray>
#include <QString>

#include <optional>

// ---- The data directory (~/.stowvane) and the files in it
QString HOME_PATH();
QString CONFIG_PATH();
QString HEARTBEAT_PATH();
QString VERSION_PATH();
QString LAST_BACKED_UP_PATH();
QString SELECTED_FILES_PATH();
QString CURRENT_STATUS_PATH();
QString INCLUSIONS_PATH();
QString EXCLUSIONS_PATH();
QString LOGS_PATH();
QString CACHE_PATH();
QString TMP_PATH();
// ~/Library/LaunchAgents, where the macOS agents go.
QString LAUNCH_AGENTS_PATH();
QString KEEP_ALIVE_PLIST_DEST_PATH();
QString UPDATER_PLIST_DEST_PATH();
QString MAC_UPDATER_DEST_PATH();
QString WIN_UPDATER_DEST_PATH();

// Creates the data directory and its folders (owner-only on POSIX) and writes the version file.
Status setup_data_directory();

// ---- The resource folder and its named assets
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

// ---- Web addresses opened in the browser
QString PRIVACY_URL();
QString SUPPORT_URL();
QString TERMS_URL();
QString GUIDE_URL();
QString LOGIN_URL();
QString STORAGE_LOGIN_URL();

// ---- Whole-file text helpers. Files are replaced atomically and are readable by the owner only.
Status write_file_atomically(const QString& path, const QByteArray& content);
Status save_generic(const QString& path, const QString& text);
// Creates the file, readable and writable by its owner only, unless it exists; its content stays.
Status create_private_file(const QString& path);
// Replaces the file at once (a reader sees the old or the new content, never part of it) without
// waiting for the disk: for files rewritten every second that are worth nothing after a crash.
Status replace_file_quickly(const QString& path, const QByteArray& content);
// The whole file as UTF-8, or nothing when it is missing or unreadable.
std::optional<QString> get_generic(const QString& path);

// ---- Formatting
QString pretty_bytes(double number, const QString& suffix = QStringLiteral("B"));
QString format_selected_files(qint64 files_done, qint64 bytes_done);
QString posix_path(const QString& path, Os os = current_os());
