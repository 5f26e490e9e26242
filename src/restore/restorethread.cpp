/*
 * Carries out one restore on a worker thread. run() looks up the computer, makes the staging
 * folder, has the engine fill it once per snapshot, checks what arrived, settles conflicts and
 * moves the items into place. A run that is not abandoned ends in exactly one of failed,
 * not_writable, incomplete or restored. stop(), abandon() and answer_conflicts() are there for
 * other threads to call: the flags are atomic, and m_answer is passed to the waiting run under
 * m_answer_mutex.
 */
#include "restorethread.h"

#include "account/api.h"
#include "engine/operations.h"
#include "engine/turn.h"
#include "foundation/clock.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "restore/restoreplan.h"
#include "restore/staging.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdio>
#include <vector>

FailureKind restore_failure(FailureKind kind)
{
    switch (kind) {
    case FailureKind::FilesUnreadable: // a backup's words, never a restore's
    case FailureKind::SourceMissing:
    case FailureKind::EngineFailed:
    case FailureKind::Unexpected:
        return FailureKind::None;
    // Kinds not listed above pass through unchanged, so one added to the enum later reaches
    // failure() unless it is put in the list.
    default:
        return kind;
    }
}

namespace {
// One clock for the whole process, started on first use. The function-local static makes that
// first start happen once even when two restores reach it together.
QElapsedTimer& process_clock()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock;
}

// The value counts from the first call, not from the start of a restore, so only the difference
// between two readings means anything; run() keeps its own start in m_started_ms.
qint64 elapsed_ms()
{
    return process_clock().elapsed();
}

// Where the user is to look once the files are in place.
QString shown_folder(const RestoreRequest& request, const QList<Placement>& placements)
{
    const RestoreDestination& destination = request.destination;
    if (destination.place == RestorePlace::Folder && !destination.keep_full_path)
        return destination.folder;
    // Both callbacks look at the disk as it is now, so this has to be called after
    // place_restored().
    if (destination.place == RestorePlace::Folder) {
        return restored_folder(
            destination.folder, request.paths, [](const QString& path) { return QFileInfo(path).isDir(); },
            [](const QString& path) {
                return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            });
    }
    // A single restored folder is shown itself: one placement at /home/a/Docs gives /home/a/Docs.
    // A single file, or several items, give the folder they share.
    if (placements.size() == 1 && QFileInfo(placements.first().destination).isDir())
        return placements.first().destination;
    return common_destination_folder(placements);
}
} // namespace

// The meter reads m_request.size and not request.size, because request has been moved from by
// then. This relies on m_request being declared before m_meter.
RestoreThread::RestoreThread(RestoreRequest request, QString password, QObject* parent)
    : QThread(parent), m_password(std::move(password)), m_request(std::move(request)), m_meter(m_request.size)
{
    // These types travel in signals emitted from the worker thread, and a queued connection can
    // only carry types the meta-object system knows.
    qRegisterMetaType<RestoreReport>();
    qRegisterMetaType<RestoreStatus>();
    qRegisterMetaType<Conflicts>();
}

// The rule is fixed to Replace, so this form never asks about conflicts. The empty size means the
// amount is not known, and the empty sources mean that every path is of snapshot_id.
RestoreThread::RestoreThread(QString password, QString computer_id, QString snapshot_id, QString target,
                             QStringList paths, QObject* parent)
    : RestoreThread(RestoreRequest{std::move(computer_id),
                                   std::move(snapshot_id),
                                   {},
                                   std::move(paths),
                                   RestoreDestination{RestorePlace::Folder, std::move(target), true},
                                   ConflictRule::Replace,
                                   {},
                                   {}},
                    std::move(password), parent)
{
}

void RestoreThread::stop()
{
    // The flag is set before the mutex is taken. wait_for_answer() tests it while holding that
    // mutex, so it either sees the flag or is already waiting when wakeAll() comes; without the
    // lock the wake could fall between its test and its wait and be lost.
    m_stop = true;
    const QMutexLocker locker(&m_answer_mutex);
    m_answered.wakeAll();
}

