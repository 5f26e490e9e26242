/*
 * Keeps one change list per snapshot on disk and answers from those lists what each backup added,
 * changed or removed. FileHistory::load folds away the lists of snapshots that are gone, then
 * builds one step per standing snapshot, oldest first, linked by index to the step it is measured
 * from. The queries follow these links and read the lists as needed. record_snapshot_changes adds
 * a missing list, and next_to_fill_in picks the snapshot that should get one next. Folding and
 * recording run under one process-wide lock, because both rewrite lists that others are measured
 * from.
 */
#include "history.h"

#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/os.h"
#include "foundation/paths.h"
#include "snapshots/indexcache.h"
#include "snapshots/snapshotlist.h"
#include "snapshots/snapshotloading.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {
const QString SUFFIX = QStringLiteral(".changes");

// One writer at a time: folding a forgotten snapshot's list into the next one twice would count its
// changes twice. The backup's indexer and the restore dialog's workers share the history.
QRecursiveMutex& history_mutex()
{
    // Recursive because record_snapshot_changes holds it while calling FileHistory::load, which
    // locks it again on the same thread. A plain mutex would deadlock there.
    static QRecursiveMutex mutex;
    return mutex;
}

// Accepts 1 to 19 ASCII digits and nothing else. The id becomes a folder name, so this also keeps
// separators and dots out of the path. An empty id is refused, as it would make folder_of point at
// the root of all histories.
bool valid_computer_id(const QString& id)
{
    static const QRegularExpression digits(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,19}")));
    return digits.match(id).hasMatch();
}

QString folder_of(const QString& computer_id)
{
    return HISTORY_FOLDER_PATH() + QLatin1Char('/') + computer_id;
}

// The folder is the client's own: one put in its place by a link is never read from or written to.
bool folder_is_ours(const QString& computer_id)
{
    // Both levels are looked at: a link at the shared root would redirect the folders of every
    // computer, one at the lower level just this computer's. A folder that does not exist yet is
    // no link and passes, so the first save can create it.
    for (const QString& folder : {HISTORY_FOLDER_PATH(), folder_of(computer_id)}) {
        if (QFileInfo(folder).isSymLink()) {
            get_logger().error(
                QStringLiteral("%1 is a link; the file history is not kept there.").arg(folder));
            return false;
        }
    }
    return true;
}

// A file that is already gone counts as deleted, since the result is the same. A failed deletion
// is only logged; callers carry on and meet the file again on the next pass.
void delete_list(const QString& path, const QString& why)
{
    if (QFile::remove(path) || !QFile::exists(path))
        get_logger().info(QStringLiteral("Change list %1 deleted: %2.").arg(QFileInfo(path).fileName(), why));
    else
        get_logger().error(QStringLiteral("Change list %1 could not be deleted.").arg(path));
}

// Whether the file can be opened at all just now. One that cannot (a failing disk, no handle left)
// is not shown damaged: it is left where it is for the next time, never deleted for it.
bool openable_now(const QString& path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        return true;
    get_logger().error(QStringLiteral("Change list %1 cannot be opened now (%2); it is kept.")
                           .arg(QFileInfo(path).fileName(), file.errorString()));
    return false;
}

