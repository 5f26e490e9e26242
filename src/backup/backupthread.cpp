#include "backupthread.h"

#include "account/api.h"
#include "account/keyring.h"
#include "engine/operations.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/constants.h"
#include "foundation/errorreport.h"
#include "foundation/logger.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "foundation/util.h"

#include <QDeadlineTimer>
#include <QJsonDocument>

namespace {
const QString MAIN = QStringLiteral("MainWindow");
const QString META = QStringLiteral("meta");

// Failure kinds of one cycle, caught by the run loop.
struct ApiError
{
};
struct NotEnoughSpaseAtStorage
{
};
struct ServiceUnreachable
{
    QString text;
};
struct UnexpectedFailure
{
    QString kind;
    QString text;
};
// The control panel asked the worker to end.
struct WorkerEnding
{
};

// Engine commands of backup workers take turns: a replaced worker's last command never runs beside
// the new worker's.
QMutex& engine_turn()
{
    static QMutex mutex;
    return mutex;
}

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
    : QThread(parent), m_force_run(force_run), m_status_updated_at(clock_now())
{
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
    while (!end_requested() && !deadline.hasExpired())
        m_wake.wait(&m_sleep_mutex, deadline);
}

void BackupThread::update_status(const QString& selected_files, const QString& current_status,
                                 const QString& last_backed_up)
{
    if (!selected_files.isEmpty())
        save_selected_files(selected_files);
    if (!current_status.isEmpty())
        save_current_status(current_status);
    if (!last_backed_up.isEmpty())
        save_last_backed_up(last_backed_up);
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
        try {
            backup();
        } catch (const ApiError&) {
            update_status({}, status_text("Idle"), {});
            get_logger().error("Backup api error.");
            emit backup_complete();
            emit api_error();
        } catch (const NotEnoughSpaseAtStorage&) {
            get_logger().info("Not enough of space left (quota).");
            emit space_limit();
        } catch (const ServiceUnreachable& failure) {
            update_status({}, status_text("Idle"), {});
            get_logger().error("Backup connection error.");
            errorreport::capture_exception(QStringLiteral("ConnectionError"), failure.text);
            emit backup_complete();
        } catch (const WorkerEnding&) {
            logger.info("Backup worker ended on request.");
            return;
        } catch (const UnexpectedFailure& failure) {
            errorreport::capture_exception(failure.kind, failure.text);
            get_logger().error(failure.kind + QLatin1Char(' ') + failure.text);
            m_failed = true;
            return;
        } catch (const std::exception& failure) {
            errorreport::capture_exception(QStringLiteral("std::exception"),
                                           QString::fromUtf8(failure.what()));
            get_logger().error(QStringLiteral("std::exception ") + QString::fromUtf8(failure.what()));
            m_failed = true;
            return;
        }
        m_force_run = false;
        sleep_interruptible(m_sleep_ms);
    }
}

void BackupThread::backup()
{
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
        progress = execute_restic_backup_command(computer);
        execute_restic_snapshots_clean_command(computer);
    }
    post_backup(progress);
    if (progress.backup_finished)
        request_for_maintenance();
}

Computer BackupThread::pre_backup(QString* password)
{
    {
        QMutexLocker lock(&m_mutex);
        m_process = false;
        m_backup_terminated = false;
        m_kill_child = false;
        // A missing file leaves nothing to put back rather than ending the worker.
        m_initial_selected_files = get_selected_files().value_or(QString());
    }
    check_ending();
    update_computer(username(), {}, computer_id(), {{QStringLiteral("client_version"), CLIENT_VERSION}});
    update_status({}, status_text("Preparing for backup"), {});
    write_inclusion_exclusion_files();

    const QString user = username();
    const Result<std::optional<QString>> stored = get_password_from_keyring();
    if (!stored)
        throw UnexpectedFailure{QStringLiteral("KeyringError"), stored.error()};
    *password = stored->value_or(QString());

    check_ending();
    ComputerFetch fetched = get_computer(computer_id());
    if (!fetched.connected)
        throw ServiceUnreachable{fetched.error};
    std::optional<Computer> computer = fetched.computer;
    if (!computer && fetched.status == 404) {
        check_ending();
        const ComputerCreation created = create_computer(user, *password);
        if (created.computer) {
            create_restic_repo_or_die(*created.computer, *password, m_retry,
                                      [this] { return end_requested(); });
            config().set(META, QStringLiteral("computer_id"), QString::number(created.computer->id));
            computer = created.computer;
        }
    }
    if (!computer)
        throw ApiError();

    check_ending();
    const std::optional<SpaceUsage> usage = get_space_usage();
    if (!usage)
        throw UnexpectedFailure{QStringLiteral("SpaceUsageError"),
                                QStringLiteral("the space usage could not be fetched")};
    if (usage->available - usage->used <= 0)
        throw NotEnoughSpaseAtStorage();
    return *computer;
}

