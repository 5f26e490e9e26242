#include "restorethread.h"

#include "account/api.h"
#include "engine/operations.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "restore/restoreplan.h"

#include <QJsonDocument>

#include <algorithm>
#include <cstdio>

std::optional<double> restore_percent(const QJsonObject& message)
{
    const QString type = message.value(QStringLiteral("message_type")).toString();
    if (type == QLatin1String("status"))
        return message.value(QStringLiteral("percent_done")).toDouble() * 100.0;
    if (type == QLatin1String("summary"))
        return 100.0;
    return std::nullopt;
}

QString restore_progress_text(int run, int runs, double percent)
{
    return QString::number((run * 100.0 + percent) / std::max(runs, 1), 'f', 2);
}

RestoreThread::RestoreThread(QString password, QString computer_id, QString snapshot_id, QString target,
                             QStringList paths, QObject* parent)
    : QThread(parent), m_password(std::move(password)), m_computer_id(std::move(computer_id)),
      m_snapshot_id(std::move(snapshot_id)), m_target(std::move(target)), m_paths(std::move(paths))
{
}

void RestoreThread::run()
{
    Logger& logger = get_logger();
    const ComputerFetch fetched = get_computer(m_computer_id);
    const std::optional<Computer> computer = computer_for_engine(fetched, m_computer_id);
    if (!computer) {
        logger.error(QStringLiteral("Restore failed. Could not get the computer: response code = %1")
                         .arg(fetched.connected ? QString::number(fetched.status) : fetched.error));
        if (!m_abandoned)
            emit failed();
        return;
    }
    // One log file for the whole restore, named after the day it started.
    const QString log_path = LOGS_PATH() + QStringLiteral("/restore-") +
                             clock_now().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".txt");
    const RestorePlan plan = plan_restore(*computer, m_snapshot_id, m_target, restore_filter_paths(m_paths));
    if (plan.runs() > 1)
        logger.info(QStringLiteral("The restore takes %1 engine runs.").arg(plan.runs()));
    for (int run = 0; run < plan.runs(); ++run) {
        if (m_stop || !run_engine(plan.run(run), log_path, run, plan.runs())) {
            if (!m_abandoned)
                emit failed();
            return;
        }
    }
    const QStringList missing = missing_after_restore(m_target, m_paths);
    if (!missing.isEmpty()) {
        constexpr qsizetype logged = 20;
        logger.error(QStringLiteral("Restore incomplete: %1 of the chosen paths are not in %2:")
                         .arg(missing.size())
                         .arg(m_target));
        for (const QString& path : missing.first(std::min(missing.size(), logged)))
            logger.error(path);
        if (!m_abandoned)
            emit incomplete(m_target, missing);
        return;
    }
    logger.info("Restore successful.");
    if (!m_abandoned)
        emit restored(m_target);
}

bool RestoreThread::run_engine(const EngineCommand& command, const QString& log_path, int run, int runs)
{
    Logger& logger = get_logger();
    QString error;
    std::unique_ptr<EngineChild> child = run_restore(command, log_path, &error);
    if (!child)
        return false;
    if (!m_abandoned)
        emit restore_progress_update(restore_progress_text(run, runs, 0));
    const bool stopped = child->read_lines(
        [this] { return m_stop.load(); },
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
            if (const std::optional<double> percent = restore_percent(json.object()); percent && !m_abandoned)
                emit restore_progress_update(restore_progress_text(run, runs, *percent));
        });
    std::fflush(stdout);
    const int exit_code = child->exit_code();
    if (exit_code == 0 && !stopped)
        return true;
    logger.error("Restore failed:");
    logger.error(exit_code);
    return false;
}