// Both writers end here, save_list with encoded changes and record_snapshot_changes with a whole
// snapshot. The ids are checked before a path is built from them, and the link check comes before
// mkpath so that no folder is created behind a link.
Status save_bytes(const QString& computer_id, const ChangeListHeader& header, const QByteArray& bytes)
{
    if (!valid_computer_id(computer_id) || !valid_snapshot_id(header.snapshot_id))
        return Status::fail(QStringLiteral("no change list can be named after %1 and %2")
                                .arg(computer_id, header.snapshot_id));
    if (!folder_is_ours(computer_id))
        return Status::fail(QStringLiteral("the history folder is a link"));
    const QString folder = folder_of(computer_id);
    if (!QDir().mkpath(folder))
        return Status::fail(QStringLiteral("cannot create the folder %1").arg(folder));
    // mkpath leaves the permissions to the process's defaults, so they are narrowed to the owner
    // on both levels. This is repeated at each save, which also covers folders that existed
    // before.
    if (!is_windows())
        for (const QString& made : {HISTORY_FOLDER_PATH(), folder})
            QFile::setPermissions(made,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The file is named after the header's own snapshot id, which list_headers later compares with
    // the file name. Saving a list for the same snapshot replaces the earlier one.
    return write_file_atomically(change_list_path(computer_id, header.snapshot_id), bytes);
}

Status save_list(const QString& computer_id, const ChangeListHeader& header,
                 const std::vector<PathChange>& changes)
{
    return save_bytes(computer_id, header, ChangeList::encode(header, changes));
}

// Every change list of the computer, by snapshot id; unreadable headers are deleted.
QMap<QString, ChangeListHeader> list_headers(const QString& computer_id)
{
    QMap<QString, ChangeListHeader> headers;
    if (!valid_computer_id(computer_id) || !folder_is_ours(computer_id))
        return headers;
    for (const QFileInfo& file :
         QDir(folder_of(computer_id))
             .entryInfoList({QStringLiteral("*") + SUFFIX}, QDir::Files | QDir::Hidden)) {
        // Strips the last suffix only, so "abc.changes" gives "abc". That name has to equal the id
        // in the header: a list copied or renamed to another snapshot's name would otherwise be
        // taken for that snapshot's changes.
        const QString id = file.completeBaseName();
        const std::optional<ChangeListHeader> header = ChangeList::read_header(file.filePath());
        // Without a header there are two cases: a file that cannot be opened now is left out of
        // the result but stays on disk, while one that opens and still gives no header falls
        // through to the deletion.
        if (!header && !openable_now(file.filePath()))
            continue;
        if (!header || header->snapshot_id != id || header->computer_id != computer_id)
            delete_list(file.filePath(),
                        QStringLiteral("it is damaged, of another version or of another computer"));
        else
            headers.insert(id, *header);
    }
    return headers;
}

// Folds the change list of each snapshot that no longer stands into the lists measured from it, oldest
// first, then deletes it. Each folded list is written before the forgotten one goes, so a crash in
// between leaves a list that nothing is measured from, which the next pass deletes.
void fold_forgotten(const QString& computer_id, const std::vector<SnapshotMoment>& snapshots)
{
    // No list is no answer: a computer's last snapshot is never forgotten.
    if (snapshots.empty())
        return;
    QSet<QString> standing;
    int64_t newest = 0;
    for (const SnapshotMoment& snapshot : snapshots) {
        standing.insert(snapshot.id);
        // Moments hold milliseconds and list headers hold seconds. Dividing here puts both on the
        // same scale for the comparison with snapshot_time below.
        newest = std::max(newest, snapshot.time / 1000);
    }
    QMap<QString, ChangeListHeader> headers = list_headers(computer_id);
    // Holds copies, because the entries in headers are changed and removed while this list is
    // being worked through.
    std::vector<ChangeListHeader> forgotten;
    // The retention policy never forgets the newest snapshot: a list newer than the listing's newest
    // is of a backup made after the listing was kept, not of a forgotten one.
    for (const ChangeListHeader& header : std::as_const(headers))
        if (!standing.contains(header.snapshot_id) && header.snapshot_time <= newest)
            forgotten.push_back(header);
    // Oldest first lets a run of forgotten snapshots collapse step by step. With C measured from B
    // and B from A, and both A and B forgotten, A is folded into B, then the updated B into C. C
    // then holds the changes of all three and takes over A's predecessor.
    std::sort(forgotten.begin(), forgotten.end(), [](const ChangeListHeader& a, const ChangeListHeader& b) {
        return a.snapshot_time < b.snapshot_time;
    });
    for (const ChangeListHeader& was : forgotten) {
        // As the folds before this one left it.
        const ChangeListHeader gone = headers.value(was.snapshot_id);
        const QString gone_path = change_list_path(computer_id, gone.snapshot_id);
        const Result<SharedChangeList> opened = ChangeList::open_file(gone_path, gone.snapshot_id);
        const Result<std::vector<PathChange>> gone_changes =
            opened ? (*opened)->read_all() : Result<std::vector<PathChange>>::fail(opened.error());
        // More than one list can be measured from the same snapshot, so the whole map is searched
        // rather than stopping at the first match. The second condition passes over a list that
        // names itself as its predecessor.
        for (auto next = headers.begin(); next != headers.end(); ++next) {
            if (next->previous_id != gone.snapshot_id || next.key() == gone.snapshot_id)
                continue;
            const QString next_path = change_list_path(computer_id, next.key());
            const Result<SharedChangeList> next_list = ChangeList::open_file(next_path, next.key());
            const Result<std::vector<PathChange>> next_changes =
                next_list ? (*next_list)->read_all()
                          : Result<std::vector<PathChange>>::fail(next_list.error());
            if (!next_changes && !openable_now(next_path))
                continue;
            // Composing needs both sides. With either one unreadable, the next list can no longer
            // be tied to an earlier state and is given up; its snapshot then counts as unknown
            // until a list is made for it again.
            if (!gone_changes || !next_changes) {
                delete_list(next_path, QStringLiteral("the list it is measured from cannot be read (%1)")
                                           .arg(gone_changes ? next_changes.error() : gone_changes.error()));
                // Cuts the link in memory only, since the file has been deleted. The entry stays
                // in the map because removing it would disturb the iteration.
                next->previous_id = QStringLiteral("-");
                continue;
            }
            // The folded list keeps the later snapshot's identity and takes over the predecessor
            // of the forgotten one. If B is measured from A and C from B, folding B leaves C
            // measured from A. Once that is saved, C no longer names B, so a repeated pass cannot
            // fold B into it a second time.
            ChangeListHeader folded = *next;
            folded.previous_id = gone.previous_id;
            folded.previous_time = gone.previous_time;
            const Status saved =
                save_list(computer_id, folded, compose_changes(*gone_changes, *next_changes));
            if (!saved) {
                // The forgotten list stays, and the next pass tries again.
                get_logger().error(QStringLiteral("The change list of snapshot %1 could not be updated: %2")
                                       .arg(next.key().left(8), saved.error()));
                // Stops the whole pass, not just this list: later forgotten lists may build on the
                // fold that failed.
                return;
            }
            get_logger().info(
                QStringLiteral("The changes of forgotten snapshot %1 were folded into snapshot %2.")
                    .arg(gone.snapshot_id.left(8), next.key().left(8)));
            *next = folded;
        }
        // Reached only after the loop over every list measured from this one, so its changes are
        // not dropped while a save is still outstanding.
        delete_list(gone_path, QStringLiteral("its snapshot no longer exists"));
        headers.remove(gone.snapshot_id);
    }
}

// Cuts a fraction of four or more digits to three, so "12:30:05.123456789Z" becomes
// "12:30:05.123Z"; shorter fractions do not match and stay as they are. Text that cannot be parsed
// gives 0, which sorts the snapshot before those with a real time.
int64_t parse_time(const QString& text)
{
    // The engine gives nanoseconds; the parser takes up to milliseconds.
    static const QRegularExpression fraction(QStringLiteral("(\\.\\d{3})\\d+"));
    QString trimmed = text;
    trimmed.replace(fraction, QStringLiteral("\\1"));
    const QDateTime when = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    return when.isValid() ? when.toMSecsSinceEpoch() : 0;
}

// Applies one path's records from one list to the state it had before. Anything other than a
// removal wins, wherever it stands: a file replaced by a folder can give a removal and an
// addition, and the path then exists as the folder. With removals alone the path is gone, and with
// no records it is unchanged.
std::optional<HistoryNode> node_after(const std::vector<PathChange>& records,
                                      std::optional<HistoryNode> before)
{
    for (const PathChange& record : records)
        if (record.kind != PathChange::Kind::Removed)
            return HistoryNode{record.folder, record.new_size, record.new_modified};
    for (const PathChange& record : records)
        if (record.kind == PathChange::Kind::Removed)
            return std::nullopt;
    return before;
}

} // namespace

