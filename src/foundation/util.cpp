/*
 * Locates what the program works with and writes its small files. Data paths hang off HOME_PATH(),
 * assets off resource_folder(), which starts from the place of the executable, and web addresses
 * off the base addresses in the settings. Files are written in one of two replacing ways, both of
 * which fill a temporary file first and then move it over the target. Failures come back as a
 * Status with the system's or Qt's message. The last functions turn counts, sizes and paths into
 * text.
 */
#include "util.h"

#include "constants.h"
#include "settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cmath>
#include <cstdio>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_MACOS)
#include <mach-o/dyld.h>
#endif

namespace {
constexpr QFileDevice::Permissions OWNER_FILE = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// On a directory the execute bit is what allows entering it, so the owner needs it on top of read
// and write.
constexpr QFileDevice::Permissions OWNER_DIR = OWNER_FILE | QFileDevice::ExeOwner;

QString in_home(const QString& name)
{
    return HOME_PATH() + QLatin1Char('/') + name;
}

Status make_folder(const QString& path, bool owner_only)
{
    if (!QDir().mkpath(path))
        return Status::fail(
            QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(path)));
    if (owner_only && !is_windows())
        QFile::setPermissions(path, OWNER_DIR);
    // Checked at the end, on the finished path, so that success means a folder is really there.
    if (!QFileInfo(path).isDir())
        return Status::fail(QStringLiteral("%1 is not a folder").arg(QDir::toNativeSeparators(path)));
    return Status::ok();
}
} // namespace

QString HOME_PATH()
{
    return QDir::homePath() + QStringLiteral("/.stowvane");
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
QString CACHE_PATH()
{
    return in_home(QStringLiteral("cache"));
}
QString TMP_PATH()
{
    return in_home(QStringLiteral("tmp"));
}
QString LAUNCH_AGENTS_PATH()
{
    return QDir::homePath() + QStringLiteral("/Library/LaunchAgents");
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
    // Parent before children: the first failure ends the setup, and its reason is returned
    // unchanged.
    for (const QString& folder : {HOME_PATH(), LOGS_PATH(), CACHE_PATH(), TMP_PATH()}) {
        if (Status made = make_folder(folder, true); !made)
            return made;
    }
    if (Status made = make_folder(LAUNCH_AGENTS_PATH(), false); !made)
        return made;
    return save_generic(VERSION_PATH(), CLIENT_VERSION);
}

QString executable_path()
{
    // applicationFilePath() needs an application object. Before one exists, the system is asked
    // directly, so the path is available early in main() too.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
#if defined(Q_OS_WIN)
    wchar_t buffer[MAX_PATH * 4];
    // The size is given in wide characters, which is what this call expects; sizeof would give
    // bytes and overstate the buffer.
    const DWORD length = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
    return QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(length)));
#elif defined(Q_OS_MACOS)
    char buffer[4096];
    uint32_t size = sizeof(buffer);
    // A result other than 0 means that the buffer is too small, and the path is then empty. The
    // system may report a path with links or ".." in it, which canonicalFilePath() resolves.
    if (_NSGetExecutablePath(buffer, &size) == 0)
        return QFileInfo(QString::fromUtf8(buffer)).canonicalFilePath();
    return {};
#else
    // The kernel keeps this entry as a link to the running program; following it gives the real
    // location.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
#endif
}

// The environment override is read on each call and wins over the search, so it can change while
// the program runs. The search itself runs once.
QString resource_folder()
{
    const QString overridden = qEnvironmentVariable("STOWVANE_RESOURCES");
    if (!overridden.isEmpty())
        return QDir::cleanPath(QDir::fromNativeSeparators(overridden));

    // A static initialised by a lambda: the first caller does the search, other threads wait for
    // it, and the result holds until the process ends.
    static const QString found = [] {
        const QString exe_dir = QFileInfo(executable_path()).absolutePath();
        // The order decides when several exist. For a program in /usr/bin the first candidate
        // cleans up to /usr/share/stowvane; the last one fits a macOS bundle, where Resources lies
        // beside the program's folder.
        const QStringList candidates = {
            exe_dir + QStringLiteral("/../share/stowvane"),
            exe_dir + QStringLiteral("/resources"),
            exe_dir + QStringLiteral("/../Resources"),
        };
        for (const QString& candidate : candidates) {
            // Looking for img inside keeps an unrelated or empty folder of the same name from
            // being chosen.
            if (QFileInfo(candidate + QStringLiteral("/img")).isDir())
                return QDir::cleanPath(candidate);
        }
        // With no match the first candidate is still returned, so callers get a full path and the
        // failure shows when they open it.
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
    // The name ends in .exe on every platform, not just on Windows.
    return get_asset(QStringLiteral("bin/stowvane.exe"));
}
QString RESTIC_RESTORE_PATH()
{
    // Only Windows has a separate program for restores; elsewhere both functions give the same
    // path.
    return is_windows() ? get_asset(QStringLiteral("bin/stowvane_restore.exe")) : RESTIC_PATH();
}

QString PRIVACY_URL()
{
    // BASE_URL() comes without a trailing slash, so each path appended here and below has to start
    // with one.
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
    // Built on the account service's address, unlike LOGIN_URL(), which belongs to the web site.
    return BASE_AUTH_URL() + QStringLiteral("/login");
}

// QSaveFile collects the content in a temporary file and puts it in place only at commit(), so a
// failure at any step leaves the previous file untouched.
Status write_file_atomically(const QString& path, const QByteArray& content)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return Status::fail(file.errorString());
    // Set before the first byte is written, so the content is never on disk with wider
    // permissions.
    if (!is_windows())
        file.setPermissions(OWNER_FILE);
    if (file.write(content) != content.size()) {
        // Kept before cancelling, because cancelWriting() sets an error of its own.
        const QString error = file.errorString();
        file.cancelWriting();
        return Status::fail(error);
    }
    if (!file.commit())
        return Status::fail(file.errorString());
    return Status::ok();
}

