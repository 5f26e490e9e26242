#pragma once

#include <QJsonObject>
#include <QStringList>
#include <QThread>

#include "engine/apirestic.h"

#include <atomic>
#include <optional>

// Restores the chosen paths of one snapshot into a folder, reporting the percentage done, and then
// checks that every chosen path is there. The paths are the ticked ones in tree order; a ticked
// folder's own ticked contents may come along and are only checked. When the filters do not fit
// on one command line, the engine runs several times into the same folder; the user sees one
// restore, and any run that fails fails it.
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
    // The engine reported success, but these chosen paths are not in the target.
    void incomplete(const QString& target, const QStringList& missing);
    void failed();
    void restore_progress_update(const QString& percent);

protected:
    void run() override;

private:
    // One engine run of `runs`; false when it failed or was stopped.
    bool run_engine(const EngineCommand& command, const QString& log_path, int run, int runs);

private:
    QString m_password;
    QString m_computer_id;
    QString m_snapshot_id;
    QString m_target;
    QStringList m_paths;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_abandoned{false};
};

// The percentage done that one engine message reports (0 to 100), or nothing for messages that carry
// none.
std::optional<double> restore_percent(const QJsonObject& message);
// The progress text of the whole restore ("45.67") when run `run` (from 0) of `runs` is `percent` done.
QString restore_progress_text(int run, int runs, double percent);