QString HISTORY_FOLDER_PATH()
{
    return CACHE_PATH() + QStringLiteral("/snapshot-history");
}

// Joins the ids without checking them. save_bytes refuses invalid ids before it writes anything
// under this path.
QString change_list_path(const QString& computer_id, const QString& snapshot_id)
{
    return folder_of(computer_id) + QLatin1Char('/') + snapshot_id + SUFFIX;
}

// Entries without a valid id are dropped, since no change list could be named after them. The
// engine's time text is kept beside the parsed number.
std::vector<SnapshotMoment> snapshot_moments(const QJsonArray& listing)
{
    std::vector<SnapshotMoment> moments;
    for (const QJsonValue& value : listing) {
        const QJsonObject snapshot = value.toObject();
        const QString id = snapshot.value(QStringLiteral("id")).toString();
        if (!valid_snapshot_id(id))
            continue;
        const QString time = snapshot.value(QStringLiteral("time")).toString();
        moments.push_back({id, parse_time(time), time});
    }
    // Every step index in FileHistory rests on this order. The sort is stable, so snapshots with
    // equal times keep their order in the listing and get the same neighbours on each load.
    std::stable_sort(moments.begin(), moments.end(),
                     [](const SnapshotMoment& a, const SnapshotMoment& b) { return a.time < b.time; });
    return moments;
}

