#include "repository.h"

#include "engine/operations.h"
#include "foundation/errorreport.h"
#include "foundation/logger.h"

#include <QThread>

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
        last = init_repo(computer);
        if (last.started && last.exit_code == 0)
            break;
        logger.info(QStringLiteral("%1 attempt is failed, going to sleep.").arg(attempt));
        QThread::msleep(retry.pause_ms);
    }
    const QString output = QString::fromUtf8(last.output).trimmed();
    const QString errors = last.started ? QString::fromUtf8(last.errors).trimmed() : last.error;
    logger.info(QStringLiteral("repo is created? : %1 stdout: %2; stderr: %3 ret = %4")
                    .arg(last.exit_code)
                    .arg(output, errors, last.describe()));
    if (!last.started || last.exit_code != 0) {
        const QString message = QStringLiteral("Repository is not created: %1; stdout: %2; stderr: %3")
                                    .arg(computer.uuid, output, errors);
        errorreport::capture_message(message, QStringLiteral("error"));
        return {false, message};
    }
    return {true, {}};
}
