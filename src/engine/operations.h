#pragma once

#include "account/computer.h"
#include "engine/engineprocess.h"

#include <QStringList>

#include <memory>

// The engine operations the rest of the client calls. Each reads the [general] settings at the
// moment of the call and runs on the caller's (worker) thread; `stop` ends a waited-for child.

FinishedProcess init_repo(const Computer& computer, const StopRequested& stop = {});
// The running backup; nothing when the engine could not be started (`error` says why).
std::unique_ptr<EngineChild> run_backup(const Computer& computer, const QString& error_log_path,
                                        QString* error);
FinishedProcess list_snapshots(const Computer& computer, const StopRequested& stop = {});
FinishedProcess add_tag(const Computer& computer, const QString& tag, const QString& snapshot_id,
                        const StopRequested& stop = {});
FinishedProcess list_files_in_snapshot(const Computer& computer, const QString& snapshot_id);
// The engine runs that restore `paths` of a snapshot into `target`, each path with everything below
// it (none: the whole snapshot). Several runs when one command line could not hold every path.
QList<EngineCommand> restore_commands(const Computer& computer, const QString& snapshot_id,
                                      const QString& target, const QStringList& paths);
// One of those runs, started; nothing when the engine could not be started (`error` says why).
std::unique_ptr<EngineChild> run_restore(const EngineCommand& command, const QString& error_log_path,
                                         QString* error);
FinishedProcess run_prune(const Computer& computer, const StopRequested& stop = {});
FinishedProcess run_forget_snapshots_policy(const Computer& computer, const StopRequested& stop = {});
FinishedProcess run_cache_cleanup(const Computer& computer, const StopRequested& stop = {});
FinishedProcess unlock_repo(const Computer& computer, const StopRequested& stop = {});