void RestoreThread::abandon()
{
    // Set before stop(), so that a run woken by the stop already finds it and emits no closing
    // signal. The staging folder is still removed.
    m_abandoned = true;
    stop();
}

void RestoreThread::answer_conflicts(std::optional<ConflictRule> rule)
{
    const QMutexLocker locker(&m_answer_mutex);
    // An empty rule is an answer too: the outer optional then holds a value, which ends the wait,
    // and the inner one is empty, which stops the restore.
    m_answer = rule;
    m_answered.wakeAll();
}

std::optional<ConflictRule> RestoreThread::wait_for_answer(const Conflicts& conflicts)
{
    {
        // An old answer is cleared before the question goes out, so a quick reply is not wiped.
        // The lock is released before the emit, because a directly connected slot that calls
        // answer_conflicts() takes the same mutex and would deadlock.
        const QMutexLocker locker(&m_answer_mutex);
        m_answer.reset();
    }
    if (!m_abandoned)
        emit conflicts_found(conflicts);
    QMutexLocker locker(&m_answer_mutex);
    // A condition variable can wake without cause, hence the loop over both conditions.
    while (!m_answer && !m_stop)
        m_answered.wait(&m_answer_mutex);
    // A stop wins over an answer that came at the same time.
    if (m_stop || !m_answer)
        return std::nullopt;
    return *m_answer;
}

