/*
 * Works out destination paths and names for restored items from strings and the snapshot's index,
 * without writing anything. Paths use '/' throughout, and the small helpers at the top define what
 * a parent, a last name and a joined path are for the planning, conflict naming and original-place
 * checks below. Name comparisons depend on the target system, so the same items can be planned
 * differently for Windows and for a case-sensitive system.
 */
#include "placement.h"

#include <QSet>

namespace {
QString last_name(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The roots are their own parents: "/" gives "/" and "C:/" gives "C:/". Loops that climb must stop
// when the parent equals the path. A path without a slash gives a null string.
QString parent_of(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return {};
    if (slash == 0)
        return QStringLiteral("/");
    // "C:/x" has "C:/" above it.
    if (slash == 2 && path.at(1) == QLatin1Char(':'))
        return path.left(3);
    return path.left(slash);
}

QString joined(const QString& folder, const QString& rest)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + rest;
    return folder + QLatin1Char('/') + rest;
}

// The name split before its last dot, unless the dot starts it (".bashrc") or it is a folder's.
std::pair<QString, QString> stem_and_suffix(const QString& name, bool is_folder)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (is_folder || dot <= 0)
        return {name, {}};
    return {name.left(dot), name.mid(dot)};
}

bool case_sensitive_names(Os os)
{
    return os == Os::Other;
}
} // namespace

QString staged_path(const QString& staging, const QString& engine_path)
{
    if (engine_path == QLatin1String("/"))
        return staging;
    // The leading slash is dropped before joining: "/home/ann" under "/tmp/s" becomes
    // "/tmp/s/home/ann".
    return joined(staging, engine_path.mid(engine_path.startsWith(QLatin1Char('/')) ? 1 : 0));
}

QList<Placement> plan_placements(const QStringList& filter_paths, const RestoreDestination& destination)
{
    QList<Placement> placements;
    QSet<QString> taken; // the names used at the top of the chosen folder
    // Where names ignore case, "Report.docx" and "report.docx" would be one file, so both get the
    // same key and the second is numbered.
    const auto key = [&](const QString& name) {
        return case_sensitive_names(destination.os) ? name : name.toCaseFolded();
    };
    for (const QString& path : filter_paths) {
        Placement placement{path, {}};
        if (destination.place == RestorePlace::Original) {
            placement.destination = original_place(path, destination.os);
        } else if (destination.keep_full_path || path == QLatin1String("/")) {
            placement.destination = staged_path(destination.folder, path);
        } else {
            const QString name = last_name(path);
            QString shown = name;
            // Tries numbers until a name is free. With "report.docx" and "report (2).docx" taken,
            // another "report.docx" becomes "report (3).docx".
            for (int number = 2; taken.contains(key(shown)); ++number)
                shown = numbered_name(name, number, false);
            taken.insert(key(shown));
            placement.destination = joined(destination.folder, shown);
        }
        placements.append(placement);
    }
    return placements;
}

// Starts with the first destination's parent and narrows it with each further one:
// "/home/ann/docs" and "/home/ann/pics" leave "/home/ann". The result is empty without placements
// or when no folder holds them all, as with "C:/" and "D:/".
QString common_destination_folder(const QList<Placement>& placements)
{
    QString common;
    for (const Placement& placement : placements) {
        QString folder = parent_of(placement.destination);
        if (common.isNull()) {
            common = folder;
            continue;
        }
        // Up from the shorter one until one contains the other.
        while (!folder.isEmpty() && common != folder &&
               !common.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')))
            folder = folder == parent_of(folder) ? QString() : parent_of(folder);
        common = folder;
        if (common.isEmpty())
            break; // different drives
    }
    return common;
}

OriginalPlaceBlock original_place_block(const QString& engine_path, const QString& home, Os os,
                                        const std::function<bool(QChar)>& drive_exists)
{
    const QString place = original_place(engine_path, os);
    if (os == Os::Windows) {
        if (!is_drive_path(engine_path))
            return OriginalPlaceBlock::NoSuchDrive;
        // The engine's path carries the drive as its second character, as in "/C/Users".
        if (drive_exists && !drive_exists(engine_path.at(1).toUpper()))
            return OriginalPlaceBlock::NoSuchDrive;
    }
    // The folder that holds the users' home folders on this system: "/home", "/Users", "C:/Users".
    const QString users = parent_of(home);
    const Qt::CaseSensitivity cs = case_sensitive_names(os) ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const QString users_name = last_name(users);
    if (home.isEmpty() || (users_name.compare(QLatin1String("home"), cs) != 0 &&
                           users_name.compare(QLatin1String("Users"), cs) != 0))
        return OriginalPlaceBlock::None; // a home folder outside the usual place: nothing to tell
    // The closing slash keeps "/homes/x" from counting as inside "/home". The users' folder itself
    // does not match either and is not blocked.
    const QString users_prefix = users.endsWith(QLatin1Char('/')) ? users : users + QLatin1Char('/');
    if (!place.startsWith(users_prefix, cs))
        return OriginalPlaceBlock::None;
    // The first name below the users' folder is the owner: "/home/bob/notes.txt" gives "bob",
    // which blocks when this user's home is "/home/ann".
    const QString owner = place.mid(users_prefix.size()).section(QLatin1Char('/'), 0, 0);
    if (owner.compare(last_name(home), cs) != 0)
        return OriginalPlaceBlock::OtherUsersHome;
    return OriginalPlaceBlock::None;
}

// Only the first 16 characters of the time are used, up to the minute. A second attempt for
// "report.docx" gives "report (restored 2026-12-15 10.37 2).docx".
QString kept_beside_name(const QString& name, const QString& snapshot_time, int attempt, bool is_folder)
{
    // "2026-12-15T10:37:09..." as "2026-12-15 10.37": no colon, which some systems cannot hold.
    QString when = snapshot_time.left(16);
    when.replace(QLatin1Char('T'), QLatin1Char(' ')).replace(QLatin1Char(':'), QLatin1Char('.'));
    const auto [stem, suffix] = stem_and_suffix(name, is_folder);
    QString label = QStringLiteral("restored ") + when;
    if (attempt > 1)
        label += QLatin1Char(' ') + QString::number(attempt);
    return stem + QStringLiteral(" (") + label + QLatin1Char(')') + suffix;
}

QString numbered_name(const QString& name, int number, bool is_folder)
{
    const auto [stem, suffix] = stem_and_suffix(name, is_folder);
    return stem + QStringLiteral(" (") + QString::number(number) + QLatin1Char(')') + suffix;
}

bool original_place_possible(const SnapshotIndex& index, const QString& home, Os os,
                             const std::function<bool(QChar)>& drive_exists)
{
    // The folders three levels down hold the home folders and the drives' own folders.
    QList<std::pair<int, int>> pending{{SnapshotIndex::ROOT, 0}};
    while (!pending.isEmpty()) {
        const auto [node, depth] = pending.takeLast();
        // The root stands for the whole snapshot and has no place of its own to check. One blocked
        // folder is enough to rule out the original place.
        if (node != SnapshotIndex::ROOT &&
            original_place_block(index.path(node), home, os, drive_exists) != OriginalPlaceBlock::None)
            return false;
        // Nodes at depth 3 are checked but not opened: "/home/bob" lies at depth 2 and
        // "/C/Users/bob" at depth 3, so both are reached without walking the whole snapshot.
        if (depth < 3 && index.is_folder(node))
            for (const int child : index.children(node))
                pending.append({child, depth + 1});
    }
    return true;
}
