#pragma once

#include "foundation/os.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The decisions of a backup run, apart from the engine and the files.

struct BackupProgress
{
    std::optional<qint64> files_done;
    std::optional<qint64> bytes_done;
    bool backup_finished = false;
    // The snapshot the engine's summary names.
    QString snapshot_id;
    // The engine's exit code once it has ended (-1 when it did not end normally).
    std::optional<int> exit_code;
};

// How an engine backup ended.
enum class BackupOutcome
{
    Complete, // a snapshot of everything selected, with files in it
    Partial,  // a snapshot, but some files could not be read
    Empty,    // the engine succeeded but reported no files or no summary: nothing to record
    Stopped,  // stopped on request
    Failed,   // the engine failed: no snapshot can be trusted to hold the selection
};
// The snapshots a retention run removed, from its JSON output; nothing when the output is not that.
std::optional<QSet<QString>> forgotten_snapshots(const QByteArray& output);
// The engine's exit codes: 0 success, 3 a snapshot was made but some files could not be read.
BackupOutcome backup_outcome(const BackupProgress& progress, bool terminated);

// The pause before the next try after `failures` failed cycles in a row (1 after the first):
// `first_ms`, doubling with every further failure, never longer than `schedule_ms`.
qint64 retry_pause_ms(int failures, qint64 first_ms, qint64 schedule_ms);

// What one engine message asks to show; empty texts leave their files alone.
struct ProgressUpdate
{
    bool write = false;
    QString selected_files;
    QString current_status;
};

// Handles one JSON message of the engine's backup output: updates `progress` and, unless the
// message arrives within a second of the last write (the summary always passes), says what to write;
// a message that is not written carries no texts.
ProgressUpdate handle_backup_output(const QJsonObject& message, BackupProgress& progress,
                                    QDateTime& status_updated_at, const QDateTime& now, Os os);

// One line of that output as it comes from the engine; nothing when it is not a JSON object.
std::optional<ProgressUpdate> handle_backup_line(const QByteArray& line, BackupProgress& progress,
                                                 QDateTime& status_updated_at, const QDateTime& now, Os os);

// What the progress bar shows of a running engine backup, kept from its status messages.
struct LiveProgress
{
    QDateTime started;          // the first status message
    bool counting_done = false; // the engine has counted everything it will back up
    double fraction = 0;        // 0 to 1
    qint64 bytes_done = 0;
    qint64 total_bytes = 0;
    std::optional<qint64> seconds_remaining;
};
// Takes one of the engine's backup messages into `live`.
void update_live_progress(const QJsonObject& message, LiveProgress& live, const QDateTime& now);

// The bar: indeterminate until the engine has counted the files and a minute has passed, then the
// percentage, the bytes done out of the total and the time left.
struct ProgressView
{
    bool determinate = false;
    int percent = 0;
    QString text;
};
ProgressView progress_view(const LiveProgress& live, const QDateTime& now);
// "about 2 hours left", "about 5 minutes left", "less than a minute left".
QString time_left_text(qint64 seconds);

// The files the engine reported it could not read, from its error output: one JSON "error" message
// a line, each naming its item; each item once, in the order of their first report.
QStringList unreadable_items(const QByteArray& errors);

// The last component of a path, with every "%" doubled.
QString current_file_status_name(const QString& path, Os os);

// The tags to add, in list order: (snapshot id, tag).
QList<QPair<QString, QString>> plan_snapshot_tags(const QJsonArray& snapshots);

// The snapshots of the engine's listing. A tag writes a snapshot again under a new id, keeping the
// id it was made with as "original"; the backup's summary names it by that one.
struct ListedSnapshots
{
    QSet<QString> ids;
    QHash<QString, QString> id_of_original;
};
ListedSnapshots listed_snapshots(const QJsonArray& listing);
// The whole id that the snapshot made as `made_id` (or a prefix of it) has now; empty unless exactly
// one snapshot matches.
QString current_snapshot_id(const ListedSnapshots& listed, const QString& made_id);

// Whether maintenance is due: last + interval <= today. A date that cannot be read counts as due.
bool maintenance_due(const QString& last_date, const QString& interval_days, const QDate& today);

// The status text after a failed cycle, saying when the next try is.
QString backup_failed_status(const QDateTime& next_try);

// "05:30 PM on Jan 21 2021"
QString last_backed_up_text_time(const QDateTime& when);
// "2021-01-21 17:30:00"
QString service_time(const QDateTime& when);
