#include "backupthread.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/conditionmonitor.h"
#include "backup/registeragain.h"
#include "backup/resumption.h"
#include "backup/selection.h"
#include "backup/verifier.h"
#include "engine/operations.h"
#include "engine/turn.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/constants.h"
#include "foundation/errorreport.h"
#include "foundation/files.h"
#include "foundation/ini.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "snapshots/indexcache.h"
#include "snapshots/snapshotlist.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonDocument>

namespace {
const QString MAIN = QStringLiteral("MainWindow");
const QString META = QStringLiteral("meta");

// Failure kinds of one cycle, caught by the run loop.
struct ApiError
{
    FailureKind failure;
};
struct NotEnoughSpaseAtStorage
{
};
struct ServiceUnreachable
{
    QString text;
    FailureKind failure;
};
struct UnexpectedFailure
{
    QString kind;
    QString text;
    FailureKind failure = FailureKind::Unexpected;
};
// The control panel asked the worker to end.
struct WorkerEnding
{
};

std::atomic<qint64> g_default_sleep_ms{qint64(BackupThread::SLEEP_SECONDS) * 1000};
std::atomic<qint64> g_default_first_retry_ms{qint64(BackupThread::FIRST_RETRY_SECONDS) * 1000};

QString status_text(const char* text)
{
    return translate(MAIN, QString::fromUtf8(text));
}

QString username()
{
    return config().value(META, QStringLiteral("username"));
}

QString computer_id()
{
    return config().value(META, QStringLiteral("computer_id"));
}
} // namespace

BackupThread::BackupThread(bool force_run, QObject* parent)
    : QThread(parent), m_force_run(force_run), m_status_updated_at(clock_now()),
      m_sleep_ms(g_default_sleep_ms.load()), m_first_retry_ms(g_default_first_retry_ms.load())
{
}

void BackupThread::set_default_pauses(qint64 sleep_ms, qint64 first_retry_ms)
{
    g_default_sleep_ms = sleep_ms;
    g_default_first_retry_ms = first_retry_ms;
}

BackupThread::~BackupThread()
{
    request_end();
    wait();
}

bool BackupThread::backup_running() const
{
    QMutexLocker lock(&m_mutex);
    return m_process;
}

void BackupThread::stop_backup()
{
    QMutexLocker lock(&m_mutex);
    if (!m_process)
        return;
    if (!m_initial_selected_files.isEmpty())
        save_selected_files(m_initial_selected_files);
    m_backup_terminated = true;
    m_kill_child = true; // the worker ends its own child within its next read (<= 100 ms)
}

void BackupThread::request_end()
{
    m_end_requested = true;
    QMutexLocker lock(&m_sleep_mutex);
    m_wake.wakeAll();
}

void BackupThread::conditions_changed()
{
    QMutexLocker lock(&m_sleep_mutex);
    if (!m_waiting)
        return;
    m_conditions_changed = true;
    m_wake.wakeAll();
}

bool BackupThread::backup_recurring()
{
    return config().value(QStringLiteral("general"), QStringLiteral("backup_schedule")) ==
           QLatin1String("Automatic");
}

void BackupThread::check_ending() const
{
    if (end_requested())
        throw WorkerEnding();
}

void BackupThread::sleep_interruptible(qint64 ms)
{
    QDeadlineTimer deadline(ms);
    QMutexLocker lock(&m_sleep_mutex);
    while (!end_requested() && !deadline.hasExpired() && !std::exchange(m_conditions_changed, false))
        m_wake.wait(&m_sleep_mutex, deadline);
}

void BackupThread::update_status(const QString& selected_files, const QString& current_status,
                                 const QString& last_backed_up)
{
    const auto save = [this](Status (*writer)(const QString&), const QString& text) {
        if (text.isEmpty())
            return;
        const Status written = writer(text);
        if (!written && !m_status_write_failed) {
            m_status_write_failed = true;
            get_logger().error(QStringLiteral("A status file could not be written: %1").arg(written.error()));
        }
    };
    save(save_selected_files, selected_files);
    save(save_current_status, current_status);
    save(save_last_backed_up, last_backed_up);
}

