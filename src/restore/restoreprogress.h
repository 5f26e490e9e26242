#pragma once

#include "snapshots/snapshotindex.h"

#include <QString>
#include <QStringList>

#include <optional>

// How far a restore has come, measured by what has arrived of what the chosen items hold: the engine
// says nothing while it restores, so the arrived bytes are counted from its staging folder.

// What the chosen items hold: their files and bytes, from the snapshot's index. `filter_paths` as the
// engine is given them (none: the whole snapshot).
struct ChosenSize
{
    qint64 files = 0;
    qint64 bytes = 0;
};
ChosenSize chosen_size(const SnapshotIndex& index, const QStringList& filter_paths);

// What has arrived under `folder` so far (links and folders count nothing; links are not followed).
ChosenSize arrived_size(const QString& folder);

struct RestoreStatus
{
    double percent = 0; // 0 to 100
    qint64 files = 0;
    qint64 total_files = 0;
    std::optional<qint64> seconds_left;
};

// The restore's share done. It never goes backwards and reaches 100 only once the arrival check has
// passed. The time left is given as the backup's is: once a minute has passed since the first bytes
// arrived, from the rate since then.
class RestoreMeter
{
public:
    explicit RestoreMeter(ChosenSize total = {}) : m_total(total) {}

    // What has arrived `elapsed_ms` after the start.
    void arrived(ChosenSize arrived, qint64 elapsed_ms);
    // The engine's own share of run `run` (from 0) of `runs`, where it reports one.
    void engine_share(int run, int runs, double percent);
    // The arrival check has passed.
    void checked();
    RestoreStatus status() const;

private:
    ChosenSize m_total;
    RestoreStatus m_status;
    std::optional<qint64> m_first_bytes_ms;
    qint64 m_first_bytes = 0;
};

// The share of a restore as the notice shows it: "45.67".
QString restore_percent_text(double percent);
