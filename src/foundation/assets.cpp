/*
 * Finds the folder of shipped files and builds the paths of the assets in it, and forms web
 * addresses from the base addresses in the settings. The asset getters go through get_asset, which
 * joins a relative path to the resource folder without checking that the file exists. The
 * environment override is read on each call, while the folder found from the executable's place is
 * looked up once and kept.
 */
#include "assets.h"

#include "os.h"
#include "settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_MACOS)
#include <mach-o/dyld.h>
#endif

QString executable_path()
{
    // applicationFilePath needs an application object; before one exists the operating system is
    // asked directly.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
#if defined(Q_OS_WIN)
    wchar_t buffer[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
    return QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(length)));
#elif defined(Q_OS_MACOS)
    char buffer[4096];
    uint32_t size = sizeof(buffer);
    // `size` carries the buffer's capacity in. A result other than 0 means the path did not fit,
    // and the caller gets an empty string.
    if (_NSGetExecutablePath(buffer, &size) == 0)
        return QFileInfo(QString::fromUtf8(buffer)).canonicalFilePath();
    return {};
#else
    // /proc/self/exe is a symbolic link to the running program; canonicalFilePath follows it to
    // the real file.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
#endif
}

QString resource_folder()
{
    const QString overridden = qEnvironmentVariable("STOWVANE_RESOURCES");
    if (!overridden.isEmpty())
        return QDir::cleanPath(QDir::fromNativeSeparators(overridden));

    // Runs on the first call without an override; later calls reuse the result even if the folders
    // change.
    static const QString found = [] {
        const QString exe_dir = QFileInfo(executable_path()).absolutePath();
        const QStringList candidates = {
            exe_dir + QStringLiteral("/../share/stowvane"),
            exe_dir + QStringLiteral("/resources"),
            exe_dir + QStringLiteral("/../Resources"),
        };
        // The first candidate with an img folder wins. For /opt/app/bin/x the first one is
        // /opt/app/bin/../share/stowvane, cleaned to /opt/app/share/stowvane.
        for (const QString& candidate : candidates) {
            if (QFileInfo(candidate + QStringLiteral("/img")).isDir())
                return QDir::cleanPath(candidate);
        }
        // With no match the first candidate is returned all the same, so callers get a path that
        // may not exist.
        return QDir::cleanPath(candidates.first());
    }();
    return found;
}

QString get_asset(const QString& relative_path)
{
    return resource_folder() + QLatin1Char('/') + relative_path;
}

QString LOGO_PATH()
{
    return get_asset(QStringLiteral("img/logo.png"));
}
QString LOGO_PADDED_WHITE()
{
    return get_asset(QStringLiteral("img/logo_padded.png"));
}
QString LOGO_PADDED_BLACK()
{
    return get_asset(QStringLiteral("img/logo_padded_black.png"));
}
QString CHECK_PATH()
{
    return get_asset(QStringLiteral("img/check.png"));
}
QString COMPUTER_PATH()
{
    return get_asset(QStringLiteral("img/computer.png"));
}
QString ARROW_PATH()
{
    return get_asset(QStringLiteral("img/arrow.png"));
}
QString CLOUD_PATH()
{
    return get_asset(QStringLiteral("img/cloud.png"));
}
QString FOLDER_PATH()
{
    return get_asset(QStringLiteral("img/folder.png"));
}
QString FULL_DISK_SCREENSHOT_PATH()
{
    return get_asset(QStringLiteral("img/full_disk_screenshot.png"));
}
QString TRANSLATIONS_PATH()
{
    return get_asset(QStringLiteral("translations"));
}
QString KEEP_ALIVE_PLIST_PATH()
{
    return get_asset(QStringLiteral("misc/com.stowvane.plist"));
}
QString UPDATER_PLIST_PATH()
{
    return get_asset(QStringLiteral("misc/com.stowvane.updater.plist"));
}
QString MAC_UPDATER_PATH()
{
    return get_asset(QStringLiteral("misc/stowvane-updater.sh"));
}
QString WIN_UPDATER_PATH()
{
    return get_asset(QStringLiteral("misc/stowvane-updater.exe"));
}
QString RESTIC_PATH()
{
    // The name ends in .exe on every platform, so the file must be shipped under it on Linux and
    // macOS too.
    return get_asset(QStringLiteral("bin/stowvane.exe"));
}
QString RESTIC_RESTORE_PATH()
{
    return is_windows() ? get_asset(QStringLiteral("bin/stowvane_restore.exe")) : RESTIC_PATH();
}

QString PRIVACY_URL()
{
    return BASE_URL() + QStringLiteral("/security-reliable-protection.php");
}
QString SUPPORT_URL()
{
    return BASE_URL() + QStringLiteral("/support");
}
QString TERMS_URL()
{
    return BASE_URL() + QStringLiteral("/legal/index_sv.html#terms");
}
QString GUIDE_URL()
{
    return BASE_URL() + QStringLiteral("/support/how-to-grant-full-disk-access-on-mac");
}
QString LOGIN_URL()
{
    return BASE_URL() + QStringLiteral("/login.php");
}
QString STORAGE_LOGIN_URL()
{
    return BASE_AUTH_URL() + QStringLiteral("/login");
}
