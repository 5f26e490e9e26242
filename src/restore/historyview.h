#pragma once

#include "restore/qlazytreewidget.h"
#include "snapshots/history.h"
#include "snapshots/snapshotindex.h"

#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

// What a view of the restore window holds: all the files of a backup, what a backup changed, or the
// files deleted from all backups, each item with the backup it is restored from.

enum class HistoryView
{
    AllFiles = 0,
    Changes = 1,
    Deleted = 2,
};

// Where one item of a view comes from, and what its note column says of it (the kind of change, from
// 1; or when the last backup that had it was made).
struct ViewEntry
{
    QString snapshot_id;
    QString snapshot_time;
    qint64 key = 0;
};

struct ViewContents
{
    SharedSnapshotIndex shown; // the tree the view shows
    // Each item's entry, by its path and by its node in `shown` (a folder that only leads to deleted
    // items sorts by its newest one); empty for all the files of a backup.
    std::shared_ptr<const QHash<QString, ViewEntry>> entries;
    std::shared_ptr<const std::vector<ViewEntry>> by_node;
    // Why the view cannot show yet what it is to show; empty when it can.
    QString unknown;
};

// The contents of `view` for the backup `snapshot_id` (made at `snapshot_time`), whose tree is
// `index`; `history` may be missing still.
ViewContents view_contents(HistoryView view, const SharedSnapshotIndex& index, const FileHistory* history,
                           const QString& snapshot_id, const QString& snapshot_time);

// The tree's note column for `view`: the kind of each change, or the last backup of each deleted item;
// nothing for all the files.
std::optional<QLazyTreeWidget::NoteColumn> view_note_column(HistoryView view, const ViewContents& contents);

// The search field's hint for `view`.
QString view_search_hint(HistoryView view);
