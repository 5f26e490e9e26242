/*
 * Compares snapshot trees and change lists, and joins consecutive change lists into one. Two
 * indexes are walked together folder by folder, and the records found are sorted at the end; a
 * single index is walked straight in record order. Functions that take change lists step through
 * both by path and reduce a path's records to its state before and after, from which
 * append_transition builds the new records. That merge relies on both inputs being in the order of
 * change_before, and its output then needs no sort. The functions share no state beyond their
 * arguments and results.
 */
#include "indexdiff.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace {

// The root is the one path that already ends in "/", so it is not copied: "/" and "etc" give
// "/etc", while "/etc" and "fstab" give "/etc/fstab".
QByteArray child_path(const QByteArray& parent, std::string_view name)
{
    QByteArray path;
    path.reserve(parent.size() + qsizetype(name.size()) + 1);
    if (parent != "/")
        path.append(parent);
    path.append('/');
    path.append(name.data(), qsizetype(name.size()));
    return path;
}

// The order in which a folder lists its children: folders first, then by the bytes of the name.
int compare_children(const SnapshotIndex& a, int a_node, const SnapshotIndex& b, int b_node)
{
    const bool a_folder = a.is_folder(a_node);
    const bool b_folder = b.is_folder(b_node);
    if (a_folder != b_folder)
        return a_folder ? -1 : 1;
    // Zero means the same kind as well as the same name, so a folder and a file of one name never
    // compare equal.
    return a.name_utf8(a_node).compare(b.name_utf8(b_node));
}

// Fills only the side on which the node exists: the new fields for an addition, the old ones
// otherwise. The other side keeps its defaults, so a modification, which needs both sides, cannot
// be built here.
PathChange change_of(PathChange::Kind kind, const SnapshotIndex& index, int node, QByteArray path)
{
    PathChange change;
    change.kind = kind;
    change.folder = index.is_folder(node);
    change.path = std::move(path);
    if (kind == PathChange::Kind::Added) {
        change.new_size = index.file_size(node);
        change.new_modified = index.modified(node);
    } else {
        change.old_size = index.file_size(node);
        change.old_modified = index.modified(node);
    }
    return change;
}

// The node and everything under it, added or removed.
void take_subtree(PathChange::Kind kind, const SnapshotIndex& index, int top, const QByteArray& top_path,
                  std::vector<PathChange>& out)
{
    std::vector<std::pair<int, QByteArray>> stack{{top, top_path}};
    while (!stack.empty()) {
        // The entry is moved out before pop_back destroys it, and the pushes below may move the
        // stack's storage, so no reference into the stack may be held here.
        auto [node, path] = std::move(stack.back());
        stack.pop_back();
        for (const int child : index.children(node))
            stack.emplace_back(child, child_path(path, index.name_utf8(child)));
        // The path is given away only after the children's paths were built from it. Records come
        // out in stack order, not record order; diff_indexes sorts them later.
        out.push_back(change_of(kind, index, node, std::move(path)));
    }
}

// One path's node on one side of a change: a folder, or a file with its size and time.
struct Node
{
    bool folder = false;
    uint64_t size = 0;
    int64_t modified = SnapshotIndex::NO_TIME;
};

// The records that take a path from `before` to `after`.
void append_transition(const QByteArray& path, const std::optional<Node>& before,
                       const std::optional<Node>& after, std::vector<PathChange>& out)
{
    if (!before && !after)
        return;
    // Same kind on both sides: a folder leaves no record whatever its size or time, and a file
    // leaves one only if either differs. A file of size 10 that grows to 12 becomes one Modified
    // record with 10 as old and 12 as new.
    if (before && after && before->folder == after->folder) {
        if (before->folder || (before->size == after->size && before->modified == after->modified))
            return;
        out.push_back({PathChange::Kind::Modified, false, path, before->size, before->modified, after->size,
                       after->modified});
        return;
    }
    // Here one side is absent or the kinds differ. For a folder replaced by a file both records
    // are written, the removal first, as change_before orders them.
    if (before)
        out.push_back({PathChange::Kind::Removed, before->folder, path, before->size, before->modified, 0,
                       SnapshotIndex::NO_TIME});
    if (after)
        out.push_back({PathChange::Kind::Added, after->folder, path, 0, SnapshotIndex::NO_TIME, after->size,
                       after->modified});
}

// The records of one path in a list in record order: [begin, end).
struct PathRecords
{
    size_t begin = 0;
    size_t end = 0;
};

// Needs `begin` to be inside the list. The run holds at least that record, so a caller that goes
// on from `end` always advances.
PathRecords records_at(const std::vector<PathChange>& list, size_t begin)
{
    size_t end = begin + 1;
    while (end < list.size() && list[end].path == list[begin].path)
        ++end;
    return {begin, end};
}

// What a path was before the records (nothing when they add it to nothing), and after them.
std::optional<Node> before_of(const std::vector<PathChange>& list, PathRecords records)
{
    // Any record but an addition carries the old state. For a file replaced by a folder, the
    // Removed record gives the file here, and after_of takes the folder from the Added one.
    for (size_t i = records.begin; i < records.end; ++i) {
        const PathChange& change = list[i];
        if (change.kind != PathChange::Kind::Added)
            return Node{change.folder, change.old_size, change.old_modified};
    }
    return std::nullopt;
}