// An unreadable listing gives an empty result, the same as a listing without snapshots.
// fold_forgotten does nothing on an empty list, so a missing file does not make every snapshot
// look forgotten.
std::vector<SnapshotMoment> kept_snapshot_moments(const QString& computer_id)
{
    QFile file(snapshot_list_path(computer_id));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Reads at most 16 MiB (16 << 20 = 16,777,216 bytes). A longer file is cut there, and text
    // that does not parse as JSON ends as an empty array.
    return snapshot_moments(QJsonDocument::fromJson(file.read(16 << 20)).array());
}

// Folding comes first, so the steps are built from lists whose links already skip forgotten
// snapshots. The order of `snapshots` matters: a predecessor must have its step before a list that
// refers to it is looked at.
FileHistory FileHistory::load(const QString& computer_id, const std::vector<SnapshotMoment>& snapshots)
{
    const QMutexLocker lock(&history_mutex());
    fold_forgotten(computer_id, snapshots);
    FileHistory history;
    QMap<QString, int> step_of_id;
    for (const SnapshotMoment& snapshot : snapshots) {
        Step step{snapshot, {}, -1};
        const QString path = change_list_path(computer_id, snapshot.id);
        if (valid_computer_id(computer_id) && QFile::exists(path)) {
            const Result<SharedChangeList> opened = ChangeList::open_file(path, snapshot.id);
            if (opened)
                step.list = *opened;
            else if (openable_now(path)) // one that cannot be opened now is unknown this time
                delete_list(path,
                            QStringLiteral("it cannot be used (%1); it is made again").arg(opened.error()));
        }
        // Known when it is the whole snapshot, or measured from an earlier snapshot that is known.
        if (step.list && !step.list->header().whole()) {
            // Suppose A is whole, B is measured from A, C has no list and D is measured from C. B
            // gets previous = 0; D finds C at step 2 without a list and is treated as unknown,
            // though its file stays on disk. As a result, following `previous` from a known step
            // passes through known steps only and ends at a whole list.
            const int previous = step_of_id.value(step.list->header().previous_id, -1);
            if (previous >= 0 && history.m_steps[size_t(previous)].list)
                step.previous = previous;
            else
                step.list.reset();
        }
        // Entered after the look-up above, so a step cannot find itself as its predecessor, and
        // `previous` is always smaller than the step's own index. Loops that follow it therefore
        // come to an end.
        step_of_id.insert(snapshot.id, int(history.m_steps.size()));
        history.m_steps.push_back(std::move(step));
    }
    return history;
}

int FileHistory::step_of(const QString& snapshot_id) const
{
    for (size_t i = 0; i < m_steps.size(); ++i)
        if (m_steps[i].snapshot.id == snapshot_id)
            return int(i);
    return -1;
}

std::vector<SnapshotMoment> FileHistory::known() const
{
    std::vector<SnapshotMoment> known;
    for (const Step& step : m_steps)
        if (step.list)
            known.push_back(step.snapshot);
    return known;
}

bool FileHistory::is_known(const QString& snapshot_id) const
{
    const int step = step_of(snapshot_id);
    return step >= 0 && m_steps[size_t(step)].list;
}

// A whole list at step 2 means that step 1 was not known when it was made, so its counts do not
// tell what that backup changed. At step 0 there is no earlier standing snapshot, and the counts
// are given.
std::optional<ChangeCounts> FileHistory::counts(const QString& snapshot_id) const
{
    const int step = step_of(snapshot_id);
    if (step < 0 || !m_steps[size_t(step)].list)
        return std::nullopt;
    const Step& known = m_steps[size_t(step)];
    // A whole list says what changed only for the first snapshot there is.
    if (known.list->header().whole() && step > 0)
        return std::nullopt;
    return known.list->header().counts;
}

