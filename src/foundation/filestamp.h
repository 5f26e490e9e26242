#pragma once

#include <QString>

#include <optional>

// What tells one version of a file from another without reading it: its path, size, modification and
// change times and, on Unix, its inode, with the times to the nanosecond (to the millisecond
// elsewhere). A file replaced by rename, rewritten in place or touched gets a different stamp.
struct FileStamp
{
    QString path;
    qint64 size = -1;
    qint64 modified_ns = 0;
    qint64 changed_ns = 0;
    quint64 inode = 0;

    bool operator==(const FileStamp&) const = default;
};

// Nothing when the file does not exist or cannot be examined.
std::optional<FileStamp> file_stamp(const QString& path);
