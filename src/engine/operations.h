#pragma once

#include "account/computer.h"
#include "engine/engineprocess.h"

#include <QStringList>

#include <memory>

// The engine operations the rest of the client calls. Each reads the [general] settings at the
// moment of the call and runs on the caller's (worker) thread.

FinishedProcess init_repo(const Computer& computer);
// The running backup; nothing when the engine could not be started (`error` says why).
std::unique_ptr<EngineChild> run_backup(const Computer& computer, const QString& error_log_path,
                                        QString* error);
FinishedProcess list_snapshots(const Computer& computer);
FinishedProcess add_tag(const Computer& computer, const QString& tag, const QString& snapshot_id);
FinishedProcess list_files_in_snapshot(const Computer& computer, const QString& snapshot_id);
std::unique_ptr<EngineChild> run_restore(const Computer& computer, const QString& snapshot_id,
                                         const QString& target, const QStringList& paths,
                                         const QString& error_log_path, QString* error);
FinishedProcess run_prune(const Computer& computer);
FinishedProcess run_forget_snapshots_policy(const Computer& computer);
FinishedProcess run_cache_cleanup(const Computer& computer);
FinishedProcess unlock_repo(const Computer& computer);
