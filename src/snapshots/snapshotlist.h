#pragma once

#include "foundation/result.h"

#include <QJsonArray>
#include <QString>

// The last snapshot list of each computer, kept beside the indexes, so that the restore dialog can
// offer the snapshots whose index is on disk while neither the service nor the storage can be
// reached. Only what the dialog shows is kept: the id, time, paths, host and tags of each.

QString snapshot_list_path(const QString& computer_id);
// The engine's listing as it is kept.
QJsonArray listing_to_keep(const QJsonArray& listing);
Status save_snapshot_list(const QString& computer_id, const QJsonArray& listing);
// The kept list's snapshots that still have an index on disk, in the kept order; empty when there is
// no sound list.
QJsonArray saved_snapshots_with_index(const QString& computer_id);
