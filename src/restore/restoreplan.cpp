#include "restoreplan.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#ifndef Q_OS_WIN
#include <dirent.h>
#include <sys/stat.h>
#endif

QStringList restore_filter_paths(const QStringList& selected)
{
    QStringList outermost;
    QString last; // the last path kept; what follows it and lies below it is covered by it
    for (const QString& path : selected) {
        if (path == QLatin1String("/"))
            return {};
        if (!last.isEmpty() && path.size() > last.size() && path.startsWith(last) &&
            path.at(last.size()) == QLatin1Char('/'))
            continue;
        outermost.append(path);
        last = path;
    }
    return outermost;
}

namespace {
bool present(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink(); // a restored link whose target is elsewhere counts
}

// A name that is not UTF-8 on disk cannot be reached through its decoded text, so the walk below
// keeps the file system's own names: bytes on POSIX, UTF-16 on Windows.
#ifdef Q_OS_WIN
using NativePath = QString;
NativePath native(const QString& path)
{
    return path;
}
QString decoded(const NativePath& name)
{
    return name;
}
bool exists(const NativePath& path)
{
    return present(path);
}
QList<NativePath> names_in(const NativePath& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}
#else
using NativePath = QByteArray;
NativePath native(const QString& path)
{
    return QFile::encodeName(path);
}
QString decoded(const NativePath& name)
{
    return QFile::decodeName(name);
}
bool exists(const NativePath& path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0;
}
QList<NativePath> names_in(const NativePath& folder)
{
    QList<NativePath> names;
    DIR* dir = ::opendir(folder.isEmpty() ? "/" : folder.constData());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    return names;
}
#endif

// `segments` from `index` on, below `folder`, with U+FFFD matching one or more characters.
bool present_undecoded(const NativePath& folder, const QStringList& segments, qsizetype index)
{
    if (index == segments.size())
        return true;
    const QString& segment = segments.at(index);
    if (!segment.contains(QChar::ReplacementCharacter)) {
        const NativePath path = folder + native(QLatin1Char('/') + segment);
        return exists(path) && present_undecoded(path, segments, index + 1);
    }
    QStringList pieces = segment.split(QChar::ReplacementCharacter);
    for (QString& piece : pieces)
        piece = QRegularExpression::escape(piece);
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(pieces.join(QStringLiteral(".+"))));
    for (const NativePath& name : names_in(folder))
        if (pattern.match(decoded(name)).hasMatch() &&
            present_undecoded(folder + native(QStringLiteral("/")) + name, segments, index + 1))
            return true;
    return false;
}
} // namespace

QStringList missing_after_restore(const QString& target, const QStringList& selected)
{
    const QString base = QDir::cleanPath(target) == QLatin1String("/") ? QString() : QDir::cleanPath(target);
    QStringList missing;
    for (const QString& path : selected) {
        if (path == QLatin1String("/") || present(base + path))
            continue;
        if (path.contains(QChar::ReplacementCharacter) &&
            present_undecoded(native(base), path.split(QLatin1Char('/'), Qt::SkipEmptyParts), 0))
            continue;
        missing.append(path);
    }
    return missing;
}

QString restored_folder(const QString& target, const QStringList& selected,
                        const std::function<bool(const QString&)>& is_folder,
                        const std::function<QStringList(const QString&)>& entries)
{
    const QString clean_target = QDir::cleanPath(target);
    const QString base = clean_target == QLatin1String("/") ? QString() : clean_target;
    const QStringList outermost = restore_filter_paths(selected);
    if (outermost.isEmpty()) {
        // The whole snapshot: usually one chain of folders down to where the backed-up files are.
        QString folder = clean_target;
        for (QStringList names = entries(folder); names.size() == 1; names = entries(folder)) {
            const QString next =
                (folder == QLatin1String("/") ? QString() : folder) + QLatin1Char('/') + names.first();
            if (!is_folder(next))
                break;
            folder = next;
        }
        return folder;
    }
    QStringList common = outermost.first().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 1; i < outermost.size(); ++i) {
        const QStringList segments = outermost.at(i).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        qsizetype shared = 0;
        while (shared < common.size() && shared < segments.size() && common.at(shared) == segments.at(shared))
            ++shared;
        common = common.first(shared);
    }
    const auto under_target = [&](const QStringList& segments) {
        return segments.isEmpty() ? clean_target : base + QLatin1Char('/') + segments.join(QLatin1Char('/'));
    };
    // A lone ticked file lies in its folder; a common ancestor of several paths is a folder already.
    while (!common.isEmpty() && !is_folder(under_target(common)))
        common.removeLast();
    return under_target(common);
}
