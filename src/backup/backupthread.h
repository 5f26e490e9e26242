#pragma once

#include "account/computer.h"
#include "account/registration.h"
#include "backup/health.h"
#include "backup/progress.h"
#include "engine/repository.h"
#include "snapshots/backgroundindex.h"

class RunConditions;

#include <QDateTime>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// The backup worker: once an hour on "Automatic" (or once when forced) it checks the computer and
// the quota with the service, runs the engine backup, tags and thins the snapshots, records the
// result, and asks for maintenance when due. It reports through the status files and three signals.
//
// A failed cycle never ends the worker: the status files say so and when the next try is, and it
// tries again after a back-off (5 minutes, doubling, never longer than the hourly pause).
//
// It is never killed: the control panel asks it to end (request_end), it notices before every
// service call and engine start, while an engine child runs (the child is ended) and in its pause,
// and the panel deletes it once it has finished.
class BackupThread : public QThread
{
    Q_OBJECT
public:
    static constexpr int SLEEP_SECONDS = 3600;
    static constexpr int FIRST_RETRY_SECONDS = 300;

    explicit BackupThread(bool force_run = false, QObject* parent = nullptr);
    ~BackupThread() override;

    // GUI thread.
    bool backup_running() const;
    void stop_backup();
    void request_end();
    // The battery or the network changed: a scheduled backup that waits for them decides again.
    void conditions_changed();
    // How many cycles in a row have failed (0 after a cycle that did not fail).
    int failures_in_a_row() const { return m_failures.load(); }
    // The running engine backup's progress, or nothing between backups.
    std::optional<LiveProgress> live_progress() const;
    // What the running "Backup Now" goes ahead on (battery power, a metered connection), said once
    // for the run; empty otherwise.
    QString run_note() const;

    static bool backup_recurring();

    // Test seams: the pause between cycles, the first back-off and the repository retries. The
    // defaults apply to workers made afterwards (the control panel makes its own).
    void set_sleep_ms(qint64 ms) { m_sleep_ms = ms; }
    void set_first_retry_ms(qint64 ms) { m_first_retry_ms = ms; }
    void set_repository_retry(const RepositoryRetry& retry) { m_retry = retry; }
    static void set_default_pauses(qint64 sleep_ms, qint64 first_retry_ms);

signals:
    void api_error();
    void space_limit();
    void backup_complete();
    // One cycle is over, whatever its end: its engine children have ended, its health is recorded.
    void cycle_ended();

protected:
    void run() override;

private:
    void backup();
    void cycle_failed(const QString& kind, const QString& text, FailureKind failure);
    void record_health(const std::function<void(HealthRecord&)>& change);
    bool paused_now(qint64* remaining_ms) const;
    void wait_for_repository_maintenance();
    Computer pre_backup(QString* password);
    void write_inclusion_exclusion_files();
    BackupProgress execute_restic_backup_command(const Computer& computer);
    bool stop_child() const { return m_kill_child.load() || end_requested(); }
    void execute_restic_snapshots_clean_command(const Computer& computer);
    void tag_snapshots(const Computer& computer);
    // The engine's listing of the repository's snapshots; a listing that fails ends the cycle.
    QJsonArray read_snapshot_listing(const Computer& computer);
    void post_backup(const BackupProgress& progress, BackupOutcome outcome);
    void request_for_maintenance();
    void prepare_restore_index(const Computer& computer, const QString& snapshot_id);
    void verify_if_due(const Computer& computer, const QString& made_id);
    bool stopped_by_conditions(const RunConditions& conditions);
    void update_status(const QString& selected_files, const QString& current_status,
                       const QString& last_backed_up);
    void sleep_interruptible(qint64 ms);
    void check_ending() const;
    bool end_requested() const { return m_end_requested.load(); }

    mutable QMutex m_mutex; // guards the three fields below
    bool m_process = false; // an engine backup belongs to the current cycle (until post-backup)
    bool m_backup_terminated = false;
    QString m_initial_selected_files;
    std::optional<LiveProgress> m_live;
    QString m_run_note;

    std::atomic<bool> m_kill_child{false};
    std::atomic<bool> m_end_requested{false};
    std::atomic<int> m_failures{0};
    // A status file that could not be written is logged once per cycle.
    bool m_status_write_failed = false;
    // This cycle tagged the computer's first snapshot: its first backup has just completed.
    bool m_first_snapshot_tagged = false;
    // The files the engine could not read in this cycle.
    QStringList m_unreadable;
    // The selected folders that were not there when this cycle began.
    QStringList m_missing;
    // The snapshots this cycle's listing found, after its tags and before the retention policy ran
    // (none: no listing).
    std::optional<ListedSnapshots> m_listed_snapshots;
    bool m_read_all_files = false;
    bool m_stopped_by_conditions = false;
    bool m_waiting = false;            // under m_sleep_mutex
    bool m_conditions_changed = false; // under m_sleep_mutex
    // Prepares the restore index of each new snapshot after its cycle.
    std::shared_ptr<BackgroundIndexer> m_indexer = BackgroundIndexer::shared();
    // Why the engine backup of this cycle failed.
    FailureKind m_engine_failure = FailureKind::EngineFailed;
    QWaitCondition m_wake;
    QMutex m_sleep_mutex;

    bool m_force_run;
    QDateTime m_status_updated_at;
    qint64 m_sleep_ms;
    qint64 m_first_retry_ms;
    RepositoryRetry m_retry;
};
