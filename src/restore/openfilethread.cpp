/*
 * Copies a single file out of a backup on a worker thread and reports where the copy lies. The run
 * looks up the computer's record, makes a private folder, streams the engine's output into a new
 * file and then emits ready or failed. The arguments are stored before the thread starts; after
 * that the abandoned flag is the one value changed from outside, which is why it is atomic.
 */
#include "openfilethread.h"

#include "engine/turn.h"

#include "account/api.h"
#include "engine/operations.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/paths.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

QString opened_copies_folder()
{
    return HOME_PATH() + QStringLiteral("/opened");
}

void remove_opened_copies()
{
    remove_tree(opened_copies_folder());
}

// Counts a megabyte as 1,000,000 bytes, so the default of 200 gives 200,000,000. Text that is no
// number, zero and negative values fall back to that default.
qint64 open_confirm_bytes()
{
    bool ok = false;
    const qint64 megabytes =
        config()
            .value(QStringLiteral("general"), QStringLiteral("open_confirm_mb"), QStringLiteral("200"))
            .toLongLong(&ok);
    return (ok && megabytes > 0 ? megabytes : 200) * 1000 * 1000;
}

OpenFileThread::OpenFileThread(QString password, QString computer_id, QString snapshot_id, QString path,
                               QObject* parent)
    : QThread(parent), m_password(std::move(password)), m_computer_id(std::move(computer_id)),
      m_snapshot_id(std::move(snapshot_id)), m_path(std::move(path))
{
}

void OpenFileThread::run()
{
    Logger& logger = get_logger();
    // Every failing path ends here, so an abandoned run stays silent without each of them testing
    // the flag.
    const auto fail = [this] {
        if (!m_abandoned)
            emit failed();
    };
    const ComputerFetch fetched = get_computer(m_computer_id);
    const std::optional<Computer> computer = computer_for_engine(fetched, m_computer_id);
    if (!computer) {
        // The log gets the status number when the service answered and the connection's error when
        // it did not.
        logger.error(QStringLiteral("A file could not be opened: no computer record (%1).")
                         .arg(fetched.connected ? QString::number(fetched.status) : fetched.error));
        fail();
        return;
    }
    // A named object and not a temporary: it has to last until run returns, so that it spans the
    // whole copying.
    const UserEngineRun waited_on(computer->id);
    // A folder of its own for each copy, so that the copy keeps its name.
    const QString base = opened_copies_folder();
    const QString folder =
        base + QLatin1Char('/') + QString::number(QRandomGenerator::global()->generate64(), 36);
    // Both folders are closed to other users before the copy exists in them.
    const auto owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    if (!QDir().mkpath(folder) || !QFile::setPermissions(base, owner_only) ||
        !QFile::setPermissions(folder, owner_only)) {
        logger.error(QStringLiteral("A file could not be opened: %1 could not be made.").arg(folder));
        fail();
        return;
    }
    const QString name = m_path.mid(m_path.lastIndexOf(QLatin1Char('/')) + 1);
    const QString copy = folder + QLatin1Char('/') + name;
    QFile file(copy);
    // NewOnly refuses a file that already exists, so a copy is never written over another one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        logger.error(QStringLiteral("A file could not be opened: %1 could not be written.").arg(copy));
        fail();
        return;
    }
    // Narrowed while the file is still empty, before the engine delivers any content.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString log_path = LOGS_PATH() + QStringLiteral("/restore-") +
                             clock_now().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".txt");
    QString error;
    std::unique_ptr<EngineChild> child = run_dump(*computer, m_snapshot_id, m_path, log_path, &error);
    if (!child) {
        file.remove();
        fail();
        return;
    }
    // Streamed: a large file never sits in memory whole.
    QByteArray buffer;
    // Once a write falls short this stays false: the loop reads on until the engine ends, but
    // writes no more.
    bool written = true;
    for (;;) {
        if (m_abandoned) {
            child->terminate();
            break;
        }
        const EngineChild::Read read = child->read_available(&buffer, 100);
        if (!buffer.isEmpty()) {
            written = written && file.write(buffer) == buffer.size();
            buffer.clear();
        }
        // Tested after the buffer is written, so bytes that arrive together with the end are kept.
        if (read == EngineChild::Read::Ended)
            break;
    }
    file.close();
    // An abandoned run comes through here too: its partial copy is removed, without a log line or
    // a signal.
    if (m_abandoned || !written || child->exit_code() != 0) {
        if (!m_abandoned)
            logger.error(
                QStringLiteral("A file could not be opened: the engine ended with %1%2.")
                    .arg(child->exit_code())
                    .arg(written ? QString() : QStringLiteral(", and the copy could not be written")));
        remove_tree(folder);
        fail();
        return;
    }
    // Read-only: a change made in the opened program cannot be taken for the backed-up file.
    QFile::setPermissions(copy, QFileDevice::ReadOwner);
    logger.info(QStringLiteral("One file of snapshot %1 was opened from a copy.").arg(m_snapshot_id));
    if (!m_abandoned)
        emit ready(copy);
}
