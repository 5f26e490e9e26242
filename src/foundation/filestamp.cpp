/*
 * Builds a file's stamp from one metadata query without opening the file: stat on Unix, QFileInfo
 * elsewhere.
 */
#include "filestamp.h"

#include <QFileInfo>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

std::optional<FileStamp> file_stamp(const QString& path)
{
#if defined(Q_OS_UNIX)
    struct stat info;
    // stat follows symbolic links, so the numbers describe the link's target while the stamp keeps
    // the path as given.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
#if defined(Q_OS_MACOS)
    const timespec modified = info.st_mtimespec, changed = info.st_ctimespec;
#else
    const timespec modified = info.st_mtim, changed = info.st_ctim;
#endif
    return FileStamp{path, qint64(info.st_size), qint64(modified.tv_sec) * 1000000000 + modified.tv_nsec,
                     qint64(changed.tv_sec) * 1000000000 + changed.tv_nsec, quint64(info.st_ino)};
#else
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    // Milliseconds are scaled so that the fields hold nanoseconds here too.
    return FileStamp{path, info.size(), info.lastModified().toMSecsSinceEpoch() * 1000000,
                     info.metadataChangeTime().toMSecsSinceEpoch() * 1000000, 0};
#endif
}
