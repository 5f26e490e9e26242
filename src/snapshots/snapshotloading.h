#pragma once

#include "account/computer.h"
#include "snapshots/snapshotindex.h"

#include <functional>

// Opens the snapshot's index when a sound one is on disk, and makes it the most recently used. A
// damaged, old or foreign one is deleted (the log says why) and nothing is returned.
SharedSnapshotIndex open_saved_index(const QString& snapshot_id);

struct SnapshotListing
{
    SharedSnapshotIndex index; // empty when the listing failed or was abandoned
    bool abandoned = false;
    QString error;
};
// Lists the snapshot through the engine, streaming the listing into a map, and keeps it as the
// snapshot's index on disk (the indexes then stay within their budget). When the index cannot be
// written, the listing is still returned, from memory. `in_background` runs the engine at the lowest
// priority and without a repository lock, so that it never holds up a backup.
SnapshotListing list_snapshot(const Computer& computer, const QString& snapshot_id,
                              const std::function<bool()>& abandoned, bool in_background = false);
