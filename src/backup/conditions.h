#pragma once

#include "foundation/ini.h"
#include "platform/networksource.h"
#include "platform/powersource.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTime>

#include <optional>

// When a scheduled backup may run on a laptop, decided with no side effect: not on battery below a
// threshold, not over a metered connection unless the user allows it, and with an upload limit
// that depends on the time of day. "Backup Now" always runs.

// The [conditions] settings.
struct ConditionSettings
{
    bool on_battery = true;
    int battery_threshold = 30; // per cent: on battery, backups run only above it
    bool on_metered = false;
    QTime work_start{9, 0};
    QTime work_end{18, 0};
    qint64 work_upload_kibs = 0; // 0: no limit of its own
    qint64 other_upload_kibs = 0;
    bool operator==(const ConditionSettings&) const = default;
};
// The settings as stored; a value out of range or unreadable falls back to its default, and `notes`
// gets a line saying so.
ConditionSettings read_condition_settings(const IniDocument& document, QStringList* notes = nullptr);
void write_condition_settings(IniDocument& document, const ConditionSettings& settings);

enum class Waiting
{
    No,
    ForPower,
    ForUnmeteredNetwork,
};

struct ConditionDecision
{
    Waiting waiting = Waiting::No;
    std::optional<int> battery_percent;
    // The limit this run gets: the lower of the single setting and the hour's (0: none).
    qint64 upload_limit_kibs = 0;
    // When the hour's limit changes next (invalid when it never does).
    QDateTime limit_changes_at;
    // A run the user asked for that goes ahead on battery or over a metered connection.
    bool on_battery = false;
    bool on_metered = false;
};
// `base_limit_kibs` is the single upload limit of the settings (0: none); `manual` is a "Backup Now".
ConditionDecision decide_conditions(const ConditionSettings& settings, const PowerState& power,
                                    const NetworkState& network, const QDateTime& now, qint64 base_limit_kibs,
                                    bool manual);

// Whether a scheduled run under way must stop: on battery, below the threshold (or at all, when
// backups on battery are off).
bool battery_ends_run(const ConditionSettings& settings, const PowerState& power);

// "Waiting for a power source (battery at 18 %)", "Waiting for a non-metered connection"; empty
// when nothing is awaited. In the current language.
QString waiting_text(const ConditionDecision& decision);

// "Backup Now runs on battery power", "... over a metered connection": what a run the user asked for
// goes ahead on; empty when neither. In the current language.
QString manual_run_text(const ConditionDecision& decision);
