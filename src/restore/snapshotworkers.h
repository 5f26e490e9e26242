#pragma once

#include "snapshots/history.h"
#include "snapshots/snapshotindex.h"

#include <QJsonArray>
#include <QMetaType>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>

Q_DECLARE_METATYPE(SharedSnapshotIndex)
using SharedFileHistory = std::shared_ptr<const FileHistory>;
Q_DECLARE_METATYPE(SharedFileHistory)

// Lists a computer's snapshots, newest first: the engine's listing, which is kept, or while neither
// the service nor the storage can be reached, the kept one. `loaded` carries no list when none could
// be had.
class SnapshotsThread : public QThread
{
    Q_OBJECT
public:
    SnapshotsThread(QString computer_id, QString password, QObject* parent = nullptr);
    // Abandons the run: its child is ended and nothing is reported.
    void abandon() { m_abandoned = true; }

signals:
    // The computer's name, before its snapshots are loaded.
    void named(const QString& computer_name);
    // Before `loaded`: neither the service nor the storage could be reached, and the list is the one
    // kept on this computer, of the snapshots whose index is here.
    void only_saved();
    void loaded(const std::optional<QJsonArray>& snapshots);

protected:
    void run() override;

private:
    QString m_computer_id;
    QString m_password;
    std::atomic<bool> m_abandoned{false};
};

// Opens one snapshot's tree: from its index on disk when there is a sound one, without the engine
// or the service; otherwise from the engine's listing, which is then kept as its index.
class SnapshotThread : public QThread
{
    Q_OBJECT
public:
    SnapshotThread(QString password, QString snapshot_id, QString computer_id, QObject* parent = nullptr);
    void abandon() { m_abandoned = true; }

signals:
    void loaded(const SharedSnapshotIndex& tree);
    // `offline`: the service could not be reached and the snapshot has no index here.
    void failed(bool offline);
    // After `loaded`: the snapshot's changes are in the file history now.
    void history_noted();

protected:
    void run() override;

private:
    // Adds the snapshot's changes to the file history, once it is shown.
    void note(const SnapshotIndex& index);

    QString m_password;
    QString m_snapshot_id;
    QString m_computer_id;
    std::atomic<bool> m_abandoned{false};
};

// Reads the computer's file history, in the order of its kept snapshot list (which the list worker
// keeps), folding in what was forgotten since.
class HistoryThread : public QThread
{
    Q_OBJECT
public:
    HistoryThread(QString computer_id, QObject* parent = nullptr);

signals:
    void loaded(const SharedFileHistory& history);

protected:
    void run() override;

private:
    QString m_computer_id;
};

// Sorts snapshot records by their time text, newest first, keeping the engine's order for equal texts.
QJsonArray sort_snapshots(const QJsonArray& snapshots);