void RestoreThread::run()
{
    Logger& logger = get_logger();
    const auto fail = [this] {
        if (!m_abandoned)
            emit failed();
    };
    const ComputerFetch fetched = get_computer(m_request.computer_id);
    const std::optional<Computer> computer = computer_for_engine(fetched, m_request.computer_id);
    if (!computer) {
        logger.error(QStringLiteral("Restore failed. Could not get the computer: response code = %1")
                         .arg(fetched.connected ? QString::number(fetched.status) : fetched.error));
        fail();
        return;
    }
    // Held by name so that it lasts until run() returns; a temporary would end with this
    // statement.
    const UserEngineRun waited_on(computer->id);
    const QStringList filters = restore_filter_paths(m_request.paths);
    const RestoreDestination& destination = m_request.destination;
    // The whole snapshot's items are known once it has arrived; until then its destinations lie below
    // the chosen folder, or the home folder, where a snapshot's files usually are.
    QList<Placement> placements = plan_placements(filters, destination);
    const QString destination_folder = !filters.isEmpty() ? common_destination_folder(placements)
                                       : destination.place == RestorePlace::Folder ? destination.folder
                                                                                   : home_folder();
    const Result<QString> staging = make_staging_folder(destination_folder);
    if (!staging) {
        logger.error(
            QStringLiteral("Restore failed: no staging folder could be made (%1).").arg(staging.error()));
        if (!m_abandoned)
            emit not_writable(staging.error());
        return;
    }
    // Set before the guard below, which reads it when run() leaves. The returns above come before
    // there is a folder to remove.
    m_staging = *staging;
    // However the run ends, nothing of the staging folder stays.
    const auto cleanup = qScopeGuard([this] { remove_staging_folder(m_staging); });

    // One log file for the whole restore, named after the day it started.
    const QString log_path = LOGS_PATH() + QStringLiteral("/restore-") +
                             clock_now().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".txt");
    // Taken before the engine writes, since restores of the same day share the file. If earlier
    // ones left 4,000 bytes, a failure is later judged from byte 4,000 on; a file that does not
    // exist yet gives 0.
    m_log_start = QFileInfo(log_path).size();
    const QList<RestoreSource> sources = !m_request.sources.isEmpty()
                                             ? m_request.sources
                                             : QList<RestoreSource>{{m_request.snapshot_id, m_request.paths}};
    // Every plan writes into the same staging folder, and the runs follow the order of the
    // sources.
    std::vector<RestorePlan> plans;
    for (const RestoreSource& source : sources)
        plans.push_back(plan_restore(*computer, source.snapshot_id, m_staging,
                                     sources.size() == 1 ? filters : restore_filter_paths(source.paths)));
    const int runs = int(plans.size());
    if (runs > 1)
        logger.info(QStringLiteral("The restore takes %1 engine runs, one for each snapshot.").arg(runs));
    // Read once before the first run, so the elapsed time spans all runs.
    m_started_ms = elapsed_ms();
    for (int run = 0; run < runs; ++run) {
        // The stop is tested here as well, so that one arriving between two runs starts no further
        // engine.
        if (m_stop || !run_engine(plans.at(size_t(run)), log_path, run, runs)) {
            fail();
            return;
        }
    }
    // This has to look before placing, which moves the items out of the staging folder. Missing
    // paths do not end the run: what did arrive is still put in place, and the result is then
    // incomplete.
    const QStringList missing = missing_after_restore(m_staging, m_request.paths);
    if (missing.isEmpty()) {
        m_meter.checked();
        report_progress();
    }
    // For a whole snapshot the staging folder itself tells what there is to place: entries "etc"
    // and "home" become "/etc" and "/home". QDir::System is needed to list special files and
    // broken links too.
    if (filters.isEmpty()) {
        QStringList top;
        for (const QString& name :
             QDir(m_staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            top.append(QLatin1Char('/') + name);
        placements = plan_placements(top, destination);
    }

    std::optional<ConflictRule> rule = m_request.rule;
    if (!rule) {
        const Conflicts conflicts = find_conflicts(placements, m_staging, [this] { return m_stop.load(); });
        if (conflicts.count > 0) {
            rule = wait_for_answer(conflicts);
            if (!rule) {
                logger.info("Restore stopped at the question what to do with the files already there.");
                fail();
                return;
            }
        }
    }
    // The rule is still empty here only when no conflict was counted; something that turns up in
    // the meantime then falls under KeepBoth and not Replace.
    const PlacingOutcome outcome =
        place_restored(placements, m_staging, rule.value_or(ConflictRule::KeepBoth), m_request.snapshot_time,
                       destination.os, [this] { return m_stop.load(); });
    logger.info(QStringLiteral("Restore put in place: %1 restored, %2 kept beside, %3 skipped, %4 unchanged, "
                               "%5 failed.")
                    .arg(outcome.restored)
                    .arg(outcome.kept_beside)
                    .arg(outcome.skipped)
                    .arg(outcome.unchanged)
                    .arg(outcome.failures.size()));
    for (const PlacingOutcome::Failure& failure :
         outcome.failures.first(std::min<qsizetype>(20, outcome.failures.size())))
        logger.error(QStringLiteral("Not put in place: %1 (%2)").arg(failure.path, failure.detail));
    // Items placed before the stop are not taken back here, which is why the counts are logged
    // first.
    if (outcome.stopped) {
        fail();
        return;
    }
    const QString target = shown_folder(m_request, placements);
    if (!missing.isEmpty()) {
        constexpr qsizetype logged = 20;
        logger.error(
            QStringLiteral("Restore incomplete: %1 of the chosen paths did not arrive:").arg(missing.size()));
        for (const QString& path : missing.first(std::min(missing.size(), logged)))
            logger.error(path);
        if (!m_abandoned)
            emit incomplete(target, missing);
        return;
    }
    logger.info("Restore successful.");
    // Reached also when some items could not be put in place; the outcome carries those failures
    // to the report.
    if (!m_abandoned)
        emit restored(RestoreReport{destination, target, outcome});
}

void RestoreThread::report_progress()
{
    if (m_abandoned)
        return;
    const RestoreStatus status = m_meter.status();
    emit progressed(status);
    emit restore_progress_update(restore_percent_text(status.percent));
}

// Succeeds only on exit code 0 without a stop. m_failure is set only after an engine has run; the
// earlier returns leave it None.
bool RestoreThread::run_engine(const RestorePlan& plan, const QString& log_path, int run, int runs)
{
    Logger& logger = get_logger();
    // The paths go to the engine in a file of its own, owner-only, removed when the run ends.
    QTemporaryFile include_file(TMP_PATH() + QStringLiteral("/restore-paths-XXXXXX.txt"));
    // An empty list stands for the whole snapshot, and no file is written for it.
    if (!plan.paths.isEmpty()) {
        QDir().mkpath(TMP_PATH());
        const QByteArray text = plan.include_file_text();
        // write() may only fill the buffer, so a full disk can show up as late as flush().
        if (!include_file.open() || include_file.write(text) != text.size() || !include_file.flush()) {
            logger.error(QStringLiteral("Restore failed: the list of paths for the engine could not be "
                                        "written (%1).")
                             .arg(include_file.errorString()));
            return false;
        }
        // Closing keeps the file on disk for the engine to read; it is deleted when include_file
        // goes out of scope, after both attempts.
        include_file.close();
        logger.info(QStringLiteral("The engine restores %1 paths of snapshot %2 in one run.")
                        .arg(plan.paths.size())
                        .arg(plan.snapshot_id.left(8)));
    }
    // A lock that another run holds is found at once; it is then waited for, and the notice says so.
    // (In JSON the engine does not say that it waits.)
    bool stopped = false;
    int exit_code = -1;
    FailureKind outage = FailureKind::None;
    // The second pass happens only when the first ended with ENGINE_EXIT_LOCKED; any other exit
    // code, or a stop, leaves the loop.
    for (const bool wait_for_lock : {false, true}) {
        if (wait_for_lock) {
            logger.info("The backup storage is locked by another run; the restore waits for it.");
            m_meter.waiting_for_lock(true);
            report_progress();
        }
        QString error;
        std::unique_ptr<EngineChild> child =
            run_restore(plan.command(include_file.fileName(), wait_for_lock), log_path, &error);
        if (!child)
            return false;
        // The second attempt belongs to the same run, so the meter hears of its start once.
        if (!wait_for_lock) {
            m_meter.start_run(run, runs);
            report_progress();
        }
        stopped = child->read_lines(
            [this] { return m_stop.load(); },
            [&](const QByteArray& line) {
                const QByteArray trimmed = line.trimmed();
                if (trimmed.isEmpty())
                    return;
                QJsonParseError parse;
                const QJsonDocument json = QJsonDocument::fromJson(trimmed, &parse);
                if (parse.error != QJsonParseError::NoError || !json.isObject()) {
                    std::fputs((trimmed + '\n').constData(), stdout); // the engine's plain text
                    return;
                }
                // JSON objects that are not a status are passed over in silence.
                if (const std::optional<EngineRestoreStatus> status = engine_restore_status(json.object())) {
                    m_meter.engine_status(*status, elapsed_ms() - m_started_ms);
                    report_progress();
                }
            });
        exit_code = child->exit_code();
        outage = child->outage();
        if (stopped || exit_code != ENGINE_EXIT_LOCKED)
            break;
    }
    std::fflush(stdout);
    if (exit_code == 0 && !stopped)
        return true;
    // The order decides what is reported: a stop is no failure of the engine, an outage the child
    // noticed comes next, and only then are the exit code and this restore's part of the log
    // examined.
    m_failure =
        stopped ? FailureKind::None
        : outage != FailureKind::None
            ? outage
            : restore_failure(classify_engine_failure(exit_code, read_bytes_from(log_path, m_log_start)));
    logger.error(QStringLiteral("Restore failed: the engine ended with exit code %1 (%2).")
                     .arg(exit_code)
                     .arg(stopped ? QStringLiteral("stopped") : failure_kind_name(m_failure)));
    return false;
}
