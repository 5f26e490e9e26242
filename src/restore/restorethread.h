#pragma once

#include <QJsonObject>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <optional>

// Restores the chosen paths of one snapshot into a folder, reporting the percentage done.
class RestoreThread : public QThread
{
    Q_OBJECT
public:
    RestoreThread(QString password, QString computer_id, QString snapshot_id, QString target,
                  QStringList paths, QObject* parent = nullptr);
    // Ends the engine child; the run then reports failed (unless abandoned).
    void stop() { m_stop = true; }
    void abandon()
    {
        m_abandoned = true;
        m_stop = true;
    }

signals:
    void restored(const QString& target);
    void failed();
    void restore_progress_update(const QString& percent);

protected:
    void run() override;

private:
    QString m_password;
    QString m_computer_id;
    QString m_snapshot_id;
    QString m_target;
    QStringList m_paths;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_abandoned{false};
};

// The progress text of one engine message ("45.67"), or nothing for messages that carry none.
std::optional<QString> restore_progress(const QJsonObject& message);
