/*
 * Turns the stored [conditions] settings and the facts of the moment into a decision: wait or run,
 * under which upload limit, and until when that limit holds. read_condition_settings replaces bad
 * values with defaults, so the settings it returns have a threshold from 0 to 100 and a window
 * that starts before it ends. decide_conditions takes the time as an argument and keeps nothing
 * between calls. battery_ends_run answers the later question for a run under way, and the two text
 * functions word the decision for the user.
 */
#include "conditions.h"

#include "foundation/translator.h"

#include <algorithm>

namespace {
const QString SECTION = QStringLiteral("conditions");
const ConditionSettings DEFAULTS;

QString tr_main(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("MainWindow"), text, placeholders);
}

QString stored(const IniDocument& document, const char* key)
{
    // A missing key and a blank one both come back empty, which the readers take as not set.
    return document.value(SECTION, QString::fromLatin1(key)).value_or(QString()).trimmed();
}

QString time_text(const QTime& time)
{
    return time.toString(QStringLiteral("HH:mm"));
}

// Whether `now` lies in the working hours [start, end).
bool in_work_hours(const ConditionSettings& settings, const QTime& now)
{
    // The end must stay outside. At 18:00 sharp a window of 09:00 to 18:00 is over, and
    // decide_conditions names the next morning as the next change; if 18:00 still counted, it
    // would name the present moment and the new run would be ended at once.
    return now >= settings.work_start && now < settings.work_end;
}

qint64 lower_limit(qint64 a, qint64 b)
{
    // Zero or less means no limit, so a plain minimum would let "none" win over a real limit. 500
    // and 0 give 500, 500 and 200 give 200, and two unset limits give 0.
    if (a <= 0)
        return std::max<qint64>(b, 0);
    if (b <= 0)
        return a;
    return std::min(a, b);
}
} // namespace