// Makes sure the file exists without changing what is in it: append mode creates a missing file
// but does not truncate an existing one, whose permissions also stay as they are.
Status create_private_file(const QString& path)
{
    QFile file(path);
    // Has to be asked before open(), which creates the file.
    const bool is_new = !file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return Status::fail(file.errorString());
    if (is_new && !is_windows())
        file.setPermissions(OWNER_FILE);
    return Status::ok();
}

// Readers see either the old or the new content, never a part. No sync to disk is requested, so
// after a power cut the new content may be lost. An early return leaves the temporary file to its
// destructor, which removes it.
Status replace_file_quickly(const QString& path, const QByteArray& content)
{
    // Created beside the target, because a rename is a single step only within one file system.
    // The X's are replaced by random characters.
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return Status::fail(file.errorString());
    if (!is_windows())
        file.setPermissions(OWNER_FILE);
    // Flushing here brings out errors of buffered writes, such as a full disk, while the old file
    // is still in place.
    if (file.write(content) != content.size() || !file.flush())
        return Status::fail(file.errorString());
    // Windows does not normally move a file that is still open.
    file.close();
    // QFile::rename never replaces an existing file; the system's rename does, in one step.
#if defined(Q_OS_WIN)
    const bool moved = MoveFileExW(
        reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(file.fileName()).utf16()),
        reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()), MOVEFILE_REPLACE_EXISTING);
#else
    const bool moved =
        std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) == 0;
#endif
    // Must directly follow the rename, since qt_error_string() reads the system's last error and
    // another call could overwrite it.
    if (!moved)
        return Status::fail(QStringLiteral("cannot replace %1: %2").arg(path, qt_error_string()));
    // The temporary name is gone after the move, so there is nothing left to remove. Doing this
    // earlier would leave the temporary file behind when the move fails.
    file.setAutoRemove(false);
    return Status::ok();
}

Status save_generic(const QString& path, const QString& text)
{
    return write_file_atomically(path, text.toUtf8());
}

// An empty file gives an empty text, not nullopt; nullopt means that the file could not be opened,
// for whatever reason.
std::optional<QString> get_generic(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

// Divides by 1024 until the value is below it, moving on one unit each time: 1536 with suffix "B"
// fails the first test, becomes 1.5 and gives "1.50 KB". The absolute value is compared, so
// negative sizes scale the same way.
QString pretty_bytes(double number, const QString& suffix)
{
    static const char* const units[] = {"", "K", "M", "G", "T", "P", "E", "Z"};
    for (const char* unit : units) {
        if (std::fabs(number) < 1024.0)
            return QStringLiteral("%1 %2%3").arg(QString::number(number, 'f', 2), QLatin1String(unit),
                                                 suffix);
        number /= 1024.0;
    }
    // Reached after eight divisions; there is no larger unit, so the number may be 1024 or more
    // here.
    return QStringLiteral("%1 Y%2").arg(QString::number(number, 'f', 2), suffix);
}

QString format_selected_files(qint64 files_done, qint64 bytes_done)
{
    // The sign is taken off first so that only digits are grouped; -123456 would otherwise become
    // "-,123,456".
    QString digits = QString::number(files_done < 0 ? -files_done : files_done);
    // Works from the right, so an inserted comma does not shift the positions still to come:
    // 1234567 becomes 1234,567 at i = 4 and 1,234,567 at i = 1.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    if (files_done < 0)
        digits.prepend(QLatin1Char('-'));
    return digits + QStringLiteral(" files / ") + pretty_bytes(double(bytes_done));
}

QString posix_path(const QString& path, Os os)
{
    // Elsewhere a backslash is a legal character in a file name and must not be changed.
    if (os != Os::Windows)
        return path;
    QString result = path;
    return result.replace(QLatin1Char('\\'), QLatin1Char('/'));
}
