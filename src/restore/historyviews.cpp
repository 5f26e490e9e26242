/*
 * Prepares the file history for display and restore without touching any window. Changes and
 * deleted paths are reduced to TreeEntry records, put into a ChildrenMap and turned into a
 * snapshot index that a tree can show. sources_of_ticked goes the other way, from the ticked items
 * of such a tree to the paths to take from each snapshot. The remaining functions format counts,
 * times, versions and gaps as short texts.
 */
#include "historyviews.h"

#include "foundation/translator.h"
#include "snapshots/childrenmap.h"

#include <QDate>
#include <QHash>
#include <QLocale>
#include <QTime>

#include <algorithm>

namespace {
QString tr_history(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("RestoreDialog"), text, placeholders);
}

// Borrows the path from the caller's vector, which must stay unchanged until the index is built.
struct TreeEntry
{
    const QByteArray* path;
    bool folder;
    uint64_t size;
    int64_t modified;
};

SharedSnapshotIndex index_of_entries(const std::vector<TreeEntry>& entries)
{
    // Room for twice the entries, as add_path also creates the folders above them; this is only a
    // size hint.
    ChildrenMap map(std::max<size_t>(entries.size() * 2, 64));
    for (const TreeEntry& entry : entries) {
        const int node = map.add_path(path_view(*entry.path));
        map.set_details(node, entry.size, entry.modified, entry.folder);
    }
    map.finish();
    return index_of_map(map);
}

QString count_text(uint64_t count)
{
    return QLocale().toString(qulonglong(count));
}
} // namespace

SharedSnapshotIndex index_of_changes(const std::vector<PathChange>& changes)
{
    std::vector<TreeEntry> entries;
    entries.reserve(changes.size());
    for (const PathChange& change : changes) {
        // A path removed and added again (a folder that became a file) shows as it is now.
        if (change.kind == PathChange::Kind::Removed && !entries.empty() &&
            *entries.back().path == change.path)
            continue;
        // A removed item has no new values to show, so its old size and time are used.
        if (change.kind == PathChange::Kind::Removed)
            entries.push_back({&change.path, change.folder, change.old_size, change.old_modified});
        else
            entries.push_back({&change.path, change.folder, change.new_size, change.new_modified});
    }
    return index_of_entries(entries);
}

SharedSnapshotIndex index_of_deleted(const std::vector<DeletedPath>& deleted)
{
    std::vector<TreeEntry> entries;
    entries.reserve(deleted.size());
    for (const DeletedPath& path : deleted)
        entries.push_back({&path.path, path.node.folder, path.node.size, path.node.modified});
    return index_of_entries(entries);
}

// Walks each ticked subtree with its own stack and collects paths by snapshot. If "/a" and "/a/b"
// come from s2 and "/a/c" from s1, ticking "/a" gives s2 the path "/a" and s1 the path "/a/c".
QList<RestoreSource> sources_of_ticked(const SnapshotIndex& tree, const QStringList& ticked,
                                       const std::function<QString(const QString&)>& source_of,
                                       const std::function<qint64(const QString&)>& time_of)
{
    QHash<QString, QStringList> paths_of;
    QStringList order;
    // Down from each ticked item, each change taken unless an item above it comes from its snapshot.
    struct Pending
    {
        int node;
        QString taken_from;
    };
    // Nothing ticked stands for everything shown, as it does for a whole backup.
    const QStringList tops = ticked.isEmpty() ? QStringList{QString()} : ticked;
    for (const QString& top : tops) {
        const int top_node = top.isEmpty() ? SnapshotIndex::ROOT : tree.find(path_view(top.toUtf8()));
        // A ticked path that the tree does not hold is skipped.
        if (top_node < 0)
            continue;
        std::vector<Pending> pending{{top_node, {}}};
        while (!pending.empty()) {
            const Pending at = pending.back();
            pending.pop_back();
            const QString path = tree.path(at.node);
            const QString source = at.node == SnapshotIndex::ROOT ? QString() : source_of(path);
            QString taken_from = at.taken_from;
            // An item from the same snapshot as the one above it is already covered. One from
            // another snapshot is listed itself and becomes the reference for everything below it.
            if (!source.isEmpty() && source != taken_from) {
                if (!paths_of.contains(source))
                    order.append(source);
                paths_of[source].append(path);
                taken_from = source;
            }
            const NodeRange children = tree.children(at.node);
            // Pushed from last to first, so that the stack hands the children out in tree order.
            for (int child = children.end_node - 1; child >= children.first; --child)
                pending.push_back({child, taken_from});
        }
    }
    // Snapshots with equal times keep the order in which the walk met them.
    std::stable_sort(order.begin(), order.end(),
                     [&](const QString& a, const QString& b) { return time_of(a) < time_of(b); });
    QList<RestoreSource> sources;
    for (const QString& snapshot : order) {
        QStringList paths = paths_of.value(snapshot);
        // Each ticked item starts a walk of its own, so an item ticked together with its folder
        // can be collected twice.
        paths.removeDuplicates();
        sources.append({snapshot, paths});
    }
    return sources;
}

