#pragma once

#include "snapshots/snapshotindex.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// How far a restore has come, as the engine's own status lines say: the bytes and the files it has
// written of what the chosen items hold.

// What the chosen items hold, from the snapshot's index: their files and bytes, and the folders the
// engine makes for them (the chosen folders, those below them and those above each chosen path),
// which it counts among its restored files. `filter_paths` as the engine is given them (none: the
// whole snapshot).
struct ChosenSize
{
    qint64 files = 0;
    qint64 bytes = 0;
    qint64 folders = 0;
};
ChosenSize chosen_size(const SnapshotIndex& index, const QStringList& filter_paths);

// One status or summary line of the engine's restore; nothing for other lines.
struct EngineRestoreStatus
{
    qint64 files_restored = 0; // files and folders
    qint64 total_bytes = 0;
    qint64 bytes_restored = 0;
    double percent = 0; // 0 to 100
    bool summary = false;
};
std::optional<EngineRestoreStatus> engine_restore_status(const QJsonObject& message);

struct RestoreStatus
{
    double percent = 0; // 0 to 100
    qint64 files = 0;
    qint64 total_files = 0; // 0: not known
    qint64 bytes = 0;
    qint64 total_bytes = 0; // 0: not known
    std::optional<qint64> seconds_left;
    // The storage is locked by another run, and the restore waits for it.
    bool waiting_for_lock = false;
};

// The restore's share done, over its engine runs (one per snapshot it takes files from). It never
// goes backwards and reaches 100 only once the arrival check has passed. The files done are the
// engine's count less the folders it makes, so never more than it wrote. The time left comes once
// a few seconds of writing give a rate.
class RestoreMeter
{
public:
    explicit RestoreMeter(ChosenSize total = {}) : m_total(total) {}

    // Run `run` (from 0) of `runs` starts.
    void start_run(int run, int runs);
    // The engine's status `elapsed_ms` after the restore's start.
    void engine_status(const EngineRestoreStatus& status, qint64 elapsed_ms);
    void waiting_for_lock(bool waiting);
    // The arrival check has passed.
    void checked();
    RestoreStatus status() const { return m_status; }

private:
    ChosenSize m_total;
    RestoreStatus m_status;
    int m_run = 0;
    int m_runs = 1;
    qint64 m_bytes_before = 0; // written by the runs before this one
    qint64 m_files_before = 0;
    qint64 m_run_bytes = 0;
    qint64 m_run_files = 0;
    std::optional<qint64> m_first_bytes_ms;
    qint64 m_first_bytes = 0;
};

// The share of a restore as the notice shows it: "45.67".
QString restore_percent_text(double percent);