void BackupThread::write_inclusion_exclusion_files()
{
    const QString line_end = text_line_end(current_os());
    const auto write_list = [&](const QString& section, const QString& path) {
        QString text;
        for (const QString& piece : config().value(section, QStringLiteral("paths")).split(QLatin1Char(',')))
            text += piece + line_end;
        save_generic(path, text);
    };
    write_list(QStringLiteral("inclusions"), INCLUSIONS_PATH());
    write_list(QStringLiteral("exclusions"), EXCLUSIONS_PATH());
    get_logger().info("Inclusion and exclusion files written.");
}

BackupProgress BackupThread::execute_restic_backup_command(const Computer& computer)
{
    Logger& logger = get_logger();
    check_ending();
    QMutexLocker turn(&engine_turn());
    logger.info("Starting the engine backup.");
    const QString log_path = LOGS_PATH() + QStringLiteral("/backup-") +
                             clock_now().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".txt");
    QString error;
    std::unique_ptr<EngineChild> child = run_backup(computer, log_path, &error);
    if (!child)
        throw UnexpectedFailure{QStringLiteral("EngineError"), error};
    {
        QMutexLocker lock(&m_mutex);
        m_process = true;
        if (m_backup_terminated)
            m_kill_child = true;
    }

    BackupProgress progress;
    const Os os = current_os();
    child->read_lines([this] { return m_kill_child.load() || end_requested(); },
                      [&](const QByteArray& line) {
                          const std::optional<ProgressUpdate> update =
                              handle_backup_line(line, progress, m_status_updated_at, clock_now(), os);
                          if (!update)
                              logger.error("Unable to decode json line.");
                          else if (update->write)
                              update_status(update->selected_files, update->current_status, {});
                      });
    return progress;
}

void BackupThread::execute_restic_snapshots_clean_command(const Computer& computer)
{
    update_status({}, status_text("Cleaning snapshots"), {});
    tag_snapshots(computer);
    check_ending();
    {
        QMutexLocker turn(&engine_turn());
        run_forget_snapshots_policy(computer);
    }
    check_ending();
    {
        QMutexLocker turn(&engine_turn());
        run_cache_cleanup(computer);
    }
    get_logger().info("Snapshots cleaned.");
}

void BackupThread::tag_snapshots(const Computer& computer)
{
    check_ending();
    {
        QMutexLocker turn(&engine_turn());
        unlock_repo(computer);
    }
    check_ending();
    FinishedProcess listing;
    {
        QMutexLocker turn(&engine_turn());
        listing = list_snapshots(computer);
    }
    QJsonParseError parse;
    const QJsonDocument json = QJsonDocument::fromJson(listing.output, &parse);
    if (!listing.started)
        throw UnexpectedFailure{QStringLiteral("EngineError"), listing.error};
    if (parse.error != QJsonParseError::NoError || !json.isArray())
        throw UnexpectedFailure{
            QStringLiteral("JSONDecodeError"),
            QStringLiteral("the snapshot list is not a JSON array: %1").arg(parse.errorString())};
    for (const auto& [id, tag] : plan_snapshot_tags(json.array())) {
        check_ending();
        QMutexLocker turn(&engine_turn());
        add_tag(computer, tag, id);
    }
}

void BackupThread::post_backup(const BackupProgress& progress)
{
    update_status({}, status_text("Idle"), {});
    bool terminated = false;
    {
        QMutexLocker lock(&m_mutex);
        terminated = m_backup_terminated;
    }
    const bool counted = progress.files_done.value_or(0) != 0 && progress.bytes_done.value_or(0) != 0;
    if (counted && !terminated && progress.backup_finished) {
        const QDateTime now = clock_now();
        update_status({}, {},
                      translate(MAIN, QStringLiteral("You are backed up as of %{last_backed_up}"),
                                {{QStringLiteral("last_backed_up"), last_backed_up_text_time(now)}}));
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
