/*
 * Moves one file, link or folder to its destination by renaming it, so that the name at the
 * destination switches over in one step. move_into_place tries the rename directly; only when the
 * system reports two different file systems does it copy the item under a temporary name beside
 * the destination and rename that copy. Windows and the Unix systems each have their own helpers
 * for this, with the same names and results, and the shared code relies on nothing else. A failed
 * call comes back as a MoveResult with the raw system code, which decides whether the copy is
 * tried.
 */
#include "moveinplace.h"

#include "foundation/paths.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// An empty function means no fault, so move_into_place checks for that before calling it.
std::function<bool(const QString&)> g_move_fault;

// A name beside the destination for a copy on its way in; the staging clean-up and a crash leave at
// most this one file behind, under a name that says what it is.
QString part_name_beside(const QString& to)
{
    // For "/data/a.txt" the last slash is at 5 and left(6) keeps "/data/"; without a slash the
    // index is -1 and the folder part is empty. Staying in the destination's own folder lets the
    // final rename work within one file system.
    const qsizetype slash = to.lastIndexOf(QLatin1Char('/'));
    return to.left(slash + 1) + RESTORE_PART_PREFIX +
           QString::number(QRandomGenerator::global()->generate64(), 36);
}

#ifdef Q_OS_WIN
// QString::replace edits in place, so it works on a copy and the caller's path keeps its forward
// slashes.
std::wstring native(const QString& path)
{
    return QString(path).replace(QLatin1Char('/'), QLatin1Char('\\')).toStdWString();
}

// The raw code is kept beside the mapped error because cross_device compares it:
// ERROR_NOT_SAME_DEVICE has no case here and maps to Other.
MoveResult failure(DWORD code)
{
    MoveError error = MoveError::Other;
    switch (code) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        error = MoveError::Exists;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        error = MoveError::NotAllowed;
        break;
    case ERROR_WRITE_PROTECT:
        error = MoveError::ReadOnlyDisk;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        error = MoveError::DiskFull;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        error = MoveError::NameTooLong;
        break;
    case ERROR_INVALID_NAME:
        error = MoveError::BadName;
        break;
    case ERROR_DIRECTORY:
        error = MoveError::NotAFolder;
        break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        error = MoveError::Missing;
        break;
    default:
        break;
    }
    return {error, QStringLiteral("Windows error %1").arg(code), long(code)};
}

MoveResult rename_into_place(const QString& from, const QString& to, bool replace)
{
    // Without MOVEFILE_COPY_ALLOWED, moving a file to another volume fails with
    // ERROR_NOT_SAME_DEVICE instead of being copied straight onto the final name. That failure is
    // what starts the copy in move_into_place.
    if (MoveFileExW(native(from).c_str(), native(to).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0))
        return {};
    return failure(GetLastError());
}

bool cross_device(const MoveResult& result)
{
    return result.system_code == ERROR_NOT_SAME_DEVICE;
}

// A copy beside the destination that keeps the times and attributes.
MoveResult copy_beside(const QString& from, const QString& part)
{
    // TRUE makes the call fail when the part name is already taken, rather than overwrite that
    // file.
    if (CopyFileW(native(from).c_str(), native(part).c_str(), TRUE))
        return {};
    return failure(GetLastError());
}
#else
// Callers pass errno straight from the failed call, before another call can change it. EXDEV maps
// to Other and is recognised later by its raw code.
MoveResult failure(int code)
{
    MoveError error = MoveError::Other;
    switch (code) {
    case EEXIST:
    case ENOTEMPTY:
        error = MoveError::Exists;
        break;
    case EACCES:
    case EPERM:
        error = MoveError::NotAllowed;
        break;
    case EROFS:
        error = MoveError::ReadOnlyDisk;
        break;
    case ENOSPC:
    case EDQUOT:
        error = MoveError::DiskFull;
        break;
    case ENAMETOOLONG:
        error = MoveError::NameTooLong;
        break;
    case EILSEQ:
    case EINVAL:
        error = MoveError::BadName;
        break;
    case ENOTDIR:
        error = MoveError::NotAFolder;
        break;
    case ENOENT:
        error = MoveError::Missing;
        break;
    default:
        break;
    }
    return {error, QString::fromLocal8Bit(std::strerror(code)), code};
}

MoveResult rename_into_place(const QString& from, const QString& to, bool replace)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (replace) {
        if (std::rename(source.constData(), target.constData()) == 0)
            return {};
        return failure(errno);
    }
#ifdef RENAME_NOREPLACE
    // The kernel checks and renames as one operation, so an item that appears at the last moment
    // gives EEXIST instead of being overwritten.
    if (renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return {};
    // EINVAL and ENOSYS are the answers of a file system or kernel without this flag, and only
    // they go on to the check below. EXDEV returns here and so still reaches cross_device.
    if (errno != EINVAL && errno != ENOSYS)
        return failure(errno);
#endif
    // A file system without an exclusive rename: look first.
    struct stat there = {};
    // lstat also finds a link whose target is gone; stat would report nothing there, and the
    // rename would replace the link.
    if (lstat(target.constData(), &there) == 0)
        return failure(EEXIST);
    if (std::rename(source.constData(), target.constData()) == 0)
        return {};
    return failure(errno);
}

