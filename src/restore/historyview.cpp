/*
 * Prepares what the restore window's tree shows for a chosen view. view_contents picks the tree
 * and records, by path and by node, which backup an item is restored from and its sort key;
 * view_note_column then turns the by-node entries into the texts and sort values of the extra
 * column. The two must be given the same view, because a key is a kind of change in one view and a
 * time in the other.
 */
#include "historyview.h"

#include "foundation/translator.h"
#include "restore/historyviews.h"

#include <algorithm>

namespace {
QString tr_restore(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("RestoreDialog"), text, placeholders);
}
} // namespace

ViewContents view_contents(HistoryView view, const SharedSnapshotIndex& index, const FileHistory* history,
                           const QString& snapshot_id, const QString& snapshot_time)
{
    ViewContents contents;
    // The note column owns what it reads: the tree's items may outlive the window's members.
    auto entries = std::make_shared<QHash<QString, ViewEntry>>();
    contents.shown = index;
    if (view == HistoryView::Changes) {
        // A missing history becomes a failed result, so it ends in the same branch as a history
        // that cannot answer for this backup.
        const Result<std::vector<PathChange>> changes =
            history ? history->changes(snapshot_id) : Result<std::vector<PathChange>>::fail({});
        const std::optional<SnapshotMoment> before =
            history ? history->measured_from(snapshot_id) : std::nullopt;
        if (changes) {
            contents.shown = index_of_changes(*changes);
            for (const PathChange& change : *changes) {
                // A removed item is no longer in this backup, so its entry points to the backup
                // the changes were measured from. If that one is not known, the entry keeps this
                // backup's id and time.
                const bool removed = change.kind == PathChange::Kind::Removed && before;
                entries->insert(QString::fromUtf8(change.path),
                                {removed ? before->id : snapshot_id,
                                 removed ? before->time_text : snapshot_time, qint64(change.kind) + 1});
            }
        } else {
            // An empty tree replaces the backup's own index, which would otherwise show all its
            // files as if they were changes.
            contents.shown = index_of_changes({});
            contents.unknown = tr_restore(
                QStringLiteral("What this backup changed is not known yet: it is worked out in the "
                               "background after each backup."));
        }
    } else if (view == HistoryView::Deleted) {
        const Result<std::vector<DeletedPath>> deleted =
            history ? history->deleted() : Result<std::vector<DeletedPath>>::fail({});
        if (deleted) {
            contents.shown = index_of_deleted(*deleted);
            for (const DeletedPath& path : *deleted)
                entries->insert(QString::fromUtf8(path.path),
                                {path.last_held.id, path.last_held.time_text, path.last_held.time});
        } else {
            contents.shown = index_of_deleted({});
            contents.unknown = tr_restore(QStringLiteral("The deleted files are not known yet."));
        }
    }
    auto by_node =
        std::make_shared<std::vector<ViewEntry>>(size_t(contents.shown ? contents.shown->size() : 0));
    // Without entries the nodes keep empty ones, and a null index is not dereferenced. A folder
    // that has no entry of its own gets an empty id and key 0.
    if (!entries->isEmpty()) {
        for (int node = 1; node < contents.shown->size(); ++node)
            (*by_node)[size_t(node)] = entries->value(contents.shown->path(node));
        // Breadth-first numbers: every child after its parent.
        if (view == HistoryView::Deleted)
            for (int node = contents.shown->size() - 1; node > 0; --node) {
                // Walking the numbers backwards completes a node's key before it is passed to its
                // parent. A folder with key 0 above items with keys 100 and 300 ends at 300 and
                // hands that on towards the root. Only the key moves up: the folder's snapshot id
                // stays empty.
                qint64& above = (*by_node)[size_t(contents.shown->parent(node))].key;
                above = std::max(above, (*by_node)[size_t(node)].key);
            }
    }
    contents.entries = entries;
    contents.by_node = by_node;
    return contents;
}

std::optional<QLazyTreeWidget::NoteColumn> view_note_column(HistoryView view, const ViewContents& contents)
{
    const std::shared_ptr<const std::vector<ViewEntry>> by_node = contents.by_node;
    // Holds the shared vector by value, so the column's functions stay valid after `contents` is
    // gone. A node out of range reads as an empty entry.
    const auto entry_of = [by_node](int node) {
        return by_node && node >= 0 && size_t(node) < by_node->size() ? (*by_node)[size_t(node)]
                                                                      : ViewEntry();
    };
    if (view == HistoryView::Changes) {
        // The order must match the values of PathChange::Kind, as the key is the kind plus one:
        // key 1 reads index 0, "New". Key 0, a folder that only leads to changes, reads index -1,
        // for which value() gives an empty text.
        const QStringList kinds{tr_restore(QStringLiteral("New")), tr_restore(QStringLiteral("Removed")),
                                tr_restore(QStringLiteral("Changed"))};
        return QLazyTreeWidget::NoteColumn{
            tr_restore(QStringLiteral("Change")),
            [entry_of, kinds](int node) { return kinds.value(int(entry_of(node).key) - 1); },
            [entry_of](int node) { return entry_of(node).key; }};
    }
    if (view == HistoryView::Deleted)
        return QLazyTreeWidget::NoteColumn{tr_restore(QStringLiteral("Last backup")),
                                           [entry_of](int node) {
                                               const ViewEntry entry = entry_of(node);
                                               // A folder that only leads to deleted items has no
                                               // backup of its own, so its note stays blank
                                               // although it sorts by its newest item.
                                               return entry.snapshot_id.isEmpty()
                                                          ? QString()
                                                          : short_snapshot_time(entry.snapshot_time);
                                           },
                                           [entry_of](int node) { return entry_of(node).key; }};
    return std::nullopt;
}

QString view_search_hint(HistoryView view)
{
    switch (view) {
    case HistoryView::Deleted:
        return tr_restore(QStringLiteral("Search the deleted files, for example *.pdf"));
    case HistoryView::Changes:
        return tr_restore(QStringLiteral("Search this backup's changes, for example *.pdf"));
    case HistoryView::AllFiles:
        break;
    }
    return tr_restore(QStringLiteral("Search this backup, for example *.pdf"));
}