void BackupThread::run()
{
    Logger& logger = get_logger();
    while (!end_requested()) {
        load_config();
        if (!backup_recurring() && !m_force_run) {
            get_logger().info("Skipped backup (on 'Manual').");
            sleep_interruptible(m_sleep_ms);
            continue;
        }
        // A pause holds the scheduled backups only: "Backup Now" still runs.
        if (qint64 remaining_ms = 0; !m_force_run && paused_now(&remaining_ms)) {
            get_logger().info("Skipped backup (paused).");
            sleep_interruptible(std::min(remaining_ms, m_sleep_ms));
            continue;
        }
        // On battery or a metered connection a scheduled backup waits until the condition clears,
        // which wakes the worker at once.
        if (!m_force_run) {
            const RunConditions conditions(false);
            if (const QString waiting = waiting_text(conditions.decision()); !waiting.isEmpty()) {
                get_logger().info(QStringLiteral("Scheduled backup waits: %1.").arg(waiting));
                update_status({}, waiting, {});
                {
                    QMutexLocker lock(&m_sleep_mutex);
                    m_waiting = true;
                }
                sleep_interruptible(m_sleep_ms);
                QMutexLocker lock(&m_sleep_mutex);
                m_waiting = false;
                continue;
            }
        }
        m_status_write_failed = false;
        bool failed = false;
        try {
            wait_for_repository_maintenance();
            backup();
        } catch (const ApiError& failure) {
            update_status({}, status_text("Idle"), {});
            get_logger().error("Backup api error.");
            record_health([&](HealthRecord& record) {
                record.last_failure = clock_now();
                record.failure_kind = failure.failure;
            });
            emit backup_complete();
            emit api_error();
        } catch (const NotEnoughSpaseAtStorage&) {
            get_logger().info("Not enough of space left (quota).");
            record_health([](HealthRecord& record) {
                record.last_failure = clock_now();
                record.failure_kind = FailureKind::StorageFull;
            });
            emit space_limit();
        } catch (const ServiceUnreachable& failure) {
            get_logger().error("Backup connection error.");
            cycle_failed(QStringLiteral("ConnectionError"), failure.text, failure.failure);
            failed = true;
            emit backup_complete();
        } catch (const WorkerEnding&) {
            // The cycle was cut short: its last progress text must not stay on show.
            update_status({}, status_text("Idle"), {});
            logger.info("Backup worker ended on request.");
            break;
        } catch (const UnexpectedFailure& failure) {
            get_logger().error(failure.kind + QLatin1Char(' ') + failure.text);
            cycle_failed(failure.kind, failure.text, failure.failure);
            failed = true;
        } catch (const std::exception& failure) {
            const QString text = QString::fromUtf8(failure.what());
            get_logger().error(QStringLiteral("std::exception ") + text);
            cycle_failed(QStringLiteral("std::exception"), text, FailureKind::Unexpected);
            failed = true;
        }
        {
            // Whatever ended the cycle, no engine child of it runs any more.
            QMutexLocker lock(&m_mutex);
            m_process = false;
        }
        emit cycle_ended();
        if (!failed && std::exchange(m_stopped_by_conditions, false)) {
            // Ended by the battery or the hour's upload limit: decided again at once, and run again
            // (with the new limit) or waited for.
            m_failures = 0;
            continue;
        }
        if (!failed) {
            m_failures = 0;
            m_force_run = false;
            sleep_interruptible(m_sleep_ms);
        } else {
            // A requested backup that failed is still owed: the retry runs on "Manual" too.
            sleep_interruptible(retry_pause_ms(m_failures.load(), m_first_retry_ms, m_sleep_ms));
        }
    }
    QMutexLocker lock(&m_mutex);
    m_process = false;
}

// Reports a failed cycle and says in the status file when the next try is.
void BackupThread::cycle_failed(const QString& kind, const QString& text, FailureKind failure)
{
    errorreport::capture_exception(kind, text);
    record_health([&](HealthRecord& record) {
        record.last_failure = clock_now();
        record.failure_kind = failure;
    });
    const int failures = ++m_failures;
    const QDateTime next_try = clock_now().addMSecs(retry_pause_ms(failures, m_first_retry_ms, m_sleep_ms));
    update_status({}, backup_failed_status(next_try), {});
    get_logger().info(QStringLiteral("Backup failed (%1 in a row); next try at %2.")
                          .arg(failures)
                          .arg(service_time(next_try)));
}

