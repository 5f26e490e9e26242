/*
 * Runs init_repo until an attempt succeeds, the attempts run out or the caller cancels. The last
 * FinishedProcess carries the outcome out of the loop, and the code after it turns that one result
 * into a RepositoryCreation. The calling thread is blocked throughout, pauses included.
 */
#include "repository.h"

#include "engine/operations.h"
#include "foundation/errorreport.h"
#include "foundation/logger.h"

#include <QDeadlineTimer>
#include <QThread>

namespace {
// An earlier attempt may have created the repository and then lost its answer: the engine then finds
// the repository there, which is what was wanted.
bool already_exists(const FinishedProcess& finished)
{
    return finished.started && finished.errors.contains("config file already exists");
}

// The pause between attempts, cut short by a cancellation.
void pause(int ms, const std::function<bool()>& cancelled)
{
    const QDeadlineTimer deadline(ms);
    // Sleeps in slices of at most 100 ms so that a cancellation is noticed soon: a pause of 250 ms
    // takes roughly 100, 100 and 50.
    while (!deadline.hasExpired() && !(cancelled && cancelled()))
        QThread::msleep(std::min<qint64>(100, std::max<qint64>(1, deadline.remainingTime())));
}
} // namespace

RepositoryCreation create_restic_repo_or_die(const Computer& computer, const QString&,
                                             const RepositoryRetry& retry,
                                             const std::function<bool()>& cancelled)
{
    Logger& logger = get_logger();
    logger.info("Inside create_restic_repo_or_die");
    FinishedProcess last;
    for (int attempt = 0; attempt < retry.attempts; ++attempt) {
        if (cancelled && cancelled())
            break;
        last = init_repo(computer, cancelled);
        if (already_exists(last)) {
            logger.info("The repository exists already.");
            // Turns the engine's failure code into success, both for the check below and for the
            // one after the loop.
            last.exit_code = 0;
        }
        if (last.started && last.exit_code == 0)
            break;
        logger.info(QStringLiteral("%1 attempt is failed, going to sleep.").arg(attempt));
        pause(retry.pause_ms, cancelled);
    }
    // A repository created just before the cancellation still counts as created. A cancelled
    // creation leaves failure at None and sends no error report.
    if (cancelled && cancelled() && !last.succeeded()) {
        logger.info("The repository creation was cancelled.");
        return {
            false,
            QStringLiteral("Repository is not created: %1; the creation was cancelled").arg(computer.uuid)};
    }
    // The engine names the repository in what it prints: never with its user part.
    const QString output = redact_engine_text(QString::fromUtf8(last.output).trimmed());
    const QString errors = last.started ? QString::fromUtf8(last.errors).trimmed() : last.error;
    // The texts go in through one arg call, so a "%3" inside the output is not taken for a
    // placeholder.
    logger.info(QStringLiteral("repo is created? : %1 stdout: %2; stderr: %3 ret = %4")
                    .arg(last.exit_code)
                    .arg(output, errors, last.describe()));
    if (!last.started || last.exit_code != 0) {
        const QString message = QStringLiteral("Repository is not created: %1; stdout: %2; stderr: %3")
                                    .arg(computer.uuid, output, errors);
        errorreport::capture_message(message, QStringLiteral("error"));
        return {false, message,
                last.started ? failure_of(last)
                             : FailureKind::EngineMissing};
    }
    return {true, {}};
}