QString change_counts_text(const ChangeCounts& counts)
{
    QStringList parts;
    if (counts.added_files > 0)
        parts.append(tr_history(QStringLiteral("+%{count} new"),
                                {{QStringLiteral("count"), count_text(counts.added_files)}}));
    if (counts.modified > 0)
        parts.append(tr_history(QStringLiteral("%{count} changed"),
                                {{QStringLiteral("count"), count_text(counts.modified)}}));
    if (counts.removed_files > 0)
        parts.append(tr_history(QStringLiteral("%{count} removed"),
                                {{QStringLiteral("count"), count_text(counts.removed_files)}}));
    return parts.join(QStringLiteral(", "));
}

QString short_snapshot_time(const QString& time)
{
    // Reads fixed positions: in "2024-12-15T10:37:00", characters 0 to 9 are the date and 11 to 15
    // the clock. If either does not parse, the first 16 characters are shown as they are.
    const QDate date = QDate::fromString(time.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime clock = QTime::fromString(time.mid(11, 5), QStringLiteral("HH:mm"));
    if (!date.isValid() || !clock.isValid())
        return time.left(16);
    // The C locale keeps the month names in English whatever the user's language.
    return QLocale::c().toString(date, QStringLiteral("d MMM ")) +
           QLocale::c().toString(clock, QStringLiteral("HH:mm"));
}

QString version_backups_text(const FileVersion& version)
{
    const std::vector<SnapshotMoment>& snapshots = version.snapshots;
    if (snapshots.empty())
        return {};
    QString text = short_snapshot_time(snapshots[0].time_text);
    if (snapshots.size() >= 2)
        text += QStringLiteral(", ") + short_snapshot_time(snapshots[1].time_text);
    // The count is of all backups, including the two named: 12 snapshots give "(12 backups)", and
    // exactly two give no count.
    if (snapshots.size() > 2)
        text +=
            QStringLiteral(" ... ") + tr_history(QStringLiteral("(%{count} backups)"),
                                                 {{QStringLiteral("count"), count_text(snapshots.size())}});
    return text;
}

QStringList history_gap_texts(const std::vector<HistoryGap>& gaps)
{
    QStringList texts;
    for (const HistoryGap& gap : gaps) {
        // A gap without an earlier end is where the known history begins; one without a later end
        // is still open. A gap with neither gives no line.
        if (!gap.after && gap.before)
            texts.append(tr_history(QStringLiteral("History known back to %{date}"),
                                    {{QStringLiteral("date"), short_snapshot_time(gap.before->time_text)}}));
        else if (gap.after && gap.before)
            texts.append(tr_history(QStringLiteral("History incomplete between %{from} and %{to}"),
                                    {{QStringLiteral("from"), short_snapshot_time(gap.after->time_text)},
                                     {QStringLiteral("to"), short_snapshot_time(gap.before->time_text)}}));
        else if (gap.after)
            texts.append(tr_history(QStringLiteral("History incomplete after %{date}"),
                                    {{QStringLiteral("date"), short_snapshot_time(gap.after->time_text)}}));
    }
    return texts;
}
