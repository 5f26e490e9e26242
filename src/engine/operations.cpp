/*
 * Offers one function for an engine operation: it builds the arguments, makes a command from them
 * with the configured settings and the engine context, and starts it. Short operations go through
 * run_engine_wait and block until the engine ends, returning a FinishedProcess. Backup, restore
 * and dump go through start_child and return a running EngineChild that the caller reads and owns.
 * Restore takes two steps: plan_restore collects what is needed, and the plan then makes the
 * command that run_restore starts.
 */
#include "operations.h"

#include "engine/includefile.h"
#include "foundation/logger.h"
#include "foundation/paths.h"

namespace {
// Settings and context are fetched anew on each call, so a changed configuration counts from the
// next operation on.
EngineCommand command_for(const Computer& computer, EngineOperation operation, const QStringList& arguments)
{
    return engine_command(computer, operation, arguments, engine_settings_from_config(), engine_context());
}

// Returns null on failure, with the reason logged and, if `error` is given, stored there. On
// success `error` is left as it was, so callers should go by the pointer.
std::unique_ptr<EngineChild> start_child(const EngineCommand& command, const QString& error_log_path,
                                         QString* error)
{
    auto child = std::make_unique<EngineChild>();
    const Status started = child->start(command, error_log_path);
    if (!started) {
        get_logger().error(started.error());
        if (error)
            *error = started.error();
        return nullptr;
    }
    return child;
}
} // namespace

FinishedProcess init_repo(const Computer& computer, const StopRequested& stop)
{
    // Both streams are captured: failure_of needs the error text to tell why a run failed. The
    // call blocks its thread until the engine ends or `stop` says yes.
    return run_engine_wait(command_for(computer, EngineOperation::Init, init_arguments()),
                           CaptureOutput | CaptureErrors, stop);
}

std::unique_ptr<EngineChild> run_backup(const Computer& computer, const QString& error_log_path,
                                        QString* error, bool read_all_files,
                                        std::optional<qint64> upload_limit_kibs)
{
    // Does not use command_for, because the limit below must get into the settings before both the
    // arguments and the command are made from them.
    EngineSettings settings = engine_settings_from_config();
    // A given limit replaces the configured one for this run only, as `settings` is a local copy.
    // Without a value the configured limit stays.
    if (upload_limit_kibs)
        settings.max_upload_kibs = QString::number(*upload_limit_kibs);
    const EngineContext context = engine_context();
    const EngineCommand command = engine_command(
        computer, EngineOperation::Backup,
        backup_arguments(settings, context.os, INCLUSIONS_PATH(), EXCLUSIONS_PATH(), read_all_files),
        settings, context);
    Logger& logger = get_logger();
    logger.info("Backup command:");
    // Logged through loggable() and loggable_environment() rather than from the raw fields; keep
    // it so, since the command's environment is passed to the engine as it is.
    logger.info(command.loggable());
    logger.info(loggable_environment(command.environment).join(QLatin1Char(' ')));
    return start_child(command, error_log_path, error);
}

FinishedProcess list_snapshots(const Computer& computer, const StopRequested& stop)
{
    return run_engine_wait(
        command_for(computer, EngineOperation::Snapshots, snapshots_arguments(engine_settings_from_config())),
        CaptureOutput | CaptureErrors, stop);
}

FinishedProcess add_tag(const Computer& computer, const QString& tag, const QString& snapshot_id,
                        const StopRequested& stop)
{
    // Error output is not captured, so `errors` stays empty and failure_of has only the exit code
    // and a possible outage to go by.
    return run_engine_wait(command_for(computer, EngineOperation::Tag, tag_arguments(tag, snapshot_id)),
                           CaptureOutput, stop);
}

FinishedProcess list_files_in_snapshot(const Computer& computer, const QString& snapshot_id)
{
    // Takes no stop function, so a listing ends by itself, by the command's time limit or by an
    // outage. The whole listing is held in memory in `output`.
    return run_engine_wait(
        command_for(computer, EngineOperation::Ls, ls_arguments(snapshot_id, engine_settings_from_config())),
        CaptureOutput);
}

RestorePlan plan_restore(const Computer& computer, const QString& snapshot_id, const QString& target,
                         const QStringList& paths)
{
    RestorePlan plan;
    // Read once and kept in the plan, so that the commands made from it share the same settings
    // even if the configuration changes in between.
    plan.settings = engine_settings_from_config();
    const EngineContext context = engine_context();
    // The arguments stay empty here, because they depend on the include file, which is known only
    // when command() is called.
    plan.engine = engine_command(computer, EngineOperation::Restore, {}, plan.settings, context);
    plan.os = context.os;
    plan.snapshot_id = snapshot_id;
    plan.target = target;
    plan.paths = paths;
    return plan;
}

QByteArray RestorePlan::include_file_text() const
{
    // The leading "::" picks the free function; without it the name would find this method, which
    // takes no arguments.
    return ::include_file_text(paths, os);
}

