#pragma once

#include "restore/restorethread.h"
#include "snapshots/history.h"
#include "snapshots/snapshotindex.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// What the restore dialog shows of the file history, apart from any window: the trees of what a
// backup changed and of deleted files, where each ticked item of them comes from, and the texts.

// A tree of the changed paths and the folders above them: an added or modified item as the backup
// holds it, a removed one as the backup before held it.
SharedSnapshotIndex index_of_changes(const std::vector<PathChange>& changes);
// A tree of deleted files and folders, each as the last backup that had it holds it.
SharedSnapshotIndex index_of_deleted(const std::vector<DeletedPath>& deleted);

// Which snapshot each ticked item of such a tree comes from: `source_of` gives the snapshot of a
// path that is a change (empty for a folder that only leads to changes). A ticked folder stands for
// the changes below it; a change under an item taken from the same snapshot goes with that item.
// Nothing ticked stands for the whole tree.
// The result is one source per snapshot, ordered by `time_of` (oldest first).
QList<RestoreSource> sources_of_ticked(const SnapshotIndex& tree, const QStringList& ticked,
                                       const std::function<QString(const QString&)>& source_of,
                                       const std::function<qint64(const QString&)>& time_of);

// "+120 new, 14 changed, 3 removed" (files only; a part that is zero is left out); empty when nothing
// changed.
QString change_counts_text(const ChangeCounts& counts);
// "15 Dec 10:37" from a snapshot time, as the engine gives it, without zone conversion.
QString short_snapshot_time(const QString& time);
// A version's backups: "15 Dec 10:37", "15 Dec 10:37, 14 Dec 08:00" or
// "15 Dec 10:37, 14 Dec 08:00 ... (12 backups)".
QString version_backups_text(const FileVersion& version);
// "History known back to 3 Dec", "History incomplete between 3 Dec and 5 Dec" and the like: one line
// per gap, empty when the history is whole.
QStringList history_gap_texts(const std::vector<HistoryGap>& gaps);
