/*
 * Runs a restore on its own thread, from fetching the computer to the closing signal. The engine's
 * runs fill a staging folder, the arrivals are checked against the chosen paths, and the items are
 * then placed at their destination, after a question to the user if something is in the way and no
 * rule was given. The stop flag is looked at between and during these steps, and the abandon flag
 * silences the signals. The meter is fed from both the engine's messages and counts of the staging
 * folder. The mutex and wait condition serve just the question and its answer.
 */
#include "restorethread.h"

#include "account/api.h"
#include "engine/operations.h"
#include "foundation/clock.h"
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

#include <algorithm>
#include <cstdio>
#include <vector>

std::optional<double> restore_percent(const QJsonObject& message)
{
    const QString type = message.value(QStringLiteral("message_type")).toString();
    // The engine reports a fraction, so 0.4567 becomes 45.67; a status without the field reads as
    // 0.
    if (type == QLatin1String("status"))
        return message.value(QStringLiteral("percent_done")).toDouble() * 100.0;
    if (type == QLatin1String("summary"))
        return 100.0;
    return std::nullopt;
}

QString restore_progress_text(int run, int runs, double percent)
{
    // Run 1 of 2 at 50 percent gives (100 + 50) / 2, shown as "75.00".
    return restore_percent_text((run * 100.0 + percent) / std::max(runs, 1));
}

namespace {
// One clock for the process, started at the first call. Its readings mean something only as
// differences from each other.
QElapsedTimer& process_clock()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock;
}

qint64 elapsed_ms()
{
    return process_clock().elapsed();
}

// Where the user is to look once the files are in place.
QString shown_folder(const RestoreRequest& request, const QList<Placement>& placements)
{
    const RestoreDestination& destination = request.destination;
    // Without the full original paths the items land directly in the chosen folder, so there is
    // nothing to search for.
    if (destination.place == RestorePlace::Folder && !destination.keep_full_path)
        return destination.folder;
    if (destination.place == RestorePlace::Folder) {
        return restored_folder(
            destination.folder, request.paths, [](const QString& path) { return QFileInfo(path).isDir(); },
            [](const QString& path) {
                return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            });
    }
    // A single restored folder is shown itself; a single file, or several items, are shown by the
    // folder they have in common.
    if (placements.size() == 1 && QFileInfo(placements.first().destination).isDir())
        return placements.first().destination;
    return common_destination_folder(placements);
}
} // namespace

RestoreThread::RestoreThread(RestoreRequest request, QString password, QObject* parent)
    : QThread(parent), m_password(std::move(password)), m_request(std::move(request)), m_meter(m_request.size)
{
    // The signals are emitted from run() on the new thread, and a queued connection can carry
    // these types only once they are registered.
    qRegisterMetaType<RestoreReport>();
    qRegisterMetaType<RestoreStatus>();
    qRegisterMetaType<Conflicts>();
}

// No size is passed here, so the meter's total is 0 and the percentage comes from the engine's
// messages alone. The fixed rule means that no question is asked.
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
    // The flag is set before the lock is taken. A waiting thread tests it under the same mutex, so
    // it either sees the flag or is already asleep when the wake-up comes; without the lock the
    // wake-up could fall between its test and its sleep.
    m_stop = true;
    const QMutexLocker locker(&m_answer_mutex);
    m_answered.wakeAll();
}

void RestoreThread::abandon()
{
    // Set before stop(), so that a run which ends because of the stop already finds itself
    // abandoned and emits nothing.
    m_abandoned = true;
    stop();
}

void RestoreThread::answer_conflicts(std::optional<ConflictRule> rule)
{
    const QMutexLocker locker(&m_answer_mutex);
    // The member is an optional inside an optional: the outer one says that an answer came, the
    // inner one is empty when the answer was to stop.
    m_answer = rule;
    m_answered.wakeAll();
}

