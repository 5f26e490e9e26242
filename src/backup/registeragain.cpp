/*
 * Gives a computer that the service no longer knows a replacement, in steps that a later call can
 * pick up. Under a process-wide lock it re-reads the configuration, accepts a computer another
 * worker has already saved, and otherwise takes the pending computer or creates a new one. The
 * repository follows during an engine turn, and the saved id changes last. Each way out is a
 * RegistrationAgain holding a computer, an error with its kind, or the cancelled mark.
 */
#include "registeragain.h"

#include "account/api.h"
#include "account/registration.h"
#include "engine/turn.h"
#include "foundation/config.h"
#include "foundation/logger.h"

#include <QMutex>

namespace {
const QString META = QStringLiteral("meta");
const QString PENDING = QStringLiteral("pending_computer_id");

RegistrationAgain failed(const QString& error, FailureKind failure)
{
    RegistrationAgain result;
    result.error = error;
    result.failure = failure;
    return result;
}

RegistrationAgain cancelled_now()
{
    RegistrationAgain result;
    result.cancelled = true;
    result.error = QStringLiteral("the registration was cancelled");
    return result;
}

// A computer fetched by id, or why not; a 404 is nothing without a failure.
std::optional<Computer> fetch(const QString& id, RegistrationAgain* failure)
{
    const ComputerFetch fetched = get_computer(id);
    if (fetched.computer)
        return fetched.computer;
    // With a 404 the failure stays untouched, so callers tell "gone" from "could not ask" by
    // whether the error text is empty.
    if (!fetched.connected || fetched.status != 404)
        *failure = failed(QStringLiteral("the computer %1 could not be fetched (%2)")
                              .arg(id, fetched.connected ? QString::number(fetched.status) : fetched.error),
                          classify_service_failure(fetched.failure, fetched.status));
    return std::nullopt;
}
} // namespace

RegistrationAgain register_computer_again(const QString& missing_id, const QString& username,
                                          const QString& password, const RepositoryRetry& retry,
                                          const std::function<bool()>& cancelled)
{
    static QMutex one_at_a_time;
    QMutexLocker lock(&one_at_a_time);
    Logger& logger = get_logger();
    if (cancelled())
        return cancelled_now();

    // A worker that waited here may find the work done by the one before it.
    load_config();
    // An id other than the missing one was saved by another worker and is used if the service
    // knows it. If that one gives a 404 as well, the registration goes on.
    if (const QString current = config().value(META, QStringLiteral("computer_id")); current != missing_id) {
        RegistrationAgain result;
        result.computer = fetch(current, &result);
        if (result.computer || !result.error.isEmpty())
            return result;
    }

    // A computer registered with an empty password gets a repository that no engine run can open.
    if (password.isEmpty())
        return failed(QStringLiteral("no password to register the computer with"),
                      FailureKind::PasswordMissing);

    RegistrationAgain result;
    std::optional<Computer> computer;
    if (const QString pending = config().value(META, PENDING); !pending.isEmpty()) {
        computer = fetch(pending, &result);
        if (!result.error.isEmpty())
            return result;
        if (computer)
            logger.info(
                QStringLiteral("Finishing the set-up of computer %1, registered earlier.").arg(pending));
    }
    // Reached with no pending id, or with one the service answered with a 404; the new id then
    // replaces it.
    if (!computer) {
        const ComputerCreation created = create_computer(username, password);
        if (!created.computer)
            return failed(
                QStringLiteral("the computer could not be registered again: %1").arg(created.message),
                created.status ? classify_service_failure(HttpFailure::None, created.status)
                               : FailureKind::ServiceUnreachable);
        computer = created.computer;
        // A failed save is logged and the set-up goes on. If a later step then fails, the next
        // attempt may not find this id and can register another computer.
        if (const Status saved = config().set(META, PENDING, QString::number(computer->id)); !saved)
            logger.error(QStringLiteral("The registered computer %1 could not be noted: %2")
                             .arg(computer->id)
                             .arg(saved.error()));
    }

    RepositoryCreation repository;
    {
        // The braces end the turn before the configuration is written. Cancellation is asked again
        // because it may have come during the wait for the turn.
        const EngineTurn turn(cancelled);
        if (!turn.held() || cancelled())
            return cancelled_now();
        repository = create_restic_repo_or_die(*computer, password, retry, cancelled);
    }
    if (!repository.created)
        return cancelled() ? cancelled_now() : failed(repository.message, FailureKind::EngineFailed);

    // Both keys change in one update, so the id becomes current and stops being pending together.
    const Status saved = config().update_or_keep([&](IniDocument& d) {
        d.set(META, QStringLiteral("computer_id"), QString::number(computer->id));
        d.set(META, PENDING, QString());
    });
    if (!saved)
        return failed(QStringLiteral("the new computer id could not be saved: %1").arg(saved.error()),
                      FailureKind::LocalFiles);
    logger.info(QStringLiteral("Computer registered again as %1.").arg(computer->id));
    result.computer = computer;
    return result;
}
