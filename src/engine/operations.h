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
// One restore of one snapshot, decided before its run: the engine with its environment, and the
// paths (each with everything below it; none: the whole snapshot), which go into an include file.
struct RestorePlan
{
    EngineCommand engine; // program and environment, without arguments
    EngineSettings settings;
    Os os = Os::Other;
    QString snapshot_id;
    QString target;
    QStringList paths;

    // What the include file holds (includefile.h); empty for the whole snapshot.
    QByteArray include_file_text() const;
    // The run, with the include file written at `include_file` (ignored for the whole snapshot);
    // `wait_for_lock` as restore_arguments has it.
    EngineCommand command(const QString& include_file, bool wait_for_lock = false) const;
};
RestorePlan plan_restore(const Computer& computer, const QString& snapshot_id, const QString& target,
                         const QStringList& paths);
// The restore, started; nothing when the engine could not be started (`error` says why).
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
FinishedProcess run_repair_index(const Computer& computer, const StopRequested& stop = {});
// The ids of the packs the storage holds (on the output, one a line).
FinishedProcess list_packs(const Computer& computer, const StopRequested& stop = {});
// The files that hold the blobs `blob_ids`, in every snapshot (JSON on the output).
FinishedProcess find_blobs(const Computer& computer, const QStringList& blob_ids,
                           const StopRequested& stop = {});
// What can be read of the damaged packs `pack_ids` stored again, and the packs removed. The engine
// runs in `working_folder`, where it leaves a copy of each pack.
FinishedProcess run_repair_packs(const Computer& computer, const QStringList& pack_ids,
                                 const QString& working_folder, const StopRequested& stop = {});
FinishedProcess run_prune(const Computer& computer, const StopRequested& stop = {});
FinishedProcess run_forget_snapshots_policy(const Computer& computer, const StopRequested& stop = {});
FinishedProcess run_cache_cleanup(const Computer& computer, const StopRequested& stop = {});
FinishedProcess unlock_repo(const Computer& computer, const StopRequested& stop = {});