// Changes the health record in the configuration; a record that cannot be saved is logged.
void BackupThread::record_health(const std::function<void(HealthRecord&)>& change)
{
    const Status saved = config().update([&](IniDocument& document) {
        HealthRecord record = read_health_record(document);
        change(record);
        write_health_record(document, record);
    });
    if (!saved)
        get_logger().error(QStringLiteral("The backup health could not be recorded: %1").arg(saved.error()));
}

bool BackupThread::paused_now(qint64* remaining_ms) const
{
    const std::optional<QDateTime> until =
        stored_time(config().value(QStringLiteral("general"), QStringLiteral("paused_until")));
    const QDateTime now = clock_now();
    if (!paused(until, now))
        return false;
    *remaining_ms = std::max<qint64>(1000, now.msecsTo(*until));
    return true;
}

std::optional<LiveProgress> BackupThread::live_progress() const
{
    QMutexLocker lock(&m_mutex);
    return m_process ? m_live : std::nullopt;
}

QString BackupThread::run_note() const
{
    QMutexLocker lock(&m_mutex);
    return m_process ? m_run_note : QString();
}

// The developer tools' unlock or prune runs: the cycle starts once it has ended.
void BackupThread::wait_for_repository_maintenance()
{
    if (!RepositoryMaintenance::running())
        return;
    get_logger().info("Backup waits for the repository maintenance to end.");
    while (RepositoryMaintenance::running()) {
        check_ending();
        sleep_interruptible(200);
    }
}

void BackupThread::backup()
{
    // Older snapshots are listed for the file history only while no backup runs.
    m_indexer->stop_filling_in();
    QString password;
    const Computer computer = pre_backup(&password);
    get_logger().info("After pre_backup");
    if (computer.maintenance) {
        update_status({}, status_text("Your backup is under maintenance - try again later"), {});
        return;
    }
    BackupProgress progress;
    bool terminated = false;
    {
        QMutexLocker lock(&m_mutex);
        terminated = m_backup_terminated;
    }
    if (!terminated) {
        // The backup and its housekeeping are one turn: a prune never slips in between.
        const EngineTurn turn([this] { return end_requested(); });
        check_ending();
        progress = execute_restic_backup_command(computer);
        // A computer registered earlier whose repository was never made gets it now, instead of
        // failing every hour. One that has backed up before lost its repository: that is said, not
        // covered by an empty one.
        const QJsonValue backed_up = computer.json.value(QStringLiteral("last_backed_up_at"));
        const bool never_backed_up =
            backed_up.isNull() || backed_up.isUndefined() || backed_up.toString().isEmpty();
        if (progress.exit_code != 0 && m_engine_failure == FailureKind::RepositoryNotFound &&
            never_backed_up && !stop_child()) {
            get_logger().info("The repository of this computer is missing; it is created now.");
            const RepositoryCreation created =
                create_restic_repo_or_die(computer, password, m_retry, [this] { return stop_child(); });
            check_ending();
            if (created.created)
                progress = execute_restic_backup_command(computer);
        }
        if (m_stopped_by_conditions && may_have_stored_packs(progress.bytes_done))
            keep_stored_packs(computer, [this] { return end_requested(); });
        execute_restic_snapshots_clean_command(computer);
    }
    {
        QMutexLocker lock(&m_mutex);
        terminated = m_backup_terminated;
    }
    const BackupOutcome outcome = backup_outcome(progress, terminated);
    if (outcome == BackupOutcome::Failed)
        throw UnexpectedFailure{QStringLiteral("EngineError"),
                                QStringLiteral("the engine backup ended with exit code %1; its messages "
                                               "are in the backup log")
                                    .arg(progress.exit_code.value_or(-1)),
                                m_engine_failure};
    post_backup(progress, outcome);
    if (progress.backup_finished)
        request_for_maintenance();
    if (outcome == BackupOutcome::Complete || outcome == BackupOutcome::Partial) {
        if (m_read_all_files)
            full_read_done();
        verify_if_due(computer, progress.snapshot_id);
        prepare_restore_index(computer, progress.snapshot_id);
    }
}

// The restore and storage checks, when due, after a backup that went through. The backup itself is
// over: "Backup Now" shows again, and a press ends the checks (the new worker's backup waits for the
// engine turn until they have let go of it).
void BackupThread::verify_if_due(const Computer& computer, const QString& made_id)
{
    const DueChecks due = verification_due_now();
    if (!due.any() || end_requested())
        return;
    {
        QMutexLocker lock(&m_mutex);
        m_process = false;
    }
    const QString id = m_listed_snapshots ? current_snapshot_id(*m_listed_snapshots, made_id) : QString();
    update_status({}, status_text("Verifying your backup"), {});
    Verifier(computer, [this] { return end_requested(); }).run(id, due);
    update_status({}, status_text("Idle"), {});
}