bool cross_device(const MoveResult& result)
{
    return result.system_code == EXDEV;
}

MoveResult copy_file_contents(int in, int out)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got == 0)
            return {};
        if (got < 0) {
            // A signal that arrives before any data is no failure; the same read is tried again.
            if (errno == EINTR)
                continue;
            return failure(errno);
        }
        // write may take less than it was given: with 65536 bytes read and 40000 written, the next
        // round sends the other 25536 from offset 40000.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = write(out, buffer + written, size_t(got - written));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return failure(errno);
            }
            written += put;
        }
    }
}

// A copy beside the destination with the source's permissions and modification time; a link is
// made again with the same target.
MoveResult copy_beside(const QString& from, const QString& part)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray copy = QFile::encodeName(part);
    struct stat status = {};
    if (lstat(source.constData(), &status) != 0)
        return failure(errno);
    if (S_ISLNK(status.st_mode)) {
        QByteArray target(int(status.st_size) + 1, '\0');
        const ssize_t length = readlink(source.constData(), target.data(), size_t(target.size()));
        if (length < 0)
            return failure(errno);
        // readlink adds no terminating zero and returns the length, so the array is cut to that
        // length, which also ends it properly for symlink.
        target.truncate(int(length));
        if (symlink(target.constData(), copy.constData()) != 0)
            return failure(errno);
        return {};
    }
    // Folders, devices and sockets stop here, before anything is created beside the destination.
    if (!S_ISREG(status.st_mode))
        return failure(EINVAL);
    const int in = open(source.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failure(errno);
    // O_EXCL refuses a name that already exists, a link included. Mode 0600 keeps the contents
    // private to the user until fchmod gives the copy the source's permissions.
    const int out = open(copy.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        // close may change errno, so the reason for the failed open is saved first.
        const int code = errno;
        close(in);
        return failure(code);
    }
    MoveResult result = copy_file_contents(in, out);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (result.ok() && fchmod(out, status.st_mode & 07777) != 0)
        result = failure(errno);
    // The times are set after the last write, since writing would move the modification time
    // forward again.
    if (result.ok() && futimens(out, times) != 0)
        result = failure(errno);
    // The data must reach the disk before the rename gives it the final name; otherwise a crash
    // could leave that name on an incomplete file.
    if (result.ok() && fsync(out) != 0)
        result = failure(errno);
    close(in);
    // close can still report a late write error; it counts only when no earlier step failed, so
    // the first cause is the one returned.
    if (close(out) != 0 && result.ok())
        result = failure(errno);
    return result;
}
#endif
} // namespace

void set_move_fault_for_tests(std::function<bool(const QString& to)> fault)
{
    g_move_fault = std::move(fault);
}

MoveResult move_into_place(const QString& from, const QString& to, bool replace)
{
    if (g_move_fault && g_move_fault(to))
        return {MoveError::NotAllowed, QStringLiteral("a fault set by a test"), 0};
    const MoveResult moved = rename_into_place(from, to, replace);
    // A copy helps only when the file systems differ, so a full disk or a missing permission is
    // returned as it is.
    if (moved.ok() || !cross_device(moved))
        return moved;
    // Another file system: a whole copy beside the destination, then one rename.
    const QString part = part_name_beside(to);
    MoveResult copied = copy_beside(from, part);
    // The same `replace` rule applies to this rename, because something may have appeared at the
    // destination during the copy.
    if (copied.ok())
        copied = rename_into_place(part, to, replace);
    if (!copied.ok()) {
        QFile::remove(part);
        return copied;
    }
    // The source goes last, once the new item is in place, so a failure before this point leaves
    // it intact.
    QFile::remove(from);
    return {};
}

bool same_file_system(const QString& from, const QString& to_folder)
{
#ifdef Q_OS_WIN
    wchar_t first[MAX_PATH + 1] = {};
    wchar_t second[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(native(from).c_str(), first, MAX_PATH) ||
        !GetVolumePathNameW(native(to_folder).c_str(), second, MAX_PATH))
        return false;
    return QString::fromWCharArray(first).compare(QString::fromWCharArray(second), Qt::CaseInsensitive) == 0;
#else
    struct stat one = {};
    struct stat other = {};
    // A link moves as itself, so lstat takes the device it lies on; the folder is followed with
    // stat, because items land where it leads. If either cannot be read the answer is false.
    return lstat(QFile::encodeName(from).constData(), &one) == 0 &&
           stat(QFile::encodeName(to_folder).constData(), &other) == 0 && one.st_dev == other.st_dev;
#endif
}
