#include "indexdiff.h"

#include <algorithm>
#include <string_view>

namespace {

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
    return a.name_utf8(a_node).compare(b.name_utf8(b_node));
}

PathChange added(const SnapshotIndex& index, int node, QByteArray path)
{
    PathChange change;
    change.kind = PathChange::Kind::Added;
    change.folder = index.is_folder(node);
    change.path = std::move(path);
    change.new_size = index.file_size(node);
    change.new_modified = index.modified(node);
    return change;
}

// The node and everything under it, as added.
void add_subtree(const SnapshotIndex& index, int top, const QByteArray& top_path,
                 std::vector<PathChange>& out)
{
    std::vector<std::pair<int, QByteArray>> stack{{top, top_path}};
    while (!stack.empty()) {
        auto [node, path] = std::move(stack.back());
        stack.pop_back();
        for (const int child : index.children(node))
            stack.emplace_back(child, child_path(path, index.name_utf8(child)));
        out.push_back(added(index, node, std::move(path)));
    }
}

bool by_path(const PathChange& a, const PathChange& b)
{
    return a.path < b.path;
}

} // namespace

std::vector<PathChange> diff_indexes(const SnapshotIndex& older, const SnapshotIndex& newer)
{
    std::vector<PathChange> changes;
    struct Pair
    {
        int old_folder;
        int new_folder;
        QByteArray path;
    };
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
            if (order < 0) {
                PathChange change;
                change.kind = PathChange::Kind::Removed;
                change.folder = older.is_folder(o);
                change.path = child_path(pair.path, older.name_utf8(o));
                change.old_size = older.file_size(o);
                change.old_modified = older.modified(o);
                changes.push_back(std::move(change));
                ++o;
            } else if (order > 0) {
                add_subtree(newer, n, child_path(pair.path, newer.name_utf8(n)), changes);
                ++n;
            } else {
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
    std::sort(changes.begin(), changes.end(), by_path);
    return changes;
}

std::vector<PathChange> all_added(const SnapshotIndex& index)
{
    std::vector<PathChange> changes;
    changes.reserve(size_t(index.size()));
    for (const int child : index.children(SnapshotIndex::ROOT))
        add_subtree(index, child, child_path(QByteArrayLiteral("/"), index.name_utf8(child)), changes);
    std::sort(changes.begin(), changes.end(), by_path);
    return changes;
}