// After the housekeeping, and without holding anything up: the next cycle starts on time whether
// or not the index is ready.
void BackupThread::prepare_restore_index(const Computer& computer, const QString& snapshot_id)
{
    const bool wanted =
        parse_ini_bool(config().value(QStringLiteral("general"), QStringLiteral("prepare_restore_index"),
                                      QStringLiteral("True")))
            .value_or(true);
    if (!wanted || snapshot_id.isEmpty() || !m_listed_snapshots || end_requested())
        return;
    // The engine's summary gives the short id the snapshot was made with; the index is named by the
    // whole id it has now (a tag gives it a new one), as the restore dialog knows it.
    const QString id = current_snapshot_id(*m_listed_snapshots, snapshot_id);
    if (!id.isEmpty())
        m_indexer->start(computer, id);
}

Computer BackupThread::pre_backup(QString* password)
{
    {
        QMutexLocker lock(&m_mutex);
        m_process = false;
        m_backup_terminated = false;
        m_kill_child = false;
        m_live.reset();
        // A missing file leaves nothing to put back rather than ending the worker.
        m_initial_selected_files = get_selected_files().value_or(QString());
    }
    m_engine_failure = FailureKind::EngineFailed;
    m_unreadable.clear();
    m_missing.clear();
    m_listed_snapshots.reset();
    m_first_snapshot_tagged = false;
    check_ending();
    update_computer(username(), {}, computer_id(), {{QStringLiteral("client_version"), CLIENT_VERSION}});
    update_status({}, status_text("Preparing for backup"), {});
    write_inclusion_exclusion_files();

    const QString user = username();
    const Result<std::optional<QString>> stored = get_password_from_keyring();
    if (!stored)
        throw UnexpectedFailure{QStringLiteral("KeyringError"), stored.error(),
                                FailureKind::KeyringUnavailable};
    *password = stored->value_or(QString());

    check_ending();
    const QString saved_id = computer_id();
    const ComputerFetch fetched = get_computer(saved_id);
    if (!fetched.connected)
        throw ServiceUnreachable{fetched.error, classify_service_failure(fetched.failure, fetched.status)};
    std::optional<Computer> computer = fetched.computer;
    if (!computer && fetched.status == 404) {
        const RegistrationAgain again =
            register_computer_again(saved_id, user, *password, m_retry, [this] { return end_requested(); });
        check_ending();
        if (!again.computer)
            throw UnexpectedFailure{QStringLiteral("RegistrationError"), again.error, again.failure};
        computer = again.computer;
    }
    // Only a refused sign-in asks the user for it again; an outage or an answer that cannot be used
    // is a failed cycle, tried again after the back-off.
    if (!computer && fetched.status == 401)
        throw ApiError{FailureKind::ServiceSignInExpired};
    if (!computer)
        throw ServiceUnreachable{
            QStringLiteral("the computer record could not be fetched (%1)")
                .arg(fetched.error.isEmpty() ? QString::number(fetched.status) : fetched.error),
            classify_service_failure(fetched.failure, fetched.status)};
    if (computer->restic_password.isEmpty())
        throw UnexpectedFailure{QStringLiteral("PasswordMissing"),
                                QStringLiteral("the computer's repository password is empty"),
                                FailureKind::PasswordMissing};

    check_ending();
    ServiceFailure why;
    const std::optional<SpaceUsage> usage = get_space_usage(&why);
    if (!usage)
        throw UnexpectedFailure{
            QStringLiteral("SpaceUsageError"),
            QStringLiteral("the space usage could not be fetched (%1)")
                .arg(why.status ? QString::number(why.status) : QStringLiteral("no reply")),
            classify_service_failure(why.failure, why.status)};
    record_health([&](HealthRecord& record) {
        record.quota_used = usage->used;
        record.quota_available = usage->available;
    });
    check_ending();
    if (usage->available - usage->used <= 0)
        throw NotEnoughSpaseAtStorage();
    return *computer;
}

