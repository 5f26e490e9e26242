/*
 * Moves restored items out of the staging folder to their destinations, and can count beforehand
 * what they would meet there. place_restored() makes missing parent folders and hands the items to
 * one Placer, which walks into folders present on both sides, applies the conflict rule where
 * something different is in the way, and gathers counts and failures in one outcome.
 * find_conflicts() compares the same pairs of paths with the same equality test but changes
 * nothing. Names that Qt cannot express as text take a separate route by their bytes. Nothing here
 * clears the staging folder.
 */
#include "placing.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace {
// What the decisions below turn on. A link is a kind of its own, whatever it points to, so links
// are moved and compared as links and not entered as folders.
enum class Kind
{
    Absent,
    Folder,
    File, // a regular file, or anything else that is not a folder
    Link,
};

// What is at `path`, without following a link there.
Kind kind_of(const QString& path)
{
    // The link test has to come first: exists() follows links and is false for one whose target is
    // gone, which would then pass for a free place.
    const QFileInfo info(path);
    if (info.isSymLink())
        return Kind::Link;
    if (!info.exists())
        return Kind::Absent;
    return info.isDir() ? Kind::Folder : Kind::File;
}

QString child(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString name_of(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString folder_of(const QString& path)
{
    // An item right below the root gives "/", not an empty string.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QStringList entries_of(const QString& folder)
{
    // Hidden and System are needed for dot files, broken links and special files, which would
    // otherwise be left behind in staging unreported.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                  QDir::Name);
}

// The files (and links) in a staged item: 1 for a file.
int files_in(const QString& path)
{
    // A link counts as one file, whatever is behind it; an empty folder counts as 0.
    if (kind_of(path) != Kind::Folder)
        return 1;
    // Two passes: files and links to files first, then links to folders. A folder holding a.txt, a
    // subfolder with b.txt and a link to some folder gives 2 + 1 = 3; the subfolder itself is not
    // counted.
    int count = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    // Links to folders are not listed as files.
    QDirIterator links(path, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (links.hasNext())
        if (links.nextFileInfo().isSymLink())
            ++count;
    return count;
}

// Marked read-only: no write permission for anyone (the read-only attribute on Windows).
bool read_only(const QString& path)
{
    // The mode's own bits: what the current user may do is not the question (an administrator may
    // write anything).
    return !(QFileInfo(path).permissions() &
             (QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther));
}

bool same_bytes(const QString& one, const QString& other)
{
    QFile first(one);
    QFile second(other);
    // The sizes are compared first, which settles most differences without reading. A file that
    // cannot be opened counts as different, so it is handled as a conflict and not passed over as
    // unchanged.
    if (first.size() != second.size() || !first.open(QIODevice::ReadOnly) ||
        !second.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 chunk = 1 << 20;
    // Reaching the end of the first file is enough, as both have the same size; two empty files
    // skip the loop and are equal. Reading 1 MiB at a time keeps large files out of memory.
    while (!first.atEnd()) {
        const QByteArray a = first.read(chunk);
        if (a != second.read(chunk))
            return false;
    }
    return true;
}

// Whether a staged item of kind `from` is already at its destination of kind `to`.
bool already_there(const QString& staged, Kind from, const QString& destination, Kind to)
{
    if (from != to)
        return false;
    // Links are equal when they have the same target; the content behind them is not read.
    if (from == Kind::Link)
        return QFile::symLinkTarget(staged) == QFile::symLinkTarget(destination);
    // Two folders are not the same by this test; the callers go through their entries before they
    // ask.
    return from == Kind::File && same_bytes(staged, destination);
}

// The names in a folder that are not UTF-8 (the engine restores them byte for byte): Qt shows them
// with U+FFFD and cannot reach them by that text. Windows names are always text.
QList<QByteArray> undecodable_names([[maybe_unused]] const QString& folder)
{
    QList<QByteArray> names;
#ifndef Q_OS_WIN
    DIR* dir = opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const QByteArray name(entry->d_name);
        // A name is undecodable when turning it into text and back changes its bytes: the single
        // byte 0xFF becomes U+FFFD, which is encoded as three bytes.
        if (name != "." && name != ".." && QFile::encodeName(QFile::decodeName(name)) != name)
            names.append(name);
    }
    closedir(dir);
#endif
    return names;
}

// Carries out the moves of one run under one rule. place() decides what happens to an item; the
// private methods do it and come back to place() for entries of merged folders and for
// destinations that were filled in the meantime. The folder above a destination must exist before
// place() is called.
class Placer
{
public:
    Placer(ConflictRule rule, QString snapshot_time, Os os, const std::function<bool()>& stop)
        : m_rule(rule), m_snapshot_time(std::move(snapshot_time)), m_os(os), m_stop(stop)
    {
    }

    void place(const QString& staged, const QString& destination)
    {
        // Asked before an item is touched, so a stop falls between moves and what was already
        // placed stays. The outcome remembers it, which lets the loops further up end as well.
        if (m_stop && m_stop()) {
            outcome.stopped = true;
            return;
        }
        const Kind from = kind_of(staged);
        if (from == Kind::Absent)
            return; // never arrived: the arrival check has said so
        if (m_os == Os::Windows && destination.size() > WINDOWS_PATH_LIMIT) {
            fail(destination, {MoveError::NameTooLong, {}});
            return;
        }
        const Kind to = kind_of(destination);
        // A folder is merged into a real folder only. A link at the destination is Kind::Link even
        // when it points to a folder, so nothing is written through it.
        if (from == Kind::Folder) {
            if (to == Kind::Absent)
                move_folder(staged, destination, &outcome.restored);
            else if (to == Kind::Folder)
                merge(staged, destination);
            else
                clash(staged, destination, from, MoveError::NotAFolder);
            return;
        }
        if (to == Kind::Absent) {
            move_file(staged, destination, false, &outcome.restored);
        } else if (to == Kind::Folder) {
            // Even the Replace rule does not remove a folder to make room for a file: clash()
            // reports a failure then.
            clash(staged, destination, from, MoveError::IsAFolder);
        } else if (already_there(staged, from, destination, to)) {
            // This test comes before the rules: an identical file gets no second copy under
            // KeepBoth, is not counted as skipped under Skip, and raises no read-only failure
            // under Replace.
            ++outcome.unchanged;
        } else if (m_rule == ConflictRule::Replace && to == Kind::File && read_only(destination)) {
            // Replace respects the read-only mark of a file. A link at the destination is not held
            // back by it and goes on to the next branch.
            fail(destination, {MoveError::ReadOnlyFile, {}});
        } else if (m_rule == ConflictRule::Replace) {
            move_file(staged, destination, true, &outcome.restored);
        } else if (m_rule == ConflictRule::Skip) {
            ++outcome.skipped;
        } else {
            keep_beside(staged, destination, from);
        }
    }

    // Public because place_restored() adds the failures it meets before place() is reached, and
    // returns the whole at the end.
    PlacingOutcome outcome;

    // An item whose name is not UTF-8, moved by its bytes from `staged_folder` to the same name in
    // `folder`: put in place when nothing is there, else by the rule (it is never taken for the same).
    void place_undecodable([[maybe_unused]] const QString& staged_folder,
                           [[maybe_unused]] const QString& folder, [[maybe_unused]] const QByteArray& name)
    {
#ifndef Q_OS_WIN
        // The paths are joined as bytes, since a detour through QString would lose the name; the
        // text in `shown` serves the failure reports alone.
        const QByteArray from = QFile::encodeName(staged_folder) + '/' + name;
        QByteArray to = QFile::encodeName(folder) + '/' + name;
        const QString shown = folder + QLatin1Char('/') + QFile::decodeName(name);
        struct stat there = {};
        // lstat() looks at the link itself, so a link with a missing target also counts as taken.
        const bool taken = lstat(to.constData(), &there) == 0;
        if (taken && m_rule == ConflictRule::Skip) {
            ++outcome.skipped;
            return;
        }
        // The label follows the whole name, extension included, and there is one attempt: if that
        // name is taken too, the next check but one reports Exists.
        if (taken && m_rule == ConflictRule::KeepBoth)
            to += kept_beside_name(QString(), m_snapshot_time, 1, true).toUtf8(); // " (restored ...)"
        if (taken && m_rule == ConflictRule::Replace && S_ISDIR(there.st_mode)) {
            fail(shown, {MoveError::IsAFolder, {}});
            return;
        }
        const bool replace = taken && m_rule == ConflictRule::Replace;
        // rename() overwrites an existing file without a word, so unless replacing is wanted, the
        // final name, with its label if it got one, must be seen to be free first.
        if (!replace && lstat(to.constData(), &there) == 0) {
            fail(shown, {MoveError::Exists, {}});
            return;
        }
        if (std::rename(from.constData(), to.constData()) != 0) {
            fail(shown, {errno == EACCES || errno == EPERM ? MoveError::NotAllowed : MoveError::Other,
                         QString::fromLocal8Bit(std::strerror(errno))});
            return;
        }
        ++(taken && m_rule == ConflictRule::KeepBoth ? outcome.kept_beside : outcome.restored);
#endif
    }

private:
    void fail(const QString& destination, const MoveResult& result)
    {
        outcome.failures.append({destination, result.error, result.detail});
    }

    void merge(const QString& staged, const QString& destination)
    {
        for (const QString& name : entries_of(staged)) {
            place(child(staged, name), child(destination, name));
            // Set by a place() somewhere below; returning here unwinds the recursion without
            // touching the remaining entries.
            if (outcome.stopped)
                return;
        }
        // entries_of() cannot give usable names for these, so they need a round of their own.
        for (const QByteArray& name : undecodable_names(staged))
            place_undecodable(staged, destination, name);
    }

    void move_file(const QString& staged, const QString& destination, bool replace, int* counter)
    {
        // The caller picks the counter, so the same move can count as restored or as kept beside.
        // An item sent back to place() is counted by whatever place() then decides.
        const MoveResult moved = move_into_place(staged, destination, replace);
        if (moved.ok())
            ++*counter;
        else if (moved.error == MoveError::Exists && !replace)
            place(staged, destination); // it appeared meanwhile: decide again
        else
            fail(destination, moved);
    }

    // A folder that is not at the destination: moved whole when it can be, else made and filled.
    void move_folder(const QString& staged, const QString& destination, int* counter)
    {
        // Counted before the move, because afterwards nothing is left at the staged path to count.
        const int files = files_in(staged);
        // The parent stands in for the destination, which does not exist yet. Within one file
        // system a single move carries the whole tree; if that fails, the folder is reported once
        // and not tried again file by file.
        if (same_file_system(staged, folder_of(destination))) {
            const MoveResult moved = move_into_place(staged, destination, false);
            if (moved.ok()) {
                *counter += files;
                return;
            }
            if (moved.error == MoveError::Exists)
                place(staged, destination); // it appeared meanwhile: decide again
            else
                fail(destination, moved);
            return;
        }
        // mkdir() also returns false for a folder that is already there; one that appeared
        // meanwhile is as good as a new one and gets filled.
        if (!QDir().mkdir(destination) && kind_of(destination) != Kind::Folder) {
            fail(destination, {MoveError::NotAllowed, QStringLiteral("the folder could not be made")});
            return;
        }
        QFile::setPermissions(destination, QFileInfo(staged).permissions());
        // Subfolders take this same route again. Files are moved without replacing, so something
        // that turns up in the new folder meanwhile sends them back to the conflict rule.
        for (const QString& name : entries_of(staged)) {
            const QString from = child(staged, name);
            if (kind_of(from) == Kind::Folder)
                move_folder(from, child(destination, name), counter);
            else
                move_file(from, child(destination, name), false, counter);
            if (outcome.stopped)
                return;
        }
        for (const QByteArray& name : undecodable_names(staged))
            place_undecodable(staged, destination, name);
    }

    // Something of another kind, or a different file, is there.
    void clash(const QString& staged, const QString& destination, Kind from, MoveError error)
    {
        // Under Replace the error given by the caller is reported and both sides stay. A skipped
        // folder counts by its files, so one with 12 files adds 12, while a failure adds one
        // entry.
        if (m_rule == ConflictRule::KeepBoth)
            keep_beside(staged, destination, from);
        else if (m_rule == ConflictRule::Skip)
            outcome.skipped += files_in(staged);
        else
            fail(destination, {error, {}});
    }

    void keep_beside(const QString& staged, const QString& destination, Kind from)
    {
        const QString folder = folder_of(destination);
        const QString name = name_of(destination);
        // If "report (restored 2026-12-15 10.37).docx" is taken, attempt 2 tries "report (restored
        // 2026-12-15 10.37 2).docx". After 100 taken names the item is reported as failed.
        for (int attempt = 1; attempt <= 100; ++attempt) {
            const QString beside =
                child(folder, kept_beside_name(name, m_snapshot_time, attempt, from == Kind::Folder));
            if (kind_of(beside) != Kind::Absent)
                continue;
            // Checked again, since place() measured the plain name and the label makes it longer:
            // " (restored 2026-12-15 10.37)" adds 28 characters.
            if (m_os == Os::Windows && beside.size() > WINDOWS_PATH_LIMIT) {
                fail(beside, {MoveError::NameTooLong, {}});
                return;
            }
            if (from == Kind::Folder) {
                // With kept_beside as the counter, the files in the folder are counted there and
                // not as restored.
                move_folder(staged, beside, &outcome.kept_beside);
                return;
            }
            const MoveResult moved = move_into_place(staged, beside, false);
            if (moved.ok()) {
                ++outcome.kept_beside;
                return;
            }
            // Exists means the name was taken between the check and the move, and the next attempt
            // may find a free one. Another name is not tried for other errors.
            if (moved.error != MoveError::Exists) {
                fail(beside, moved);
                return;
            }
        }
        fail(destination, {MoveError::Exists, QStringLiteral("no free name beside it")});
    }

    ConflictRule m_rule;
    QString m_snapshot_time;
    Os m_os;
    // Kept by reference: the caller's function must outlive the Placer. An empty one means the run
    // cannot be stopped.
    const std::function<bool()>& m_stop;
};

// Counts the files that would meet something different at their destination.
void count_conflicts(const QString& staged, const QString& destination, Conflicts& conflicts,
                     const std::function<bool()>& stop)
{
    if (stop && stop())
        return;
    const Kind from = kind_of(staged);
    const Kind to = kind_of(destination);
    // With nothing at the destination, the whole tree below this item is free of conflicts and
    // need not be walked.
    if (from == Kind::Absent || to == Kind::Absent)
        return;
    if (from == Kind::Folder && to == Kind::Folder) {
        for (const QString& name : entries_of(staged))
            count_conflicts(child(staged, name), child(destination, name), conflicts, stop);
        return;
    }
    if (already_there(staged, from, destination, to))
        return;
    // Counted in files, as the outcome is: a staged folder that meets a file adds the files it
    // holds.
    conflicts.count += from == Kind::Folder ? files_in(staged) : 1;
    constexpr qsizetype shown = 5;
    // The first five destinations are kept as examples while the count goes on: 8 conflicts give a
    // count of 8 and 5 paths.
    if (conflicts.first.size() < shown)
        conflicts.first.append(destination);
}
} // namespace

Conflicts find_conflicts(const QList<Placement>& placements, const QString& staging,
                         const std::function<bool()>& stop)
{
    // Needs the filled staging folder, so it belongs after the engine's restore and before
    // place_restored() moves the items away. After a stop the result covers just what was compared
    // until then.
    Conflicts conflicts;
    for (const Placement& placement : placements)
        count_conflicts(staged_path(staging, placement.engine_path), placement.destination, conflicts, stop);
    return conflicts;
}

PlacingOutcome place_restored(const QList<Placement>& placements, const QString& staging, ConflictRule rule,
                              const QString& snapshot_time, Os os, const std::function<bool()>& stop)
{
    Placer placer(rule, snapshot_time, os, stop);
    for (const Placement& placement : placements) {
        // The folders above an item that are not there yet (its whole original path in a chosen
        // folder, or a folder deleted since the backup).
        const QString above = folder_of(placement.destination);
        // Checked before any folder is made, so a path that is too long leaves no empty folders
        // behind. The other placements still go ahead.
        if (os == Os::Windows && placement.destination.size() > WINDOWS_PATH_LIMIT) {
            placer.outcome.failures.append({placement.destination, MoveError::NameTooLong, {}});
            continue;
        }
        if (kind_of(above) == Kind::Absent && !QDir().mkpath(above)) {
            placer.outcome.failures.append({placement.destination, MoveError::Missing,
                                            QStringLiteral("the folders above it could not be made")});
            continue;
        }
        const QString staged = staged_path(staging, placement.engine_path);
        // U+FFFD can also be a genuine character in a name; such an item is found by its text and
        // takes the normal route. Otherwise several byte names may read as the same text, and
        // those that match are moved, each under its own bytes.
        if (placement.engine_path.contains(QChar::ReplacementCharacter) && kind_of(staged) == Kind::Absent) {
            // A chosen item whose name is not UTF-8: the staged names that the listing shows as it.
            for (const QByteArray& name : undecodable_names(folder_of(staged)))
                if (QFile::decodeName(name) == name_of(staged))
                    placer.place_undecodable(folder_of(staged), above, name);
            continue;
        }
        placer.place(staged, placement.destination);
        if (placer.outcome.stopped)
            break;
    }
    return placer.outcome;
}