// A lone removal gives nothing, since the path no longer exists afterwards.
std::optional<Node> after_of(const std::vector<PathChange>& list, PathRecords records)
{
    for (size_t i = records.begin; i < records.end; ++i) {
        const PathChange& change = list[i];
        if (change.kind != PathChange::Kind::Removed)
            return Node{change.folder, change.new_size, change.new_modified};
    }
    return std::nullopt;
}

// Walks two lists in record order path by path: `each(path, a's records or nothing, b's or nothing)`.
template <typename Each>
void merge_by_path(const std::vector<PathChange>& a, const std::vector<PathChange>& b, Each each)
{
    // The smaller path is handed out alone and only its list advances; equal paths are handed out
    // together. Were a list out of order, one path could be visited twice, once for each side,
    // instead of being paired.
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() || j < b.size()) {
        // A list that has run out counts as greater, so the rest of the other is still visited and
        // no element past the end is read.
        const int order = i == a.size()   ? 1
                          : j == b.size() ? -1
                                          : compare_paths(path_view(a[i].path), path_view(b[j].path));
        if (order < 0) {
            const PathRecords records = records_at(a, i);
            each(a[i].path, records, std::optional<PathRecords>());
            i = records.end;
        } else if (order > 0) {
            const PathRecords records = records_at(b, j);
            each(b[j].path, std::optional<PathRecords>(), records);
            j = records.end;
        } else {
            const PathRecords in_a = records_at(a, i);
            const PathRecords in_b = records_at(b, j);
            each(a[i].path, std::optional(in_a), std::optional(in_b));
            i = in_a.end;
            j = in_b.end;
        }
    }
}

} // namespace

int compare_paths(std::string_view a, std::string_view b)
{
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        if (a[i] == b[i])
            continue;
        // Every other byte after "/", a zero byte too: no two paths are ever the same in this order.
        const unsigned x = a[i] == '/' ? 0u : unsigned(uint8_t(a[i])) + 1;
        const unsigned y = b[i] == '/' ? 0u : unsigned(uint8_t(b[i])) + 1;
        return x < y ? -1 : 1;
    }
    // When one path is the start of the other, the shorter comes first, so "/a" precedes "/a/b".
    // As "/" ranks lowest, "/a/b" in turn precedes "/a b", though a space is the smaller byte.
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool change_before(const PathChange& a, const PathChange& b)
{
    const int order = compare_paths(path_view(a.path), path_view(b.path));
    if (order != 0)
        return order < 0;
    // Removed, then modified, then added.
    const auto rank = [](PathChange::Kind kind) {
        // The enum's own values put Added first, so they cannot serve as the rank.
        return kind == PathChange::Kind::Removed ? 0 : kind == PathChange::Kind::Modified ? 1 : 2;
    };
    return rank(a.kind) < rank(b.kind);
}

std::vector<PathChange> diff_indexes(const SnapshotIndex& older, const SnapshotIndex& newer)
{
    std::vector<PathChange> changes;
    struct Pair
    {
        int old_folder;
        int new_folder;
        QByteArray path;
    };
    // Holds pairs of folders that exist at the same path in both trees. The roots are paired
    // without being compared and never get a record.
    std::vector<Pair> stack{{SnapshotIndex::ROOT, SnapshotIndex::ROOT, QByteArrayLiteral("/")}};
    while (!stack.empty()) {
        const Pair pair = std::move(stack.back());
        stack.pop_back();
        const NodeRange old_children = older.children(pair.old_folder);
        const NodeRange new_children = newer.children(pair.new_folder);
        int o = old_children.first;
        int n = new_children.first;
        while (o < old_children.end_node || n < new_children.end_node) {
            const int order = o == old_children.end_node   ? 1
                              : n == new_children.end_node ? -1
                                                           : compare_children(older, o, newer, n);
            // Both child lists are in compare_children order, so a smaller older child can have no
            // match further on in the newer list. A folder that became a file lands here as
            // removed, and the file is met later as added.
            if (order < 0) {
                take_subtree(PathChange::Kind::Removed, older, o, child_path(pair.path, older.name_utf8(o)),
                             changes);
                ++o;
            } else if (order > 0) {
                take_subtree(PathChange::Kind::Added, newer, n, child_path(pair.path, newer.name_utf8(n)),
                             changes);
                ++n;
            } else {
                // An order of zero implies the same kind, so asking the older side is enough. The
                // folder pair is always pushed, as a change deeper down need not show in the
                // folder itself.
                if (older.is_folder(o)) {
                    stack.push_back({o, n, child_path(pair.path, newer.name_utf8(n))});
                } else if (older.file_size(o) != newer.file_size(n) ||
                           older.modified(o) != newer.modified(n)) {
                    PathChange change;
                    change.kind = PathChange::Kind::Modified;
                    change.path = child_path(pair.path, newer.name_utf8(n));
                    change.old_size = older.file_size(o);
                    change.old_modified = older.modified(o);
                    change.new_size = newer.file_size(n);
                    change.new_modified = newer.modified(n);
                    changes.push_back(std::move(change));
                }
                ++o;
                ++n;
            }
        }
    }
    // The walk lists folders before files and takes folder pairs from the end of the stack, so the
    // records are not yet in the order that merging lists depends on.
    std::sort(changes.begin(), changes.end(), change_before);
    return changes;
}

