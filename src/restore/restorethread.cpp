#include "restorethread.h"

#include "account/api.h"
#include "engine/operations.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/util.h"

#include <QJsonDocument>

#include <cstdio>

std::optional<QString> restore_progress(const QJsonObject& message)
{
    const QString type = message.value(QStringLiteral("message_type")).toString();
    if (type == QLatin1String("status"))
        return QString::number(message.value(QStringLiteral("percent_done")).toDouble() * 100.0, 'f', 2);
    if (type == QLatin1String("summary"))
        return QStringLiteral("100.00");
    return std::nullopt;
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
    if (!fetched.computer) {
        logger.error(QStringLiteral("Restore failed. Could not get the computer: response code = %1")
                         .arg(fetched.connected ? QString::number(fetched.status) : fetched.error));
        if (!m_abandoned)
            emit failed();
        return;
    }
    const QString log_path = LOGS_PATH() + QStringLiteral("/restore-") +
                             clock_now().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".txt");
    QString error;
    std::unique_ptr<EngineChild> child =
        run_restore(*fetched.computer, m_snapshot_id, m_target, m_paths, log_path, &error);
    if (!child) {
        if (!m_abandoned)
            emit failed();
        return;
    }
    const bool stopped = child->read_lines(
        [this] { return m_stop.load(); },
        [this](const QByteArray& line) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed.isEmpty())
                return;
            QJsonParseError parse;
            const QJsonDocument json = QJsonDocument::fromJson(trimmed, &parse);
            if (parse.error != QJsonParseError::NoError || !json.isObject()) {
                std::fputs((trimmed + '\n').constData(), stdout); // the engine's plain-text progress
                return;
            }
            if (const std::optional<QString> progress = restore_progress(json.object());
                progress && !m_abandoned)
                emit restore_progress_update(*progress);
        });
    std::fflush(stdout);
    const int exit_code = child->exit_code();
    if (exit_code == 0 && !stopped) {
        logger.info("Restore successful.");
        if (!m_abandoned)
            emit restored(m_target);
        return;
    }
    logger.error("Restore failed:");
    logger.error(exit_code);
    if (!m_abandoned)
        emit failed();
}
