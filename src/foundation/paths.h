#pragma once

#include "result.h"

#include <QString>
#include <QStringList>

// The user's home folder: the profile folder on Windows.
QString home_folder();
// The data directory (~/.stowvane) and the files in it.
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
// The files the last backup could not read, one a line.
QString UNREADABLE_FILES_PATH();
QString CACHE_PATH();
QString TMP_PATH();
// The start of the names of what a restore keeps at a destination while it works: its staging folder
// and a file on its way in from another file system.
extern const QString RESTORE_STAGING_PREFIX;
extern const QString RESTORE_PART_PREFIX;
// The engine's exclusion patterns of those, which every backup adds to the user's exclusions.
QStringList restore_work_exclusions();
// ~/Library/LaunchAgents, where the macOS agents go.
QString LAUNCH_AGENTS_PATH();
QString KEEP_ALIVE_PLIST_DEST_PATH();
QString UPDATER_PLIST_DEST_PATH();
QString MAC_UPDATER_DEST_PATH();
QString WIN_UPDATER_DEST_PATH();

// Creates the data directory and its folders (owner-only on POSIX) and writes the version file.
Status setup_data_directory();
