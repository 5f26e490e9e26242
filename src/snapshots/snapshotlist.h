#pragma once

#include "foundation/result.h"
#include "snapshots/indexdiff.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The last snapshot list of each computer, kept beside the indexes, so that the restore dialog can
// offer the snapshots whose index is on disk while neither the service nor the storage can be
// reached. Only what the dialog shows is kept: the id, time, paths, host, tags and the engine's summary
// of each.

QString snapshot_list_path(const QString& computer_id);
// The engine's listing as it is kept.
QJsonArray listing_to_keep(const QJsonArray& listing);
Status save_snapshot_list(const QString& computer_id, const QJsonArray& listing);
// The kept list's snapshots that still have an index on disk, in the kept order; empty when there is
// no sound list.
QJsonArray saved_snapshots_with_index(const QString& computer_id);

// What a snapshot changed as the engine's summary of its backup says (files new and changed; it
// counts no removed files), for a snapshot the file history has no change list of yet; nothing when
// the snapshot has no summary (one made by an engine older than 0.17).
std::optional<ChangeCounts> summary_change_counts(const QJsonObject& snapshot);