ConditionSettings read_condition_settings(const IniDocument& document, QStringList* notes)
{
    ConditionSettings settings;
    const auto note = [&](const QString& line) {
        if (notes)
            notes->append(line);
    };
    const auto flag = [&](const char* key, bool fallback) {
        const QString text = stored(document, key);
        // Not set is no mistake: the fallback applies without a note.
        if (text.isEmpty())
            return fallback;
        if (text.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
            return true;
        if (text.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
            return false;
        note(QStringLiteral("[conditions] %1 = %2 is not True or False; %3 is used.")
                 .arg(QLatin1String(key), text, fallback ? QStringLiteral("True") : QStringLiteral("False")));
        return fallback;
    };
    const auto number = [&](const char* key, qint64 lowest, qint64 highest, qint64 fallback) {
        const QString text = stored(document, key);
        if (text.isEmpty())
            return fallback;
        bool ok = false;
        const qint64 value = text.toLongLong(&ok);
        if (ok && value >= lowest && value <= highest)
            return value;
        note(QStringLiteral("[conditions] %1 = %2 is not a whole number from %3 to %4; %5 is used.")
                 .arg(QLatin1String(key), text)
                 .arg(lowest)
                 .arg(highest)
                 .arg(fallback));
        return fallback;
    };
    settings.on_battery = flag("on_battery", DEFAULTS.on_battery);
    // The range check comes before the cast, so the value fits an int.
    settings.battery_threshold = int(number("battery_threshold", 0, 100, DEFAULTS.battery_threshold));
    settings.on_metered = flag("on_metered", DEFAULTS.on_metered);
    settings.work_upload_kibs = number("work_hours_upload_kibs", 0, 2147483647, 0);
    settings.other_upload_kibs = number("other_hours_upload_kibs", 0, 2147483647, 0);
    const QTime start = QTime::fromString(stored(document, "work_hours_start"), QStringLiteral("HH:mm"));
    const QTime end = QTime::fromString(stored(document, "work_hours_end"), QStringLiteral("HH:mm"));
    // The two times count only as a pair. A lone start, or a window over midnight such as 22:00 to
    // 06:00, falls back to the default window, since in_work_hours tests one plain range within a
    // day.
    if (start.isValid() && end.isValid() && start < end) {
        settings.work_start = start;
        settings.work_end = end;
    } else if (!stored(document, "work_hours_start").isEmpty() ||
               !stored(document, "work_hours_end").isEmpty()) {
        note(QStringLiteral("[conditions] the working hours %1 to %2 are not a window of the day; %3 to %4 "
                            "are used.")
                 .arg(stored(document, "work_hours_start"), stored(document, "work_hours_end"),
                      time_text(DEFAULTS.work_start), time_text(DEFAULTS.work_end)));
    }
    return settings;
}

void write_condition_settings(IniDocument& document, const ConditionSettings& settings)
{
    // The same words that read_condition_settings accepts, so what is saved here can be read back.
    const auto flag = [](bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); };
    document.set(SECTION, QStringLiteral("on_battery"), flag(settings.on_battery));
    document.set(SECTION, QStringLiteral("battery_threshold"), QString::number(settings.battery_threshold));
    document.set(SECTION, QStringLiteral("on_metered"), flag(settings.on_metered));
    document.set(SECTION, QStringLiteral("work_hours_start"), time_text(settings.work_start));
    document.set(SECTION, QStringLiteral("work_hours_end"), time_text(settings.work_end));
    document.set(SECTION, QStringLiteral("work_hours_upload_kibs"),
                 QString::number(settings.work_upload_kibs));
    document.set(SECTION, QStringLiteral("other_hours_upload_kibs"),
                 QString::number(settings.other_upload_kibs));
}

bool battery_ends_run(const ConditionSettings& settings, const PowerState& power)
{
    if (!power.known || !power.on_battery)
        return false;
    if (!settings.on_battery)
        return true;
    // With an unknown charge the run goes on. With a threshold of 30, a run starts at 31 %, goes
    // on at 30 % and ends at 29 %.
    return power.percent && *power.percent < settings.battery_threshold;
}

ConditionDecision decide_conditions(const ConditionSettings& settings, const PowerState& power,
                                    const NetworkState& network, const QDateTime& now, qint64 base_limit_kibs,
                                    bool manual)
{
    ConditionDecision decision;
    decision.battery_percent = power.known ? power.percent : std::nullopt;
    const bool metered = network.known && network.metered;
    if (manual) {
        // A manual run is not held back: waiting stays No, and these flags only feed
        // manual_run_text.
        decision.on_battery = power.known && power.on_battery;
        decision.on_metered = metered;
    } else if (power.known && power.on_battery &&
               (!settings.on_battery || (power.percent && *power.percent <= settings.battery_threshold))) {
        // On battery a backup starts only above the threshold, and one under way stops only below
        // it: a level that hovers at the line does not start and stop it over and over.
        decision.waiting = Waiting::ForPower;
    } else if (metered && !settings.on_metered) {
        // Reached only when power is no obstacle, so a laptop held back by both is said to wait
        // for power.
        decision.waiting = Waiting::ForUnmeteredNetwork;
    }
    const QDateTime local = now.toLocalTime();
    const bool working = in_work_hours(settings, local.time());
    // Applies to manual runs as well. With a base of 500, 200 for working hours and 0 for the
    // rest, noon gets 200 and 20:00 gets 500.
    decision.upload_limit_kibs =
        lower_limit(base_limit_kibs, working ? settings.work_upload_kibs : settings.other_upload_kibs);
    // With equal limits the time stays invalid, and RunConditions::ends_run never ends a run for
    // it. Otherwise, for 09:00 to 18:00, a run at 08:00 gets 09:00 today, one at noon 18:00 today,
    // and one at 20:00 gets 09:00 tomorrow.
    if (settings.work_upload_kibs != settings.other_upload_kibs) {
        const QDate today = local.date();
        if (working)
            decision.limit_changes_at = QDateTime(today, settings.work_end);
        else if (local.time() < settings.work_start)
            decision.limit_changes_at = QDateTime(today, settings.work_start);
        else
            decision.limit_changes_at = QDateTime(today.addDays(1), settings.work_start);
    }
    return decision;
}

QString waiting_text(const ConditionDecision& decision)
{
    switch (decision.waiting) {
    case Waiting::No:
        return {};
    case Waiting::ForPower:
        return decision.battery_percent
                   ? tr_main(QStringLiteral("Waiting for a power source (battery at %{percent} %)"),
                             {{QStringLiteral("percent"), *decision.battery_percent}})
                   : tr_main(QStringLiteral("Waiting for a power source"));
    case Waiting::ForUnmeteredNetwork:
        return tr_main(QStringLiteral("Waiting for a non-metered connection"));
    }
    return {};
}

QString manual_run_text(const ConditionDecision& decision)
{
    // Both must be tested first, or the battery sentence alone would be returned.
    if (decision.on_battery && decision.on_metered)
        return tr_main(QStringLiteral("Backup Now runs on battery power over a metered connection"));
    if (decision.on_battery)
        return tr_main(QStringLiteral("Backup Now runs on battery power"));
    if (decision.on_metered)
        return tr_main(QStringLiteral("Backup Now runs over a metered connection"));
    return {};
}