// Empty for a whole list too, as that has no predecessor. The snapshot returned need not be the
// direct neighbour in time.
std::optional<SnapshotMoment> FileHistory::measured_from(const QString& snapshot_id) const
{
    const int step = step_of(snapshot_id);
    if (step < 0 || m_steps[size_t(step)].previous < 0)
        return std::nullopt;
    return m_steps[size_t(m_steps[size_t(step)].previous)].snapshot;
}

// An unknown snapshot is a failure and not an empty list, so that it cannot be mistaken for a
// backup that changed nothing.
Result<std::vector<PathChange>> FileHistory::changes(const QString& snapshot_id) const
{
    const int step = step_of(snapshot_id);
    if (step < 0 || !m_steps[size_t(step)].list)
        return Result<std::vector<PathChange>>::fail(
            QStringLiteral("the changes of this backup are not known"));
    return m_steps[size_t(step)].list->read_all();
}

// With steps unknown, unknown, known, known the answer is step 2. It is empty both when step 0 is
// known, as nothing older is left to fill in, and when no step is known at all.
std::optional<SnapshotMoment> FileHistory::known_back_to() const
{
    for (size_t i = 0; i < m_steps.size(); ++i)
        if (m_steps[i].list)
            return i > 0 ? std::optional(m_steps[i].snapshot) : std::nullopt;
    return std::nullopt;
}

// Runs of unknown steps are joined into one gap each. For known, unknown, unknown, known, unknown
// the result is a gap of 2 between steps 0 and 3, and a gap of 1 after step 3 with no end. If no
// step is known, a single gap without either end covers them all.
std::vector<HistoryGap> FileHistory::gaps() const
{
    std::vector<HistoryGap> gaps;
    std::optional<SnapshotMoment> last_known;
    int missing = 0;
    for (const Step& step : m_steps) {
        if (!step.list) {
            ++missing;
            continue;
        }
        if (missing > 0)
            gaps.push_back({last_known, step.snapshot, missing});
        last_known = step.snapshot;
        missing = 0;
    }
    if (missing > 0)
        gaps.push_back({last_known, std::nullopt, missing});
    return gaps;
}

// Works in two passes: forward to find the path's state at each known step, then backward to group
// equal states into versions. One list that cannot be read fails the whole query, because later
// states are derived from it.
Result<std::vector<FileVersion>> FileHistory::versions(const QByteArray& path) const
{
    using Versions = Result<std::vector<FileVersion>>;
    const std::string_view wanted(path.constData(), size_t(path.size()));
    // Runs parallel to m_steps. An empty entry means either that the path is absent or that the
    // step is unknown, so the second pass looks at the step's list before it trusts the entry.
    std::vector<std::optional<HistoryNode>> state(m_steps.size());
    for (size_t i = 0; i < m_steps.size(); ++i) {
        const Step& step = m_steps[i];
        if (!step.list)
            continue;
        const Result<std::vector<PathChange>> records = step.list->find(wanted);
        if (!records)
            return Versions::fail(records.error());
        // The predecessor has a smaller index, so its state is already filled in. A whole list
        // starts from nothing: a path without a record in it is absent from that snapshot.
        state[i] = node_after(*records, step.previous >= 0 ? state[size_t(step.previous)] : std::nullopt);
    }
    std::vector<FileVersion> versions;
    // True while the version last added may still grow. With states a, a, unknown, a, absent, a
    // from oldest to newest, the result is one version with the newest snapshot and a second with
    // the other three: the unknown step does not split a run, the absence does. It also keeps
    // versions.back() from being called on an empty vector.
    bool run_open = false;
    for (size_t i = m_steps.size(); i-- > 0;) {
        if (!m_steps[i].list)
            continue; // not known: neither ends nor starts a version
        if (!state[i]) {
            run_open = false;
            continue;
        }
        // Compares with the last version only, so contents that go from a to b and back to a give
        // three versions, not two.
        if (run_open && versions.back().node == *state[i])
            versions.back().snapshots.push_back(m_steps[i].snapshot);
        else
            versions.push_back({*state[i], {m_steps[i].snapshot}});
        run_open = true;
    }
    return Versions::ok(std::move(versions));
}