void BackupThread::write_inclusion_exclusion_files()
{
    const QString line_end = text_line_end(current_os());
    const auto write_list = [&](const QString& section, const QString& path, const QStringList& added) {
        QString text;
        for (const QString& piece :
             config().value(section, QStringLiteral("paths")).split(QLatin1Char(',')) + added)
            text += piece + line_end;
        // The engine must never run from a stale or missing selection.
        if (const Status saved = save_generic(path, text); !saved)
            throw UnexpectedFailure{QStringLiteral("SelectionError"),
                                    QStringLiteral("%1 could not be written: %2").arg(path, saved.error()),
                                    FailureKind::LocalFiles};
    };
    write_list(QStringLiteral("inclusions"), INCLUSIONS_PATH(), {});
    m_missing = missing_selections(
        config().value(QStringLiteral("inclusions"), QStringLiteral("paths")).split(QLatin1Char(',')));
    if (!m_missing.isEmpty())
        get_logger().error(QStringLiteral("%1 selected folders were not found: %2")
                               .arg(m_missing.size())
                               .arg(m_missing.join(QStringLiteral(", "))));
    // What a restore keeps at a destination while it works is never backed up.
    write_list(QStringLiteral("exclusions"), EXCLUSIONS_PATH(), restore_work_exclusions());
    get_logger().info("Inclusion and exclusion files written.");
}

BackupProgress BackupThread::execute_restic_backup_command(const Computer& computer)
{
    Logger& logger = get_logger();
    logger.info("Starting the engine backup.");
    const QString log_path = LOGS_PATH() + QStringLiteral("/backup-") +
                             clock_now().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".txt");
    // The engine's error output of this run is what the log file gains from here on.
    const qint64 log_start = QFileInfo(log_path).size();
    QString error;
    // After a repair every file is read again, so that data still on the disk is stored again.
    m_read_all_files = full_read_pending();
    if (m_read_all_files)
        logger.info("This backup reads every file again (after a repair of the stored backup).");
    const RunConditions conditions(m_force_run);
    const ConditionDecision& decided = conditions.decision();
    const QString run_note = manual_run_text(decided);
    if (!run_note.isEmpty())
        logger.info(QStringLiteral("Backup Now runs %1.")
                        .arg(decided.on_battery ? QStringLiteral("on battery power")
                                                : QStringLiteral("over a metered connection")));
    std::unique_ptr<EngineChild> child =
        run_backup(computer, log_path, &error, m_read_all_files, decided.upload_limit_kibs);
    if (!child)
        throw UnexpectedFailure{QStringLiteral("EngineError"), error, FailureKind::EngineMissing};
    {
        QMutexLocker lock(&m_mutex);
        m_process = true;
        m_live = LiveProgress();
        m_run_note = run_note;
        if (m_backup_terminated)
            m_kill_child = true;
    }

    BackupProgress progress;
    const Os os = current_os();
    // While the storage does not answer the engine tries again for a while (outage.h), and the status
    // says so in place of the engine's counts.
    bool waiting_shown = false;
    const auto note_waiting = [&] {
        const bool waiting = child->storage_not_answering();
        if (waiting && !waiting_shown) {
            logger.info("The backup storage does not answer; the engine tries again for a while.");
            update_status({}, status_text("Waiting for the backup storage to answer"), {});
        }
        waiting_shown = waiting;
    };
    child->read_lines(
        [&] {
            note_waiting();
            return stop_child() || stopped_by_conditions(conditions);
        },
        [&](const QByteArray& line) {
            // After a stop the counts shown are the ones from before the run: what the
            // engine still writes must not come back over them.
            if (stop_child())
                return;
            const QDateTime now = clock_now();
            const std::optional<ProgressUpdate> update =
                handle_backup_line(line, progress, m_status_updated_at, now, os);
            if (!update) {
                logger.error("Unable to decode json line.");
                return;
            }
            if (update->write && !waiting_shown)
                update_status(update->selected_files, update->current_status, {});
            const QJsonObject message = QJsonDocument::fromJson(line).object();
            QMutexLocker lock(&m_mutex);
            update_live_progress(message, *m_live, now);
        });
    progress.exit_code = child->exit_code();
    {
        QMutexLocker lock(&m_mutex);
        m_live.reset();
        m_run_note.clear();
    }
    const QByteArray errors = read_bytes_from(log_path, log_start);
    m_unreadable = unreadable_items(errors);
    if (!m_unreadable.isEmpty())
        logger.error(QStringLiteral("%1 files could not be read: %2")
                         .arg(m_unreadable.size())
                         .arg(m_unreadable.join(QStringLiteral(", "))));
    if (progress.exit_code != 0) {
        m_engine_failure = child->outage() != FailureKind::None
                               ? child->outage()
                               : classify_engine_failure(*progress.exit_code, errors);
        logger.error(QStringLiteral("The engine backup ended with exit code %1 (%2).")
                         .arg(*progress.exit_code)
                         .arg(failure_kind_name(m_engine_failure)));
    }
    return progress;
}

