#pragma once

#include "snapshots/snapshotindex.h"

#include <QByteArray>

#include <cstdint>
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

// The changes from `older` to `newer`, sorted by path bytes, in one pass over both trees (their
// folders list their children in the same order). An added folder brings every node under it, each
// with its size and time, since a later question about one of them has no index to ask; a removed
// folder is listed alone, and what lay under it went with it. A node whose kind changed (a folder
// replaced by a file) is removed and added. A damaged index gives wrong changes, never a crash.
std::vector<PathChange> diff_indexes(const SnapshotIndex& older, const SnapshotIndex& newer);
// Everything in `index` as added: the changes of a computer's first snapshot.
std::vector<PathChange> all_added(const SnapshotIndex& index);