Result<std::vector<DeletedPath>> FileHistory::deleted() const
{
    using Deleted = Result<std::vector<DeletedPath>>;
    // The newest known step, which can be older than the newest standing snapshot. With nothing
    // known it stays -1 and the result is empty.
    int newest = -1;
    for (size_t i = 0; i < m_steps.size(); ++i)
        if (m_steps[i].list)
            newest = int(i);
    std::vector<DeletedPath> deleted;
    // Paths whose fate is settled by a later list. A path removed in step 3 and added again in
    // step 4 is met first as an addition, so the older removal is not reported.
    QSet<QByteArray> decided;
    // Back along the lists the newest one is measured from: a path's latest addition or removal
    // decides whether the newest snapshot has it.
    for (int at = newest; at >= 0 && m_steps[size_t(at)].previous >= 0; at = m_steps[size_t(at)].previous) {
        const Step& step = m_steps[size_t(at)];
        const Result<std::vector<PathChange>> records = step.list->read_part(ChangeList::Part::Presence);
        if (!records)
            return Deleted::fail(records.error());
        // Takes the records of one path together. This relies on records with equal paths standing
        // next to each other.
        for (size_t i = 0; i < records->size();) {
            size_t end = i + 1;
            while (end < records->size() && (*records)[end].path == (*records)[i].path)
                ++end;
            const PathChange& first = (*records)[i];
            if (!decided.contains(first.path)) {
                decided.insert(first.path);
                // A removal counts only when it is the path's sole record. Two records for one
                // path mean that it was replaced, for example a file by a folder, and the name
                // still exists.
                if (end - i == 1 && first.kind == PathChange::Kind::Removed)
                    deleted.push_back({first.path,
                                       {first.folder, first.old_size, first.old_modified},
                                       m_steps[size_t(step.previous)].snapshot,
                                       step.snapshot});
            }
            i = end;
        }
    }
    // The stable sort keeps the order of the records among paths removed by the same backup.
    std::stable_sort(deleted.begin(), deleted.end(), [](const DeletedPath& a, const DeletedPath& b) {
        return a.removed_in.time > b.removed_in.time;
    });
    return Deleted::ok(std::move(deleted));
}

// Replays the chain of lists that leads to the step. The step must be known: load makes sure that
// its predecessors are too, so each list can be read without a check.
Result<std::vector<PathChange>> FileHistory::listing_of(int step) const
{
    using Records = Result<std::vector<PathChange>>;
    // Collected from the step back to the whole list and then walked in reverse. If step 4 is
    // measured from 2 and 2 from the whole list 0, the chain is 4, 2, 0 and the lists are applied
    // as 0, 2, 4.
    std::vector<int> chain;
    for (int at = step; at >= 0; at = m_steps[size_t(at)].previous)
        chain.push_back(at);
    std::vector<PathChange> listing;
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        const Records records = m_steps[size_t(*at)].list->read_all();
        if (!records)
            return records;
        listing = listing.empty() ? *records : compose_changes(listing, *records);
    }
    return Records::ok(std::move(listing));
}

