/*
 * Builds the paths of the user's data directory and creates that directory. Each path is put
 * together again on every call from home_folder(), so nothing is cached and all of them follow the
 * same home. The path functions only make strings and touch no disk. setup_data_directory() does
 * the disk work and has to succeed before anything is saved under these paths.
 */
#include "paths.h"

#include "constants.h"
#include "files.h"
#include "os.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
constexpr QFileDevice::Permissions OWNER_DIR =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

QString in_home(const QString& name)
{
    return HOME_PATH() + QLatin1Char('/') + name;
}

// Also succeeds on a folder that is already there, because mkpath() accepts one, so it can run at
// every start. The result of the permission change does not affect the returned status.
Status make_folder(const QString& path, bool owner_only)
{
    if (!QDir().mkpath(path))
        return Status::fail(
            QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(path)));
    // Applies to a folder that existed before as well, so looser permissions are narrowed again.
    // Parents that mkpath() had to create keep their default permissions.
    if (owner_only && !is_windows())
        QFile::setPermissions(path, OWNER_DIR);
    if (!QFileInfo(path).isDir())
        return Status::fail(QStringLiteral("%1 is not a folder").arg(QDir::toNativeSeparators(path)));
    return Status::ok();
}
} // namespace

QString home_folder()
{
    // On Windows the profile folder is what USERPROFILE says, as every program started in the
    // user's session sees it; Qt asks the process token first, which ignores the variable.
    if (is_windows()) {
        const QString profile = qEnvironmentVariable("USERPROFILE");
        // An unset and an empty variable both fall through to Qt's answer.
        if (!profile.isEmpty())
            return QDir::fromNativeSeparators(profile);
    }
    return QDir::homePath();
}

QString HOME_PATH()
{
    return home_folder() + QStringLiteral("/.stowvane");
}
QString CONFIG_PATH()
{
    return in_home(QStringLiteral("config.ini"));
}
QString HEARTBEAT_PATH()
{
    return in_home(QStringLiteral("heartbeat.txt"));
}
QString VERSION_PATH()
{
    return in_home(QStringLiteral("version.txt"));
}
QString LAST_BACKED_UP_PATH()
{
    return in_home(QStringLiteral("lastbackedup.txt"));
}
QString SELECTED_FILES_PATH()
{
    return in_home(QStringLiteral("selectedfiles.txt"));
}
QString CURRENT_STATUS_PATH()
{
    return in_home(QStringLiteral("currentstatus.txt"));
}
QString INCLUSIONS_PATH()
{
    return in_home(QStringLiteral("inclusions.txt"));
}
QString EXCLUSIONS_PATH()
{
    return in_home(QStringLiteral("exclusions.txt"));
}
QString LOGS_PATH()
{
    return in_home(QStringLiteral("logs"));
}
QString UNREADABLE_FILES_PATH()
{
    return in_home(QStringLiteral("unreadable-files.txt"));
}
QString CACHE_PATH()
{
    return in_home(QStringLiteral("cache"));
}
QString TMP_PATH()
{
    return in_home(QStringLiteral("tmp"));
}

// These two get external linkage from the extern declarations in paths.h; without that include,
// const would keep them local to this file.
const QString RESTORE_STAGING_PREFIX = QStringLiteral(".stowvane-restore-");
const QString RESTORE_PART_PREFIX = QStringLiteral(".stowvane-part-");

QStringList restore_work_exclusions()
{
    // Gives ".stowvane-restore-*" and ".stowvane-part-*". Building them from the prefixes keeps
    // the exclusions in step with the names if a prefix changes.
    return {RESTORE_STAGING_PREFIX + QLatin1Char('*'), RESTORE_PART_PREFIX + QLatin1Char('*')};
}
QString LAUNCH_AGENTS_PATH()
{
    return home_folder() + QStringLiteral("/Library/LaunchAgents");
}
QString KEEP_ALIVE_PLIST_DEST_PATH()
{
    return LAUNCH_AGENTS_PATH() + QStringLiteral("/com.stowvane.plist");
}
QString UPDATER_PLIST_DEST_PATH()
{
    return LAUNCH_AGENTS_PATH() + QStringLiteral("/com.stowvane.updater.plist");
}
QString MAC_UPDATER_DEST_PATH()
{
    return in_home(QStringLiteral("stowvane-updater.sh"));
}
QString WIN_UPDATER_DEST_PATH()
{
    return in_home(QStringLiteral("stowvane-updater.exe"));
}

Status setup_data_directory()
{
    // The data directory comes first so that it is made owner-only itself; as a mere parent of
    // logs it would be created with default permissions.
    for (const QString& folder : {HOME_PATH(), LOGS_PATH(), CACHE_PATH(), TMP_PATH()}) {
        if (Status made = make_folder(folder, true); !made)
            return made;
    }
    // Only the macOS agents live there; elsewhere the folder would just show up in every backup.
    if (is_mac()) {
        // Owner-only is off because other programs keep their agents in this folder too, so its
        // permissions stay as they are.
        if (Status made = make_folder(LAUNCH_AGENTS_PATH(), false); !made)
            return made;
    }
    // Comes last because the file needs its folder; an earlier failure returns before the version
    // is written.
    return save_generic(VERSION_PATH(), CLIENT_VERSION);
}