EngineCommand RestorePlan::command(const QString& include_file, bool wait_for_lock) const
{
    // Works on a copy, so one plan can give several commands, for example with and without waiting
    // for the lock.
    EngineCommand command = engine;
    // Without paths an empty name is passed on and `include_file` is ignored, so a caller needs to
    // write that file only when the plan has paths.
    command.arguments = restore_arguments(snapshot_id, target, paths.isEmpty() ? QString() : include_file,
                                          settings, wait_for_lock);
    return command;
}

// Expects a finished command, as RestorePlan::command() gives it; one taken straight from `engine`
// would have no arguments.
std::unique_ptr<EngineChild> run_restore(const EngineCommand& command, const QString& error_log_path,
                                         QString* error)
{
    Logger& logger = get_logger();
    logger.info("restore command:");
    logger.info(command.loggable());
    logger.info("environment:");
    logger.info(loggable_environment(command.environment).join(QLatin1Char(' ')));
    return start_child(command, error_log_path, error);
}

std::unique_ptr<EngineChild> run_dump(const Computer& computer, const QString& snapshot_id,
                                      const QString& path, const QString& error_log_path, QString* error,
                                      bool low_priority)
{
    EngineCommand command = command_for(computer, EngineOperation::Dump,
                                        dump_arguments(snapshot_id, path, engine_settings_from_config()));
    // Set after the command is made, so the caller's choice replaces whatever engine_command put
    // there.
    command.low_priority = low_priority;
    // Only the first eight characters of the id are logged, and the path is left out.
    get_logger().info(QStringLiteral("Reading one file of snapshot %1.").arg(snapshot_id.left(8)));
    return start_child(command, error_log_path, error);
}

FinishedProcess run_check(const Computer& computer, int part, int parts, const StopRequested& stop)
{
    EngineCommand command = command_for(computer, EngineOperation::Check, check_arguments(part, parts));
    // A check always runs at low priority; on Unix systems that is nice value 19.
    command.low_priority = true;
    return run_engine_wait(command, CaptureOutput | CaptureErrors, stop);
}

FinishedProcess run_repair_index(const Computer& computer, const StopRequested& stop)
{
    return run_engine_wait(command_for(computer, EngineOperation::RebuildIndex, repair_index_arguments()),
                           CaptureOutput | CaptureErrors, stop);
}

FinishedProcess list_packs(const Computer& computer, const StopRequested& stop)
{
    // The whole list is collected in memory and is there only once the engine has ended.
    return run_engine_wait(command_for(computer, EngineOperation::ListPacks, list_packs_arguments()),
                           CaptureOutput | CaptureErrors, stop);
}

FinishedProcess find_blobs(const Computer& computer, const QStringList& blob_ids, const StopRequested& stop)
{
    return run_engine_wait(command_for(computer, EngineOperation::FindBlobs, find_blobs_arguments(blob_ids)),
                           CaptureOutput | CaptureErrors, stop);
}

FinishedProcess run_repair_packs(const Computer& computer, const QStringList& pack_ids,
                                 const QString& working_folder, const StopRequested& stop)
{
    EngineCommand command =
        command_for(computer, EngineOperation::RepairPacks, repair_packs_arguments(pack_ids));
    // Becomes the child's current folder, so relative file names the engine uses are resolved
    // there. An empty name leaves the client's own current folder in force.
    command.working_directory = working_folder;
    get_logger().info(command.loggable());
    return run_engine_wait(command, CaptureOutput | CaptureErrors, stop);
}

FinishedProcess run_prune(const Computer& computer, const StopRequested& stop)
{
    // Has no time limit of its own here; what the command carries applies, and `stop` can end the
    // run earlier.
    return run_engine_wait(command_for(computer, EngineOperation::Prune, prune_arguments()),
                           CaptureOutput | CaptureErrors, stop);
}

FinishedProcess run_forget_snapshots_policy(const Computer& computer, const StopRequested& stop)
{
    const EngineCommand command = command_for(computer, EngineOperation::Forget, forget_arguments());
    get_logger().info(command.loggable());
    // The output says which snapshots were removed, for the clean-up of their restore indexes.
    return run_engine_wait(command, CaptureOutput | CaptureErrors, stop);
}

FinishedProcess run_cache_cleanup(const Computer& computer, const StopRequested& stop)
{
    // The normal output goes to the null device; only the error text is kept, to explain a
    // failure.
    return run_engine_wait(command_for(computer, EngineOperation::CacheCleanup,
                                       cache_cleanup_arguments(engine_settings_from_config())),
                           CaptureErrors, stop);
}

FinishedProcess unlock_repo(const Computer& computer, const StopRequested& stop)
{
    // As with the cache clean-up, `output` stays empty and success shows in the exit code.
    return run_engine_wait(command_for(computer, EngineOperation::Unlock, unlock_arguments()), CaptureErrors,
                           stop);
}
