#pragma once

#include "foundation/result.h"
#include "snapshots/changefile.h"
#include "snapshots/snapshotindex.h"

#include <QJsonArray>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// The file history of each computer: one change list per snapshot, beside the indexes, in a folder of
// its own per computer. A change list is measured from the snapshot before it (or is the whole
// snapshot, where none before it was known), so every snapshot whose list links back to a whole one
// has a known state for every path, without its index. The lists outlive the indexes; when a
// snapshot is forgotten its list is folded into the next one.

QString HISTORY_FOLDER_PATH();
QString change_list_path(const QString& computer_id, const QString& snapshot_id);

// One snapshot as the history orders them.
struct SnapshotMoment
{
    QString id;
    int64_t time = 0;  // milliseconds since 1970 (UTC)
    QString time_text; // as the engine gives it
};
// The snapshots of a listing (the engine's, or the one kept), oldest first.
std::vector<SnapshotMoment> snapshot_moments(const QJsonArray& listing);
// The kept listing of the computer's snapshots, oldest first.
std::vector<SnapshotMoment> kept_snapshot_moments(const QString& computer_id);

// One path's node in one snapshot.
struct HistoryNode
{
    bool folder = false;
    uint64_t size = 0;
    int64_t modified = SnapshotIndex::NO_TIME;
    bool operator==(const HistoryNode&) const = default;
};

// One version of a file: the same size and time through one or more snapshots in a row.
struct FileVersion
{
    HistoryNode node;
    // The snapshots that hold it, newest first.
    std::vector<SnapshotMoment> snapshots;
};

// A file or folder that is in some snapshot and not in the newest known one.
struct DeletedPath
{
    QByteArray path;
    HistoryNode node;          // as the last snapshot that had it holds it
    SnapshotMoment last_held;  // the last snapshot that had it
    SnapshotMoment removed_in; // the first one without it
};

// Where the history cannot say what happened: the snapshots between `after` and `before` have no
// known state. `after` is empty when the history is unknown before `before` (not yet filled in).
struct HistoryGap
{
    std::optional<SnapshotMoment> after;
    std::optional<SnapshotMoment> before; // empty when the newest snapshots are not known yet
    int missing = 0;                      // snapshots in between without a known state
};

// The history of one computer, read once: the headers of its change lists, which answer the
// questions below by reading one block of each list. Building it folds the lists of forgotten
// snapshots into the next ones and deletes what cannot be used (the log says why).
class FileHistory
{
public:
    // `snapshots`: the computer's snapshots that stand now, oldest first.
    static FileHistory load(const QString& computer_id, const std::vector<SnapshotMoment>& snapshots);

    // The snapshots whose state is known, oldest first.
    std::vector<SnapshotMoment> known() const;
    bool is_known(const QString& snapshot_id) const;
    // What the backup that made the snapshot changed; nothing when that is not known (the first
    // snapshot known, or one without a known state).
    std::optional<ChangeCounts> counts(const QString& snapshot_id) const;
    // The snapshot its changes are measured from (where its removed items are).
    std::optional<SnapshotMoment> measured_from(const QString& snapshot_id) const;
    // The changes of that backup, in record order.
    Result<std::vector<PathChange>> changes(const QString& snapshot_id) const;
    // The earliest snapshot known, when older ones are not yet in the history.
    std::optional<SnapshotMoment> known_back_to() const;
    std::vector<HistoryGap> gaps() const;

    // Every version of the file, newest first.
    Result<std::vector<FileVersion>> versions(const QByteArray& path) const;
    // What the newest known snapshot no longer has, the latest deletions first.
    Result<std::vector<DeletedPath>> deleted() const;

private:
    struct Step
    {
        SnapshotMoment snapshot;
        SharedChangeList list; // empty: the state is not known
        int previous = -1;     // the step it is measured from
    };
    friend Status record_snapshot_changes(const QString&, const QString&, const SnapshotIndex&,
                                          const std::vector<SnapshotMoment>&);
    int step_of(const QString& snapshot_id) const;
    // The whole state of a known step, each node as added.
    Result<std::vector<PathChange>> listing_of(int step) const;

    std::vector<Step> m_steps; // every standing snapshot, oldest first
};

// Makes the snapshot's change list from its index, measured from the snapshot before it when that
// one's state is known (from its index, or the history), else as the whole snapshot. A whole list of
// the snapshot after it is then measured from this one, so that filling in older snapshots links the
// history together. Nothing is done when the list is there already.
Status record_snapshot_changes(const QString& computer_id, const QString& snapshot_id,
                               const SnapshotIndex& index, const std::vector<SnapshotMoment>& snapshots);
// The newest standing snapshot whose state is not known, leaving out `skip`; nothing when all are.
std::optional<SnapshotMoment> next_to_fill_in(const QString& computer_id,
                                              const std::vector<SnapshotMoment>& snapshots,
                                              const QSet<QString>& skip = {});
// The same, for a snapshot just opened or listed, unless it is known already: the snapshots' order is
// the kept listing's. A failure is logged; nothing else depends on it.
void note_in_history(const QString& computer_id, const QString& snapshot_id, const SnapshotIndex& index);