std::optional<ConflictRule> RestoreThread::wait_for_answer(const Conflicts& conflicts)
{
    {
        // An old answer is cleared before the question goes out, never after, or a quick reply
        // would be lost. The lock is released before the signal because a directly connected slot
        // may call answer_conflicts(), which takes the same mutex.
        const QMutexLocker locker(&m_answer_mutex);
        m_answer.reset();
    }
    if (!m_abandoned)
        emit conflicts_found(conflicts);
    QMutexLocker locker(&m_answer_mutex);
    // The loop is needed because a wait can also end without an answer or a stop.
    while (!m_answer && !m_stop)
        m_answered.wait(&m_answer_mutex);
    // A stop takes precedence over an answer that came at the same time.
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
    // An empty list means the whole snapshot from here on, not that nothing was chosen.
    const QStringList filters = restore_filter_paths(m_request.paths);
    const RestoreDestination& destination = m_request.destination;
    // The whole snapshot's items are known once it has arrived; until then its destinations lie below
    // the chosen folder, or the home folder, where a snapshot's files usually are.
    QList<Placement> placements = plan_placements(filters, destination);
    const QString destination_folder = !filters.isEmpty() ? common_destination_folder(placements)
                                       : destination.place == RestorePlace::Folder ? destination.folder
                                                                                   : home_folder();
    // Failure here has its own signal, not_writable, so the user can be told about the folder
    // rather than about a failed restore.
    const Result<QString> staging = make_staging_folder(destination_folder);
    if (!staging) {
        logger.error(
            QStringLiteral("Restore failed: no staging folder could be made (%1).").arg(staging.error()));
        if (!m_abandoned)
            emit not_writable(staging.error());
        return;
    }
    // Kept as a member because measure() counts this folder while the engine writes to it. The
    // guard below must come after this assignment, and it acts on each return that follows, once
    // the closing signal has been emitted.
    m_staging = *staging;
    // However the run ends, nothing of the staging folder stays.
    const auto cleanup = qScopeGuard([this] { remove_staging_folder(m_staging); });

    // One log file for the whole restore, named after the day it started.
    const QString log_path = LOGS_PATH() + QStringLiteral("/restore-") +
                             clock_now().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".txt");
    const QList<RestoreSource> sources = !m_request.sources.isEmpty()
                                             ? m_request.sources
                                             : QList<RestoreSource>{{m_request.snapshot_id, m_request.paths}};
    // The plans are all made before the first run, since the progress needs the total number of
    // runs as its divisor.
    std::vector<RestorePlan> plans;
    int runs = 0;
    for (const RestoreSource& source : sources) {
        plans.push_back(plan_restore(*computer, source.snapshot_id, m_staging,
                                     sources.size() == 1 ? filters : restore_filter_paths(source.paths)));
        runs += plans.back().runs();
    }
    if (plans.size() > 1)
        logger.info(QStringLiteral("The restore takes %1 engine runs from %2 snapshots.")
                        .arg(runs)
                        .arg(plans.size()));
    else if (runs > 1)
        logger.info(QStringLiteral("The restore takes %1 engine runs.").arg(runs));
    m_started_ms = elapsed_ms();
    int run = 0;
    for (const RestorePlan& plan : plans) {
        // The run number carries on from one plan to the next. With plans of 2 and 3 runs, the
        // second plan starts as run 2 of 5, at 40 percent.
        for (int part = 0; part < plan.runs(); ++part, ++run) {
            // Testing the flag here keeps a stop that came between two runs from starting another
            // engine.
            if (m_stop || !run_engine(plan.run(part), log_path, run, runs)) {
                fail();
                return;
            }
        }
    }
    // This must come before the placing, which moves the files out of the staging folder. Missing
    // paths do not end the restore: what arrived is still placed, the percentage stays below 100,
    // and the paths are reported at the end.
    const QStringList missing = missing_after_restore(m_staging, m_request.paths);
    if (missing.isEmpty()) {
        m_meter.checked();
        report_progress();
    }
    // For a whole snapshot the first plan was made without any path. The names at the top of the
    // staging folder, such as "home", now become "/home" and are planned as if they had been
    // ticked.
    if (filters.isEmpty()) {
        QStringList top;
        for (const QString& name :
             QDir(m_staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            top.append(QLatin1Char('/') + name);
        placements = plan_placements(top, destination);
    }

    std::optional<ConflictRule> rule = m_request.rule;
    // Only a request without a rule looks for conflicts; with a rule the thread goes straight on
    // to the placing.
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
    // The rule is still empty when no conflict was found, and KeepBoth is passed on then.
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
    // At most 20 failures are logged. The minimum is needed because first() must not be asked for
    // more entries than there are.
    for (const PlacingOutcome::Failure& failure :
         outcome.failures.first(std::min<qsizetype>(20, outcome.failures.size())))
        logger.error(QStringLiteral("Not put in place: %1 (%2)").arg(failure.path, failure.detail));
    // A stop during the placing ends as failed; items already in place are not taken back here.
    if (outcome.stopped) {
        fail();
        return;
    }
    // Worked out after the placing because it looks at the disk to tell folders from files.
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
    // Items that could not be put in place do not change the signal; the receiver finds them in
    // the report's outcome.
    if (!m_abandoned)
        emit restored(RestoreReport{destination, target, outcome});
}

void RestoreThread::report_progress()
{
    if (m_abandoned)
        return;
    // Both signals are made from one status, so the number and the text agree.
    const RestoreStatus status = m_meter.status();
    emit progressed(status);
    emit restore_progress_update(restore_percent_text(status.percent));
}

void RestoreThread::measure(bool now)
{
    const qint64 at = elapsed_ms();
    if (!now && at < m_next_measure_ms)
        return;
    m_meter.arrived(arrived_size(m_staging), at - m_started_ms);
    // About once a second, and never more than a tenth of the time on counting.
    const qint64 took = elapsed_ms() - at;
    // A count that took 50 ms is followed by a pause of 1000 ms, one that took 250 ms by a pause
    // of 2500 ms.
    m_next_measure_ms = elapsed_ms() + std::max<qint64>(1000, took * 10);
    report_progress();
}

bool RestoreThread::run_engine(const EngineCommand& command, const QString& log_path, int run, int runs)
{
    Logger& logger = get_logger();
    QString error;
    std::unique_ptr<EngineChild> child = run_restore(command, log_path, &error);
    if (!child)
        return false;
    // Lifts the percentage to where this run begins, even if the engine never reports a share of
    // its own.
    m_meter.engine_share(run, runs, 0);
    measure(true);
    const bool stopped = child->read_lines(
        [this] {
            // Without a known size the bytes cannot give a percentage, so the walk through the
            // staging folder is spared while the engine runs.
            if (m_request.size.bytes > 0)
                measure(false);
            return m_stop.load();
        },
        [&](const QByteArray& line) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed.isEmpty())
                return;
            QJsonParseError parse;
            const QJsonDocument json = QJsonDocument::fromJson(trimmed, &parse);
            if (parse.error != QJsonParseError::NoError || !json.isObject()) {
                std::fputs((trimmed + '\n').constData(), stdout); // the engine's plain-text progress
                return;
            }
            // Messages of other types carry no percentage and are passed over.
            if (const std::optional<double> percent = restore_percent(json.object())) {
                m_meter.engine_share(run, runs, *percent);
                report_progress();
            }
        });
    std::fflush(stdout);
    const int exit_code = child->exit_code();
    // A stopped run counts as failed even when the engine's exit code is 0, since its files may be
    // incomplete.
    if (exit_code == 0 && !stopped) {
        m_meter.engine_share(run, runs, 100);
        measure(true);
        return true;
    }
    logger.error("Restore failed:");
    logger.error(exit_code);
    return false;
}
