#include "files.h"

#include "os.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>

#if defined(Q_OS_WIN)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {
constexpr QFileDevice::Permissions OWNER_FILE = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Waits until what was written to the open file is on the disk. A file system that cannot say
// (no such call for it) counts as done; an error means the bytes may not be there.
Status sync_to_disk(QFileDevice& file)
{
#if defined(Q_OS_WIN)
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()));
    if (handle == INVALID_HANDLE_VALUE || FlushFileBuffers(handle) ||
        GetLastError() == ERROR_INVALID_FUNCTION)
        return Status::ok();
    return Status::fail(
        QStringLiteral("the file could not be written to the disk (error %1)").arg(GetLastError()));
#else
#if defined(Q_OS_LINUX)
    const int synced = ::fdatasync(file.handle());
#else
    const int synced = ::fsync(file.handle());
#endif
    if (synced == 0 || errno == EINVAL || errno == ENOTSUP || errno == EROFS)
        return Status::ok();
    return Status::fail(qt_error_string(errno));
#endif
}
} // namespace

void remove_if_link(const QString& path)
{
    if (QFileInfo(path).isSymLink())
        QFile::remove(path); // the link itself, never what it points to
}

Status write_file_atomically(const QString& path, const QByteArray& content)
{
    remove_if_link(path);
    QSaveFile file(path);
    // Unbuffered: every write reaches the system at once, and its failure is seen here. Buffered, the
    // bytes would go in the flush inside commit(), which does not look at its result, and a file cut
    // short by a full disk would replace the whole one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return Status::fail(file.errorString());
    if (!is_windows())
        file.setPermissions(OWNER_FILE);
    const auto cancelled = [&file](const QString& error) {
        file.cancelWriting();
        return Status::fail(error);
    };
    if (file.write(content) != content.size())
        return cancelled(file.errorString());
    // commit() does not look at the flush to the disk either: a new file that may not be there must
    // not take the place of an old one that is.
    if (const Status synced = sync_to_disk(file); !synced)
        return cancelled(synced.error());
    if (!file.commit())
        return Status::fail(file.errorString());
    return Status::ok();
}

Status create_private_file(const QString& path)
{
    remove_if_link(path);
    QFile file(path);
    const bool is_new = !file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return Status::fail(file.errorString());
    if (is_new && !is_windows())
        file.setPermissions(OWNER_FILE);
    return Status::ok();
}

Status replace_file_quickly(const QString& path, const QByteArray& content)
{
    // A temporary name of our own rather than QTemporaryFile, which keeps its handle open until it is
    // destroyed: Windows refuses to move a file that is still open.
    QFile file;
    for (int attempt = 0; attempt < 16 && !file.isOpen(); ++attempt) {
        file.setFileName(path + QStringLiteral(".%1").arg(QRandomGenerator::global()->generate(), 8, 16,
                                                          QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.error() != QFileDevice::OpenError)
            break;
    }
    if (!file.isOpen())
        return Status::fail(file.errorString());
    const auto failed = [&file](const QString& error) {
        file.close();
        file.remove();
        return Status::fail(error);
    };
    if (!is_windows())
        file.setPermissions(OWNER_FILE);
    if (file.write(content) != content.size() || !file.flush())
        return failed(file.errorString());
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
    if (!moved)
        return failed(QStringLiteral("cannot replace %1: %2").arg(path, qt_error_string()));
    return Status::ok();
}

int remove_interrupted_replacements(const QString& folder)
{
    static const QRegularExpression temporary(QStringLiteral("^.+\\.[0-9a-f]{8}$"));
    int removed = 0;
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
        if (!file.isSymLink() && temporary.match(file.fileName()).hasMatch() &&
            QFile::remove(file.filePath()))
            ++removed;
    return removed;
}

Status save_generic(const QString& path, const QString& text)
{
    return write_file_atomically(path, text.toUtf8());
}

QByteArray read_bytes_from(const QString& path, qint64 offset, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 start = std::max(std::max<qint64>(offset, 0), file.size() - limit);
    if (!file.seek(start))
        return {};
    return file.read(limit);
}

std::optional<QString> get_generic(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

void remove_tree(const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink()) {
        QFile::setPermissions(path, info.permissions() | QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
        const QStringList names =
            QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QString& name : names)
            remove_tree(path + QLatin1Char('/') + name);
        QDir().rmdir(path);
        return;
    }
    if (!QFile::remove(path) && !info.isSymLink()) {
        QFile::setPermissions(path, info.permissions() | QFileDevice::WriteOwner);
        QFile::remove(path);
    }
}