// Ends the run under way, as a stop does, when the conditions it started under no longer hold; the
// worker then decides again at once instead of after its pause.
bool BackupThread::stopped_by_conditions(const RunConditions& conditions)
{
    if (m_stopped_by_conditions)
        return true;
    const QString why = conditions.ends_run();
    if (why.isEmpty())
        return false;
    get_logger().info(QStringLiteral("The backup ends here: %1.").arg(why));
    m_stopped_by_conditions = true;
    QMutexLocker lock(&m_mutex);
    m_backup_terminated = true;
    return true;
}

void BackupThread::execute_restic_snapshots_clean_command(const Computer& computer)
{
    // A stopped backup still gets its housekeeping; only the end of the worker ends it.
    const auto stop = [this] { return end_requested(); };
    // Retention and cache clean-up failures do not undo the backup: they are logged and tried
    // again after the next one.
    const auto log_failure = [](const char* what, const FinishedProcess& finished) {
        if (!finished.succeeded() && !finished.stopped)
            get_logger().error(QStringLiteral("%1 failed (%2): %3")
                                   .arg(QLatin1String(what), finished.describe(),
                                        QString::fromUtf8(finished.errors).trimmed()));
    };
    update_status({}, status_text("Cleaning snapshots"), {});
    tag_snapshots(computer);
    check_ending();
    const FinishedProcess forget = run_forget_snapshots_policy(computer, stop);
    log_failure("The retention policy", forget);
    check_ending();
    log_failure("The cache clean-up", run_cache_cleanup(computer, stop));
    // The restore indexes of snapshots that are gone go with them: what the listing found, less
    // what the retention policy removed.
    if (m_listed_snapshots) {
        QSet<QString> existing = m_listed_snapshots->ids;
        if (forget.succeeded())
            if (const std::optional<QSet<QString>> removed = forgotten_snapshots(forget.output))
                existing -= *removed;
        remove_stale_indexes(QString::number(computer.id), existing);
    }
    get_logger().info("Snapshots cleaned.");
}

void BackupThread::tag_snapshots(const Computer& computer)
{
    const auto stop = [this] { return end_requested(); };
    check_ending();
    unlock_repo(computer, stop);
    const QJsonArray listing = read_snapshot_listing(computer);
    const QList<QPair<QString, QString>> tags = plan_snapshot_tags(listing);
    for (const auto& [id, tag] : tags) {
        if (tag == QLatin1String("initial"))
            m_first_snapshot_tagged = true;
        check_ending();
        add_tag(computer, tag, id, stop);
    }
    // A tagged snapshot has a new id: the listing after the tags is the one that stands. It is kept
    // for a restore while the service and the storage cannot be reached.
    const QJsonArray standing = tags.isEmpty() ? listing : read_snapshot_listing(computer);
    m_listed_snapshots = listed_snapshots(standing);
    if (const Status kept = save_snapshot_list(QString::number(computer.id), standing); !kept)
        get_logger().error(QStringLiteral("The snapshot list could not be kept: %1").arg(kept.error()));
}

QJsonArray BackupThread::read_snapshot_listing(const Computer& computer)
{
    check_ending();
    const FinishedProcess listing = list_snapshots(computer, [this] { return end_requested(); });
    check_ending();
    QJsonParseError parse;
    const QJsonDocument json = QJsonDocument::fromJson(listing.output, &parse);
    if (!listing.started)
        throw UnexpectedFailure{QStringLiteral("EngineError"), listing.error, FailureKind::EngineMissing};
    if (parse.error != QJsonParseError::NoError || !json.isArray())
        throw UnexpectedFailure{
            QStringLiteral("JSONDecodeError"),
            QStringLiteral("the snapshot list is not a JSON array: %1").arg(parse.errorString()),
            listing.succeeded() ? FailureKind::Unexpected
                                : failure_of(listing)};
    return json.array();
}

