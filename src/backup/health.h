#pragma once

#include "engine/plainerrors.h"
#include "foundation/ini.h"

#include <QDateTime>
#include <QString>

#include <optional>

// Whether the user's files are safe, decided from what the backup worker recorded: the last
// successful backup, the last failed cycle, the schedule and a pause.

enum class HealthState
{
    NoBackupYet, // nothing has succeeded or failed yet: the first backup is still to come
    Healthy,
    Late,    // no successful backup for longer than twice the schedule's interval
    Failing, // the last cycle failed
    Paused,  // the user paused backups and nothing failed
    Damaged, // a verification found the stored backup damaged, and none has passed since
    Waiting, // a scheduled backup waits for a power source or a non-metered connection
};

// What the verifications found, kept apart from the backups' own record: a successful backup never
// clears a verification failure, only a passing verification does.
struct VerificationRecord
{
    std::optional<QDateTime> verified_at; // the last passing verification
    int files_compared = 0;               // by it: 0 when only the storage check ran
    std::optional<QDateTime> failed_at;
    FailureKind failure = FailureKind::None; // what the last failed one found, until one passes
    // Backups made before this may be incomplete: damage was repaired, and no storage check has
    // passed since.
    std::optional<QDateTime> damaged_before;
    // Files whose stored data was damaged beyond salvage, as the engine named them (the first few, and
    // how many in all): they come back only if a later backup stores them again.
    QStringList lost_files;
    int lost_files_total = 0;
    bool failing() const { return failure != FailureKind::None; }
};

// What the worker records in the configuration's [health] section after every cycle.
struct HealthRecord
{
    std::optional<QDateTime> last_success;
    std::optional<QDateTime> last_failure;
    FailureKind failure_kind = FailureKind::None;
    // Files the last successful backup could not read.
    qint64 unreadable_files = 0;
    std::optional<double> quota_used;
    std::optional<double> quota_available;
    // When the computer's first backup completed.
    std::optional<QDateTime> first_backup;
    VerificationRecord verification;
};

HealthRecord read_health_record(const IniDocument& document);
// The record's keys in [health]; keys of values it does not hold are left as they are.
void write_health_record(IniDocument& document, const HealthRecord& record);

// A time stored by the worker (ISO 8601 with milliseconds and its offset: a failure a moment after a
// success must still read as later); nothing when it is missing or unreadable.
std::optional<QDateTime> stored_time(const QString& text);
QString storable_time(const QDateTime& when);

// Backups are automatic (hourly) or manual: after how long without a success they are late.
qint64 late_after_seconds(bool automatic);

struct HealthFacts
{
    std::optional<QDateTime> last_success;
    std::optional<QDateTime> last_failure;
    bool automatic = true;
    std::optional<QDateTime> paused_until;
    QDateTime now;
    VerificationRecord verification;
};
HealthState health_state(const HealthFacts& facts);
// The state while a scheduled backup waits for its conditions: waiting is not failing, so only a
// healthy state, or one before the first backup, turns grey; lateness still shows.
HealthState waiting_state(HealthState state, bool waiting);
bool paused(const std::optional<QDateTime>& paused_until, const QDateTime& now);

// "just now", "5 minutes ago", "2 hours ago", "3 days ago", in the current language.
QString time_ago_text(qint64 seconds);

// The control panel's health line, and the tray's tooltip, in the current language:
// "Last successful backup: 2 hours ago", what the state means, and when the backup was last proven
// to restore. `failure` is the last cycle's.
QString health_line(HealthState state, const HealthFacts& facts, FailureKind failure);

// The control panel's current status while backups are paused: "Paused until 14:00".
QString paused_status_text(const QDateTime& until, const QDateTime& now);

// The health dot's name for screen readers: the state alone, since the line beside it says the rest.
QString health_state_name(HealthState state, bool storage_nearly_full);

// The colour of the state's dot in the control panel and on the tray icon.
QString health_colour(HealthState state);

// Until when a pause of the tray menu lasts: an hour, four hours, or until the start of tomorrow.
enum class PauseChoice
{
    OneHour,
    FourHours,
    UntilTomorrow,
};
QDateTime pause_end(PauseChoice choice, const QDateTime& now);
