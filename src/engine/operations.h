#pragma once

#include "account/computer.h"
#include "engine/engineprocess.h"

#include <QStringList>

#include <memory>
#include <optional>

// The engine operations the rest of the client calls. Each reads the [general] settings at the
// moment of the call and runs on the caller's (worker) thread; `stop` ends a waited-for child.

FinishedProcess init_repo(const Computer& computer, const StopRequested& stop = {});
// The running backup; nothing when the engine could not be started (`error` says why).
// `upload_limit_kibs`: the limit of this run when it is not the single setting's (0: none).
std::unique_ptr<EngineChild> run_backup(const Computer& computer, const QString& error_log_path,
                                        QString* error, bool read_all_files = false,
                                        std::optional<qint64> upload_limit_kibs = std::nullopt);
FinishedProcess list_snapshots(const Computer& computer, const StopRequested& stop = {});
FinishedProcess add_tag(const Computer& computer, const QString& tag, const QString& snapshot_id,
                        const StopRequested& stop = {});
FinishedProcess list_files_in_snapshot(const Computer& computer, const QString& snapshot_id);
// One restore, decided before its first run: the engine with its environment, and the paths (each
// with everything below it; none: the whole snapshot) split into as many runs as the platform's
// command-line limit needs. Each run's command is built only when it is due.
struct RestorePlan
{
    EngineCommand engine; // program and environment, without arguments
    EngineSettings settings;
    Os os = Os::Other;
    QString snapshot_id;
    QString target;
    QStringList paths;
    QList<qsizetype> run_sizes;

    int runs() const { return int(run_sizes.size()); }
    EngineCommand run(int index) const;
};
RestorePlan plan_restore(const Computer& computer, const QString& snapshot_id, const QString& target,
                         const QStringList& paths);
// One run of a restore, started; nothing when the engine could not be started (`error` says why).
std::unique_ptr<EngineChild> run_restore(const EngineCommand& command, const QString& error_log_path,
                                         QString* error);
// One file of a snapshot on the child's standard output, started; nothing when the engine could not
// be started (`error` says why).
std::unique_ptr<EngineChild> run_dump(const Computer& computer, const QString& snapshot_id,
                                      const QString& path, const QString& error_log_path, QString* error,
                                      bool low_priority = false);
// The repository's structure and part `part` of `parts` of its stored data, read at the lowest
// priority.
FinishedProcess run_check(const Computer& computer, int part, int parts, const StopRequested& stop = {});
// The index made again from the packs the storage holds.
FinishedProcess run_rebuild_index(const Computer& computer, const StopRequested& stop = {});
FinishedProcess run_prune(const Computer& computer, const StopRequested& stop = {});
FinishedProcess run_forget_snapshots_policy(const Computer& computer, const StopRequested& stop = {});
FinishedProcess run_cache_cleanup(const Computer& computer, const StopRequested& stop = {});
FinishedProcess unlock_repo(const Computer& computer, const StopRequested& stop = {});