void BackupThread::post_backup(const BackupProgress& progress, BackupOutcome outcome)
{
    update_status({}, status_text("Idle"), {});
    bool terminated = false;
    {
        QMutexLocker lock(&m_mutex);
        terminated = m_backup_terminated;
    }
    if (outcome == BackupOutcome::Complete || outcome == BackupOutcome::Partial) {
        const QDateTime now = clock_now();
        const QVariantHash when{{QStringLiteral("last_backed_up"), last_backed_up_text_time(now)}};
        const qint64 unreadable =
            outcome == BackupOutcome::Partial ? std::max<qint64>(1, m_unreadable.size()) : 0;
        const QVariantHash missing{{QStringLiteral("last_backed_up"), last_backed_up_text_time(now)},
                                   {QStringLiteral("count"), m_missing.size()}};
        update_status(
            {}, {},
            m_missing.size() == 1
                ? translate(MAIN,
                            QStringLiteral("Backed up as of %{last_backed_up}, but 1 selected folder was not "
                                           "found (see the list)"),
                            missing)
            : !m_missing.isEmpty()
                ? translate(MAIN,
                            QStringLiteral("Backed up as of %{last_backed_up}, but %{count} selected folders "
                                           "were not found (see the list)"),
                            missing)
            : outcome == BackupOutcome::Complete
                ? translate(MAIN, QStringLiteral("You are backed up as of %{last_backed_up}"), when)
            : unreadable == 1
                ? translate(
                      MAIN,
                      QStringLiteral(
                          "Backed up as of %{last_backed_up}, but 1 file could not be read (see the list)"),
                      when)
                : translate(MAIN,
                            QStringLiteral("Backed up as of %{last_backed_up}, but %{count} files could not "
                                           "be read (see the list)"),
                            {{QStringLiteral("last_backed_up"), last_backed_up_text_time(now)},
                             {QStringLiteral("count"), unreadable}}));
        // The list the control panel opens; it is also in the log.
        if (const Status saved =
                save_generic(UNREADABLE_FILES_PATH(), (m_missing + m_unreadable).join(QLatin1Char('\n')));
            !saved)
            get_logger().error(
                QStringLiteral("The list of unread files could not be saved: %1").arg(saved.error()));
        record_health([&](HealthRecord& record) {
            record.last_success = now;
            record.failure_kind = FailureKind::None;
            // Backed up, but not all of what was chosen: not healthy until the folders are back.
            if (!m_missing.isEmpty()) {
                record.last_failure = now.addMSecs(1);
                record.failure_kind = FailureKind::SourceMissing;
            }
            record.unreadable_files = unreadable;
            if (m_first_snapshot_tagged && !record.first_backup)
                record.first_backup = now;
        });
        update_computer(username(), {}, computer_id(),
                        {{QStringLiteral("last_backed_up_num_files"), double(*progress.files_done)},
                         {QStringLiteral("last_backed_up_size"), double(*progress.bytes_done)},
                         {QStringLiteral("last_backed_up_at"), service_time(now)}});
        get_logger().info("Updated online computer record.");
    }
    emit backup_complete();
    {
        QMutexLocker lock(&m_mutex);
        m_process = false;
    }
    get_logger().info(
        translate(MAIN,
                  QStringLiteral("Backup process finished (backup_terminated=%{backup_terminated}, "
                                 "backup_finished=%{backup_finished})."),
                  {{QStringLiteral("backup_terminated"), terminated},
                   {QStringLiteral("backup_finished"), progress.backup_finished}}));
}

void BackupThread::request_for_maintenance()
{
    Logger& logger = get_logger();
    logger.info("Maintenance requested");
    const QDate today = clock_now().date();
    const bool due = maintenance_due(
        config().value(QStringLiteral("maintenance"), QStringLiteral("date")),
        config().value(QStringLiteral("maintenance"), QStringLiteral("interval_days")), today);
    logger.info(due);
    if (!due)
        return;
    logger.info("Maintenance inside IF");
    config().set(QStringLiteral("maintenance"), QStringLiteral("date"),
                 today.toString(QStringLiteral("yyyy-MM-dd")));
    check_ending();
    if (run_maintenance())
        update_status({}, status_text("Your backup is under maintenance - try again later"), {});
    else
        update_status({}, status_text("Idle"), {});
}
