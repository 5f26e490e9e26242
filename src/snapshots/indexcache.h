#pragma once

#include "foundation/result.h"
#include "snapshots/snapshotindex.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// The snapshot indexes on disk: one file per snapshot in a folder of the engine's cache folder,
// named by the snapshot id. They are a cache: any of them may be deleted at any time.

QString INDEX_FOLDER_PATH();
constexpr qint64 DEFAULT_INDEX_BUDGET_MB = 500;

// A snapshot id as the engine gives it (hexadecimal digits), the only text that names an index file.
bool valid_snapshot_id(const QString& id);
QString index_path_of(const QString& snapshot_id);
// The budget of all indexes together, from `[general] restore_index_budget_mb`.
qint64 index_budget_bytes();

struct IndexFile
{
    QString path;
    qint64 size = 0;
    QDateTime last_opened;
};
// Which indexes to delete so that the rest fit `budget`: the least recently opened first, never
// `keep`.
QStringList plan_index_eviction(QList<IndexFile> files, qint64 budget, const QString& keep);
// The indexes of `computer_id`'s snapshots that are not among `existing`.
QStringList plan_stale_indexes(const QList<std::pair<QString, IndexIdentity>>& indexes,
                               const QString& computer_id, const QSet<QString>& existing);

// Writes an index in one step (a reader sees the whole file or none), readable by the owner only.
Status save_snapshot_index(const QString& snapshot_id, const QByteArray& bytes);
// Opening an index makes it the most recently used.
void mark_index_opened(const QString& path);
void delete_index(const QString& path, const QString& why);
// Deletes the least recently opened indexes until the rest fit the budget.
void evict_indexes(const QString& keep);
// Deletes the indexes of `computer_id`'s snapshots that are not among `existing`.
void remove_stale_indexes(const QString& computer_id, const QSet<QString>& existing);
