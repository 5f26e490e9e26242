#pragma once

#include "restore/childrenmap.h"

#include <QJsonArray>
#include <QMetaType>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>

using SharedChildrenMap = std::shared_ptr<const ChildrenMap>;
Q_DECLARE_METATYPE(SharedChildrenMap)

// Lists a computer's snapshots, newest first. `loaded` carries no list when none could be had.
class SnapshotsThread : public QThread
{
    Q_OBJECT
public:
    SnapshotsThread(QString computer_id, QString password, QObject* parent = nullptr);
    // Abandons the run: its child is ended and nothing is reported.
    void abandon() { m_abandoned = true; }

signals:
    void loaded(const std::optional<QJsonArray>& snapshots);

protected:
    void run() override;

private:
    QString m_computer_id;
    QString m_password;
    std::atomic<bool> m_abandoned{false};
};

// Lists one snapshot's files, streaming the engine's output into a children map.
class SnapshotThread : public QThread
{
    Q_OBJECT
public:
    SnapshotThread(QString password, QString snapshot_id, QString computer_id, QObject* parent = nullptr);
    void abandon() { m_abandoned = true; }

signals:
    void loaded(const SharedChildrenMap& tree);
    void failed();

protected:
    void run() override;

private:
    QString m_password;
    QString m_snapshot_id;
    QString m_computer_id;
    std::atomic<bool> m_abandoned{false};
};

// Sorts snapshot records by their time text, newest first, keeping the engine's order for equal texts.
QJsonArray sort_snapshots(const QJsonArray& snapshots);
