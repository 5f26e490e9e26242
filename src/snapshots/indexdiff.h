#pragma once

#include "snapshots/snapshotindex.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

// What changed between two snapshots of one computer. A file is modified when its size or its
// modification time differs, which is the engine's own test; a folder counts only when it was added
// or removed.
struct PathChange
{
    enum class Kind : uint8_t
    {
        Added,
        Removed,
        Modified,
    };
    Kind kind = Kind::Added;
    bool folder = false;
    // The path's bytes as the engine lists them, from "/" (a name need not be valid UTF-8).
    QByteArray path;
    // The node before (removed, modified) and after (added, modified) the change.
    uint64_t old_size = 0;
    int64_t old_modified = SnapshotIndex::NO_TIME;
    uint64_t new_size = 0;
    int64_t new_modified = SnapshotIndex::NO_TIME;

    bool operator==(const PathChange&) const = default;
};

// A path's bytes as a string_view.
inline std::string_view path_view(const QByteArray& bytes)
{
    return {bytes.constData(), size_t(bytes.size())};
}

// The order of change lists: the bytes of the path, with "/" before every other byte, so that a
// folder's whole contents follow it at once and the children of a folder come by the bytes of their
// names. Negative, zero or positive, as std::string_view::compare.
int compare_paths(std::string_view a, std::string_view b);
// The order of records: by path, and for one path the removal before the addition.
bool change_before(const PathChange& a, const PathChange& b);

// The changes from `older` to `newer`, in record order, in one pass over both trees (their folders
// list their children in the same order). An added or removed folder brings every node under it,
// each with its size and time, so that every change list tells each path's whole story and can be
// replayed in either direction. A node whose kind changed (a folder replaced by a file) is removed
// and added. A damaged index gives wrong changes, never a crash.
std::vector<PathChange> diff_indexes(const SnapshotIndex& older, const SnapshotIndex& newer);
// Every node of `index` but its root, with its path, in record order.
void walk_in_record_order(const SnapshotIndex& index,
                          const std::function<void(int node, const QByteArray& path)>& each);
// Everything in `index` as added, in record order: the changes of a computer's first snapshot.
std::vector<PathChange> all_added(const SnapshotIndex& index);

// The same between two whole listings, each given as its nodes added (as all_added gives them).
std::vector<PathChange> diff_listings(const std::vector<PathChange>& older,
                                      const std::vector<PathChange>& newer);
// The changes from A to C, of the changes from A to B and those from B to C: what a snapshot's change
// list becomes when the one before it is forgotten. Both in record order; so is the result.
std::vector<PathChange> compose_changes(const std::vector<PathChange>& first,
                                        const std::vector<PathChange>& second);

// How many of each kind: files and folders apart.
struct ChangeCounts
{
    uint64_t added_files = 0;
    uint64_t added_folders = 0;
    uint64_t modified = 0;
    uint64_t removed_files = 0;
    uint64_t removed_folders = 0;

    bool operator==(const ChangeCounts&) const = default;
};
ChangeCounts count_changes(const std::vector<PathChange>& changes);
