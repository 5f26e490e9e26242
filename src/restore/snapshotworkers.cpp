/*
 * Does the slow part of browsing backups on worker threads, each run handing its result back
 * through signals. The list run asks the service for the computer, then the engine for its
 * snapshots, and stores that answer; the tree run tries the disk index first and turns to service
 * and engine only without one. The history run reads the moments of the kept list, so what it sees
 * depends on what a list run stored earlier. The first two poll an atomic flag before emitting, so
 * an abandoned run ends silently.
 */
#include "snapshotworkers.h"

#include "engine/turn.h"

#include "account/api.h"
#include "engine/apirestic.h"
#include "engine/engineprocess.h"
#include "foundation/logger.h"
#include "snapshots/snapshotlist.h"
#include "snapshots/snapshotloading.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <utility>

QJsonArray sort_snapshots(const QJsonArray& snapshots)
{
    QList<QJsonValue> list(snapshots.begin(), snapshots.end());
    // Compares text, not parsed dates: "2026-01-02T…" goes ahead of "2026-01-01T…", and a record
    // without a time yields an empty text and ends up last.
    std::stable_sort(list.begin(), list.end(), [](const QJsonValue& a, const QJsonValue& b) {
        return a.toObject().value(QStringLiteral("time")).toString() >
               b.toObject().value(QStringLiteral("time")).toString();
    });
    QJsonArray sorted;
    for (const QJsonValue& value : list)
        sorted.append(value);
    return sorted;
}

SnapshotsThread::SnapshotsThread(QString computer_id, QString password, QObject* parent)
    : QThread(parent), m_computer_id(std::move(computer_id)), m_password(std::move(password))
{
}

void SnapshotsThread::run()
{
    Logger& logger = get_logger();
    const ComputerFetch fetched = get_computer(m_computer_id);
    const std::optional<Computer> computer = computer_for_engine(fetched, m_computer_id);
    if (!fetched.computer)
        logger.error(QStringLiteral("Snapshots thread failed. Could not get the computer: response code = %1")
                         .arg(fetched.connected ? QString::number(fetched.status) : fetched.error));
    // Only a missing computer without an outage ends here; during an outage the run goes on to the
    // kept list.
    if (!computer && !service_outage(fetched)) {
        if (!m_abandoned)
            emit loaded(std::nullopt);
        return;
    }
    if (computer) {
        if (!m_abandoned)
            emit named(computer->name);
        // Must stay a named local: it lasts until this block closes, and being declared before the
        // child it is destroyed after it.
        const UserEngineRun waited_on(computer->id);
        const EngineSettings settings = engine_settings_from_config();
        EngineChild child;
        QByteArray output;
        // A failed start needs no branch of its own: the output stays empty, does not parse, and
        // the kept list is used.
        if (child.start(engine_command(*computer, EngineOperation::Snapshots, snapshots_arguments(settings),
                                       settings, engine_context()),
                        QString())) {
            if (child.read_lines([this] { return m_abandoned.load(); },
                                 [&](const QByteArray& line) { output += line + '\n'; }))
                return; // abandoned
        }
        QJsonParseError error;
        const QJsonDocument json = QJsonDocument::fromJson(output, &error);
        // An empty array passes and is reported as an empty list, which differs from no list at
        // all.
        if (error.error == QJsonParseError::NoError && json.isArray()) {
            logger.info("Snapshots loaded.");
            // Stored in the engine's order and sorted only for the signal; a failed save is logged
            // and the list is still delivered.
            if (const Status kept = save_snapshot_list(m_computer_id, json.array()); !kept)
                logger.error(QStringLiteral("The snapshot list could not be kept: %1").arg(kept.error()));
            if (!m_abandoned)
                emit loaded(sort_snapshots(json.array()));
            return;
        }
        logger.error(QStringLiteral("Snapshots thread failed: the snapshot list is not a JSON array."));
    }
    // Neither the service nor the storage: the snapshots opened here before can still be restored from.
    const QJsonArray saved = saved_snapshots_with_index(m_computer_id);
    if (saved.isEmpty()) {
        if (!m_abandoned)
            emit loaded(std::nullopt);
        return;
    }
    logger.info(
        QStringLiteral("The kept snapshot list is used: %1 snapshots with an index.").arg(saved.size()));
    // One check covers both signals, so the notice is not sent without its list.
    if (!m_abandoned) {
        emit only_saved();
        emit loaded(sort_snapshots(saved));
    }
}

SnapshotThread::SnapshotThread(QString password, QString snapshot_id, QString computer_id, QObject* parent)
    : QThread(parent), m_password(std::move(password)), m_snapshot_id(std::move(snapshot_id)),
      m_computer_id(std::move(computer_id))
{
}

void SnapshotThread::run()
{
    Logger& logger = get_logger();
    if (SharedSnapshotIndex index = open_saved_index(m_snapshot_id)) {
        logger.info(QStringLiteral("Snapshot loaded from its index (%1 nodes).").arg(index->size()));
        if (!m_abandoned)
            emit loaded(index);
        // Comes after the signal so that the history work does not delay showing the tree.
        note(*index);
        return;
    }
    const ComputerFetch fetched = get_computer(m_computer_id);
    const std::optional<Computer> computer = computer_for_engine(fetched, m_computer_id);
    if (!computer) {
        logger.error(QStringLiteral("Snapshot thread failed. Could not get the computer: response code = %1")
                         .arg(fetched.connected ? QString::number(fetched.status) : fetched.error));
        if (!m_abandoned)
            emit failed(service_outage(fetched));
        return;
    }
    const UserEngineRun waited_on(computer->id);
    const SnapshotListing listing =
        list_snapshot(*computer, m_snapshot_id, [this] { return m_abandoned.load(); });
    if (listing.abandoned)
        return;
    if (!listing.index) {
        logger.error(QStringLiteral("Snapshot load failed: %1").arg(listing.error));
        // The computer was found, so this failure is not reported as offline.
        if (!m_abandoned)
            emit failed(false);
        return;
    }
    logger.info("Snapshot loaded.");
    if (!m_abandoned)
        emit loaded(listing.index);
    note(*listing.index);
}

void SnapshotThread::note(const SnapshotIndex& index)
{
    if (m_abandoned)
        return;
    note_in_history(m_computer_id, m_snapshot_id, index);
    // Checked again because the flag may be set while the history is written; the changes stay,
    // only the signal is dropped.
    if (!m_abandoned)
        emit history_noted();
}

HistoryThread::HistoryThread(QString computer_id, QObject* parent)
    : QThread(parent), m_computer_id(std::move(computer_id))
{
    // The signal is emitted from the worker thread, and a queued connection can carry this type
    // only once it is registered.
    qRegisterMetaType<SharedFileHistory>();
}

void HistoryThread::run()
{
    emit loaded(std::make_shared<const FileHistory>(
        FileHistory::load(m_computer_id, kept_snapshot_moments(m_computer_id))));
}
