#pragma once

#include <QJsonObject>
#include <QMutex>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include "engine/apirestic.h"
#include "engine/operations.h"
#include "engine/plainerrors.h"
#include "restore/placement.h"
#include "restore/placing.h"
#include "restore/restoreprogress.h"

#include <atomic>
#include <optional>

// Paths of one snapshot, in a restore that takes them from several.
struct RestoreSource
{
    QString snapshot_id;
    QStringList paths;
};

// What the user asked to restore, and where to.
struct RestoreRequest
{
    QString computer_id;
    QString snapshot_id;
    QString snapshot_time; // as the snapshot records it; names the copies kept beside
    QStringList paths;     // the ticked paths, in tree order
    RestoreDestination destination;
    // What to do where something is already there; nothing asks the user once, when it happens.
    std::optional<ConflictRule> rule;
    ChosenSize size; // what the ticked items hold, from the snapshot's index; 0 when not known
    // When the paths come from several snapshots (deleted files, each from the last backup that had
    // it): each snapshot's share, oldest first, all into one staging folder, so a later one wins
    // where two hold the same path. Empty: every path is of `snapshot_id`.
    QList<RestoreSource> sources;
};

// How a restore ended that put files in place.
struct RestoreReport
{
    RestoreDestination destination;
    QString folder; // where to look: the deepest folder that holds everything that was put in place
    PlacingOutcome outcome;
};
Q_DECLARE_METATYPE(RestoreReport)
Q_DECLARE_METATYPE(RestoreStatus)
Q_DECLARE_METATYPE(Conflicts)

// Restores the chosen paths of one snapshot: the engine writes them into a staging folder on the
// destination's file system (one run for each snapshot the paths come from; any run that fails fails
// the restore), every chosen path is checked to have arrived, and then each item is
// moved into its place by the conflict rule. The staging folder is removed however the run ends.
class RestoreThread : public QThread
{
    Q_OBJECT
public:
    explicit RestoreThread(RestoreRequest request, QString password, QObject* parent = nullptr);
    // Into `target` with the whole original paths, replacing what is there.
    RestoreThread(QString password, QString computer_id, QString snapshot_id, QString target,
                  QStringList paths, QObject* parent = nullptr);
    // Ends the engine child, or the wait for an answer; the run then reports failed (unless abandoned).
    void stop();
    void abandon();
    // The answer to conflicts_found: the rule, or nothing to stop the restore.
    void answer_conflicts(std::optional<ConflictRule> rule);
    // Why the engine failed, once `failed` has come; None for a stop or where the engine did not run.
    FailureKind failure() const { return m_failure.load(); }

signals:
    void restored(const RestoreReport& report);
    // The engine reported success, but these chosen paths did not arrive; what did is in place.
    void incomplete(const QString& target, const QStringList& missing);
    void failed();
    // The staging folder could not be made: `folder` cannot be written to.
    void not_writable(const QString& folder);
    // Something is already where restored files would land; answer_conflicts goes on.
    void conflicts_found(const Conflicts& conflicts);
    void progressed(const RestoreStatus& status);
    // The share done as the notice shows it ("45.67").
    void restore_progress_update(const QString& percent);

protected:
    void run() override;

private:
    // The engine run `run` of `runs`; false when it failed or was stopped.
    bool run_engine(const RestorePlan& plan, const QString& log_path, int run, int runs);
    void report_progress();
    std::optional<ConflictRule> wait_for_answer(const Conflicts& conflicts);

    QString m_password;
    RestoreRequest m_request;
    QString m_staging;
    RestoreMeter m_meter;
    qint64 m_started_ms = 0;
    qint64 m_log_start = 0; // where this restore's part of the engine's log begins
    std::atomic<FailureKind> m_failure{FailureKind::None};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_abandoned{false};
    QMutex m_answer_mutex;
    QWaitCondition m_answered;
    std::optional<std::optional<ConflictRule>> m_answer;
};

// What a failed restore says beyond that it failed: the engine's kinds that a restore can meet (the
// storage, its lock, the password, this computer's disk); None for the rest, which say nothing more.
FailureKind restore_failure(FailureKind kind);