// The lock is held from loading to the last save, so no other thread can fold or replace the lists
// whose state the decisions below rest on. A snapshot missing from `snapshots` is refused, since
// its neighbours could not be determined.
Status record_snapshot_changes(const QString& computer_id, const QString& snapshot_id,
                               const SnapshotIndex& index, const std::vector<SnapshotMoment>& snapshots)
{
    const QMutexLocker lock(&history_mutex());
    const FileHistory history = FileHistory::load(computer_id, snapshots);
    const int step = history.step_of(snapshot_id);
    if (step < 0)
        return Status::fail(
            QStringLiteral("snapshot %1 is not in the computer's list").arg(snapshot_id.left(8)));
    if (history.m_steps[size_t(step)].list)
        return Status::ok(); // known already
    // A list there that is not known (the one it is measured from is gone) is replaced by the new
    // one in a single step: until that is written, the old one stays.
    if (QFile::exists(change_list_path(computer_id, snapshot_id)))
        get_logger().info(
            QStringLiteral("Change list %1 is made again: the list it is measured from is gone.")
                .arg(snapshot_id.left(8)));

    const SnapshotMoment& snapshot = history.m_steps[size_t(step)].snapshot;
    // Starts without a predecessor, which is how a whole list is written. previous_id and
    // previous_time are set further down once the changes have been measured. Times are stored in
    // seconds.
    ChangeListHeader header{snapshot_id, computer_id, {}, snapshot.time / 1000, 0, {}, 0};
    // Measured from the snapshot before it when that one is known: from the two indexes, or, when
    // the earlier index has gone, from the history's whole listing of it. Otherwise the whole
    // snapshot, written as the index is walked.
    if (step > 0 && history.m_steps[size_t(step - 1)].list) {
        const SnapshotMoment& previous = history.m_steps[size_t(step - 1)].snapshot;
        std::vector<PathChange> changes;
        if (const SharedSnapshotIndex previous_index = open_saved_index(previous.id)) {
            changes = diff_indexes(*previous_index, index);
        } else {
            const Result<std::vector<PathChange>> previous_listing = history.listing_of(step - 1);
            if (!previous_listing)
                return Status::fail(previous_listing.error());
            // all_added gives the index the same form as the listing, each node as an addition, so
            // that the two can be compared record by record.
            changes = diff_listings(*previous_listing, all_added(index));
        }
        header.previous_id = previous.id;
        header.previous_time = previous.time / 1000;
        if (const Status saved = save_list(computer_id, header, changes); !saved)
            return saved;
    } else if (const Status saved = save_bytes(computer_id, header, ChangeList::encode_whole(header, index));
               !saved) {
        return saved;
    }

    // The next snapshot, known only as a whole so far (filling in goes newest first), is now
    // measured from this one: from its index when it is here, else from its whole list.
    if (size_t(step + 1) < history.m_steps.size()) {
        // This snapshot's own list has been saved by now, so the next one is not linked to a list
        // that does not exist. A next list that is already measured from some snapshot is left
        // alone.
        const auto& next = history.m_steps[size_t(step + 1)];
        if (next.list && next.list->header().whole()) {
            std::vector<PathChange> changes;
            if (const SharedSnapshotIndex next_index = open_saved_index(next.snapshot.id)) {
                changes = diff_indexes(index, *next_index);
            } else {
                // A whole list is already the complete listing, so reading it is enough and no
                // chain has to be replayed as in listing_of.
                const Result<std::vector<PathChange>> next_listing = next.list->read_all();
                if (!next_listing)
                    return Status::fail(next_listing.error());
                // The earlier state comes first and the later one second, as in the comparison
                // above; swapped, additions would turn into removals.
                changes = diff_listings(all_added(index), *next_listing);
            }
            // Copied from the existing header, so the next snapshot keeps its own id and time and
            // only its link to a predecessor is changed.
            ChangeListHeader linked = next.list->header();
            linked.previous_id = snapshot_id;
            linked.previous_time = header.snapshot_time;
            if (const Status saved = save_list(computer_id, linked, changes); !saved)
                return saved;
        }
    }
    return Status::ok();
}

// Loading also folds and cleans up, so a call can change files. The search runs from the newest
// back, and ids in `skip` are passed over; a snapshot that cannot be filled in would otherwise be
// returned again on each call.
std::optional<SnapshotMoment> next_to_fill_in(const QString& computer_id,
                                              const std::vector<SnapshotMoment>& snapshots,
                                              const QSet<QString>& skip)
{
    const FileHistory history = FileHistory::load(computer_id, snapshots);
    for (auto snapshot = snapshots.rbegin(); snapshot != snapshots.rend(); ++snapshot)
        if (!history.is_known(snapshot->id) && !skip.contains(snapshot->id))
            return *snapshot;
    return std::nullopt;
}

void note_in_history(const QString& computer_id, const QString& snapshot_id, const SnapshotIndex& index)
{
    // Checked before the id goes into a path, and without a log entry.
    if (!valid_computer_id(computer_id))
        return;
    QElapsedTimer timer;
    timer.start();
    // Asked before recording, because recording creates this file and the answer would then say
    // nothing about the state beforehand.
    const bool listed = QFile::exists(change_list_path(computer_id, snapshot_id));
    // The kept listing has to contain the snapshot already; if it does not, the recording fails
    // and no list is written.
    const Status recorded =
        record_snapshot_changes(computer_id, snapshot_id, index, kept_snapshot_moments(computer_id));
    if (recorded && !listed)
        get_logger().info(
            QStringLiteral("The changes of snapshot %1 were added to the file history in %2 ms.")
                .arg(snapshot_id.left(8))
                .arg(timer.elapsed()));
    else
        get_logger().error(
            QStringLiteral("The changes of snapshot %1 could not be added to the file history: %2")
                .arg(snapshot_id.left(8), recorded.error()));
}