void walk_in_record_order(const SnapshotIndex& index,
                          const std::function<void(int node, const QByteArray& path)>& each)
{
    // Depth first, each folder's children by the bytes of their names, which is record order: a
    // folder lists its subfolders and its files apart, each run in name order, so the two runs are
    // merged on the way.
    std::vector<std::pair<int, QByteArray>> stack{{SnapshotIndex::ROOT, QByteArrayLiteral("/")}};
    std::vector<int> ordered;
    while (!stack.empty()) {
        auto [node, path] = std::move(stack.back());
        stack.pop_back();
        // The root gets no call, but its children are still visited below.
        if (node != SnapshotIndex::ROOT)
            each(node, path);
        const NodeRange children = index.children(node);
        if (children.first == children.end_node)
            continue;
        // Finds where the files begin, relying on folders being listed first; `files` is then both
        // the end of the folder run and the start of the file run.
        int files = children.first;
        while (files < children.end_node && index.is_folder(files))
            ++files;
        ordered.clear();
        for (int folder = children.first, file = files; folder < files || file < children.end_node;) {
            if (file == children.end_node ||
                (folder < files && index.name_utf8(folder) < index.name_utf8(file)))
                ordered.push_back(folder++);
            else
                ordered.push_back(file++);
        }
        // Pushed backwards because the stack returns the last entry first. With folders b and d
        // and files a and c, `ordered` is a, b, c, d, and a is popped first; the contents of b are
        // then finished before c.
        for (auto child = ordered.rbegin(); child != ordered.rend(); ++child)
            stack.emplace_back(*child, child_path(path, index.name_utf8(*child)));
    }
}

std::vector<PathChange> all_added(const SnapshotIndex& index)
{
    std::vector<PathChange> changes;
    // One less for the root, which the walk leaves out; the floor of 0 keeps an empty index from
    // turning -1 into a huge unsigned size.
    changes.reserve(size_t(std::max(index.size() - 1, 0)));
    walk_in_record_order(index, [&](int node, const QByteArray& path) {
        changes.push_back(change_of(PathChange::Kind::Added, index, node, path));
    });
    return changes;
}

std::vector<PathChange> diff_listings(const std::vector<PathChange>& older,
                                      const std::vector<PathChange>& newer)
{
    std::vector<PathChange> changes;
    merge_by_path(
        older, newer,
        [&](const QByteArray& path, std::optional<PathRecords> in_old, std::optional<PathRecords> in_new) {
            // Both sides use after_of because a listing keeps its nodes in the new fields of Added
            // records. A path only in `older` thus becomes a removal with its size and time as the
            // old values.
            append_transition(path, in_old ? after_of(older, *in_old) : std::nullopt,
                              in_new ? after_of(newer, *in_new) : std::nullopt, changes);
        });
    return changes;
}

std::vector<PathChange> compose_changes(const std::vector<PathChange>& first,
                                        const std::vector<PathChange>& second)
{
    std::vector<PathChange> changes;
    // An upper bound: a path in one list keeps its records, and a path in both yields at most two
    // from at least two.
    changes.reserve(first.size() + second.size());
    merge_by_path(first, second,
                  [&](const QByteArray& path, std::optional<PathRecords> in_first,
                      std::optional<PathRecords> in_second) {
                      // A path in only one list was left alone by the other step, so its records
                      // hold for the whole span unchanged.
                      if (!in_second) {
                          changes.insert(changes.end(), first.begin() + qsizetype(in_first->begin),
                                         first.begin() + qsizetype(in_first->end));
                      } else if (!in_first) {
                          changes.insert(changes.end(), second.begin() + qsizetype(in_second->begin),
                                         second.begin() + qsizetype(in_second->end));
                      } else {
                          // The state in between is dropped. A file added in `first` and removed
                          // in `second` has nothing on either side and leaves no record; one
                          // changed from size 10 to 12 and then to 15 becomes a single change from
                          // 10 to 15.
                          append_transition(path, before_of(first, *in_first), after_of(second, *in_second),
                                            changes);
                      }
                  });
    return changes;
}

ChangeCounts count_changes(const std::vector<PathChange>& changes)
{
    ChangeCounts counts;
    for (const PathChange& change : changes) {
        switch (change.kind) {
        case PathChange::Kind::Added:
            // The conditional yields the counter itself, not a copy, so the increment reaches
            // `counts`. A folder replaced by a file counts as one removed folder and one added
            // file.
            ++(change.folder ? counts.added_folders : counts.added_files);
            break;
        case PathChange::Kind::Removed:
            ++(change.folder ? counts.removed_folders : counts.removed_files);
            break;
        case PathChange::Kind::Modified:
            ++counts.modified;
            break;
        }
    }
    return counts;
}
