/*
 * Turns the stored record of backups and verifications into one state, and that state into the
 * sentences, short names and colours shown to the user. The record is kept as text in one section
 * of an IniDocument, where absent or unreadable values read back as nothing, zero or no failure.
 * The functions that judge or word the health take the current time from the caller, directly or
 * inside HealthFacts, and keep nothing between calls. health_state ranks the facts and
 * waiting_state may then replace a calm result. The wording and colour functions take the state as
 * given and do not work it out again, so the caller must pass the state that belongs to the same
 * facts.
 */
#include "health.h"

#include "foundation/format.h"

#include "foundation/translator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

namespace {
// The section that the reader and the writer share; under another name, health already stored
// would no longer be found.
const QString HEALTH = QStringLiteral("health");

// Values are passed by name and not joined into the text, so a translation can place them where
// its grammar needs them: count fills %{count}.
QString tr_main(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("MainWindow"), text, placeholders);
}

// A missing key becomes an empty string, which does not parse as a number, so absent and
// unreadable both give nothing and neither is mistaken for a real 0.
std::optional<double> stored_number(const IniDocument& document, const QString& key)
{
    bool ok = false;
    const double number = document.value(HEALTH, key).value_or(QString()).toDouble(&ok);
    return ok ? std::optional<double>(number) : std::nullopt;
}

// The time of day, or the day and time when it is not today, as the user's language writes it.
QString moment_text(const QDateTime& when, const QDateTime& now)
{
    // The language chosen in the settings, not the system's.
    const QLocale locale(current_locale());
    // Today is judged by the user's own calendar day, so both times are made local before their
    // dates are compared. With a now of 23:30, a moment at 00:30 is written with its date although
    // it is only an hour away.
    const QDateTime local = when.toLocalTime();
    // Minutes are enough; some locales' short format still carries the seconds.
    const QString time = locale.timeFormat(QLocale::ShortFormat).remove(QStringLiteral(":ss"));
    if (local.date() == now.toLocalTime().date())
        return locale.toString(local.time(), time);
    return locale.toString(local, locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') + time);
}
// " These files cannot come back from your stored backup: a.txt, b.txt and 3 more.", names as plain
// text, each cut short; nothing when no file was lost.
QString lost_files_text(const VerificationRecord& verification)
{
    // No names means no sentence, whatever the stored total says.
    if (verification.lost_files.isEmpty())
        return {};
    constexpr qsizetype shown = 3;
    QStringList names;
    for (const QString& path : verification.lost_files.first(std::min(shown, verification.lost_files.size())))
        names.append(plain_outside_text(shown_path(path), 120));
    // The rest is counted from the total and not from the list, which may hold fewer names than
    // were lost. With 10 names and a total of 25, three are shown, followed by "and 22 more".
    QString files = names.join(QStringLiteral(", "));
    const int more = verification.lost_files_total - int(names.size());
    if (more > 0)
        files += QLatin1Char(' ') +
                 tr_main(QStringLiteral("and %{count} more"), {{QStringLiteral("count"), more}});
    return QLatin1Char(' ') + tr_main(QStringLiteral("These files cannot come back from your stored backup: "
                                                     "%{files}."),
                                      {{QStringLiteral("files"), files}});
}

// " Verified: 2 days ago (20 files restored and compared)." and what a repair left behind; nothing
// for a computer never verified.
QString verification_text(HealthState state, const HealthFacts& facts)
{
    const VerificationRecord& verification = facts.verification;
    QString text;
    // While the stored backup counts as damaged, an earlier good verification is left out, as it
    // would contradict the problem reported just before it. The warning about older backups below
    // does not depend on the state.
    if (verification.verified_at && state != HealthState::Damaged) {
        const QVariantHash values{
            {QStringLiteral("when"),
             time_ago_text(std::max<qint64>(0, verification.verified_at->secsTo(facts.now)))},
            {QStringLiteral("count"), verification.files_compared}};
        // Zero compared files has a wording of its own, because that check read stored data back
        // without restoring a file. One file is separate for the singular.
        text += QLatin1Char(' ') +
                (verification.files_compared == 0
                     ? tr_main(QStringLiteral("Verified: %{when} (stored data read back)."), values)
                 : verification.files_compared == 1
                     ? tr_main(QStringLiteral("Verified: %{when} (1 file restored and compared)."), values)
                     : tr_main(QStringLiteral("Verified: %{when} (%{count} files restored and compared)."),
                               values));
    }
    if (verification.damaged_before)
        text +=
            QLatin1Char(' ') +
            tr_main(QStringLiteral("Backups before %{date} may be incomplete."),
                    {{QStringLiteral("date"), QLocale(current_locale())
                                                  .toString(verification.damaged_before->toLocalTime().date(),
                                                            QLocale::ShortFormat)}});
    return text;
}
} // namespace

// Empty text does not parse either, so a time cleared by the writer reads back as no time.
std::optional<QDateTime> stored_time(const QString& text)
{
    const QDateTime when = QDateTime::fromString(text.trimmed(), Qt::ISODate);
    return when.isValid() ? std::optional<QDateTime>(when) : std::nullopt;
}

// Writes the UTC offset into the text, as in 2030-05-01T09:00:00.000+02:00. Without it a local
// time would be read back in whatever zone the computer is in by then, and would name another
// moment after a journey or a clock change.
QString storable_time(const QDateTime& when)
{
    return when.toOffsetFromUtc(when.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// Does not fail: each value falls back by itself, so one spoiled entry does not cost the others.
// Counts are held at zero or above.
HealthRecord read_health_record(const IniDocument& document)
{
    const auto text = [&](const char* key) {
        return document.value(HEALTH, QString::fromLatin1(key)).value_or(QString());
    };
    HealthRecord record;
    record.last_success = stored_time(text("last_success"));
    record.last_failure = stored_time(text("last_failure"));
    // An empty entry means no failure and is settled here, so failure_kind_from_name is asked only
    // about text that is there.
    record.failure_kind =
        text("failure_kind").isEmpty() ? FailureKind::None : failure_kind_from_name(text("failure_kind"));
    record.unreadable_files = std::max<qint64>(0, text("unreadable_files").toLongLong());
    record.quota_used = stored_number(document, QStringLiteral("quota_used"));
    record.quota_available = stored_number(document, QStringLiteral("quota_available"));
    record.first_backup = stored_time(text("first_backup"));
    VerificationRecord& verification = record.verification;
    verification.verified_at = stored_time(text("verified_at"));
    verification.files_compared = std::max(0, text("verified_files").toInt());
    verification.failed_at = stored_time(text("verification_failed_at"));
    verification.failure = text("verification_failure").isEmpty()
                               ? FailureKind::None
                               : failure_kind_from_name(text("verification_failure"));
    verification.damaged_before = stored_time(text("damaged_before"));
    // Text that is not a JSON array gives an empty array, and entries that are not strings are
    // skipped.
    const QJsonArray lost = QJsonDocument::fromJson(text("lost_files").toUtf8()).array();
    for (const QJsonValue& file : lost)
        if (file.isString())
            verification.lost_files.append(file.toString());
    // Keeps the total from falling below the number of names read, so the "more" count in the
    // sentence cannot go negative: 4 names with a missing total give 4.
    verification.lost_files_total =
        std::max<int>(int(verification.lost_files.size()), text("lost_files_total").toInt());
    return record;
}

// Writes into the document by two rules. The backup times and the quota are set only when the
// record has them, so an absent one leaves the stored value standing. The verification fields are
// always written, empty when absent, so that the result of an earlier check does not outlive a
// newer one.
void write_health_record(IniDocument& document, const HealthRecord& record)
{
    const auto put_time = [&](const char* key, const std::optional<QDateTime>& when) {
        if (when)
            document.set(HEALTH, QString::fromLatin1(key), storable_time(*when));
    };
    put_time("last_success", record.last_success);
    put_time("last_failure", record.last_failure);
    put_time("first_backup", record.first_backup);
    document.set(HEALTH, QStringLiteral("failure_kind"), failure_kind_name(record.failure_kind));
    document.set(HEALTH, QStringLiteral("unreadable_files"), QString::number(record.unreadable_files));
    const VerificationRecord& verification = record.verification;
    const auto put_or_clear = [&](const char* key, const std::optional<QDateTime>& when) {
        document.set(HEALTH, QString::fromLatin1(key), when ? storable_time(*when) : QString());
    };
    put_or_clear("verified_at", verification.verified_at);
    document.set(HEALTH, QStringLiteral("verified_files"), QString::number(verification.files_compared));
    put_or_clear("verification_failed_at", verification.failed_at);
    document.set(HEALTH, QStringLiteral("verification_failure"), failure_kind_name(verification.failure));
    put_or_clear("damaged_before", verification.damaged_before);
    document.set(HEALTH, QStringLiteral("lost_files"),
                 verification.lost_files.isEmpty()
                     ? QString()
                     : QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(verification.lost_files))
                                             .toJson(QJsonDocument::Compact)));
    document.set(HEALTH, QStringLiteral("lost_files_total"),
                 verification.lost_files_total > 0 ? QString::number(verification.lost_files_total)
                                                   : QString());
    // The two quota figures are written only as a pair, so a new one never stands beside an old
    // one. Fixed notation without decimals keeps large numbers free of an exponent.
    if (record.quota_used && record.quota_available) {
        document.set(HEALTH, QStringLiteral("quota_used"), QString::number(*record.quota_used, 'f', 0));
        document.set(HEALTH, QStringLiteral("quota_available"),
                     QString::number(*record.quota_available, 'f', 0));
    }
}

// Two hours allow an automatic backup, which runs hourly, to miss a turn before it counts as late;
// other computers get seven days.
qint64 late_after_seconds(bool automatic)
{
    return automatic ? 2 * 3600 : 7 * 86400;
}

// The end itself is no longer paused: a pause until 15:00 is over at 15:00 sharp.
bool paused(const std::optional<QDateTime>& paused_until, const QDateTime& now)
{
    return paused_until && now < *paused_until;
}

// The first match wins, so the order of the checks is the ranking. A failed last backup stays
// visible during a pause, and a pause hides both lateness and a missing first backup.
HealthState health_state(const HealthFacts& facts)
{
    // Damage to what is stored outweighs the rest: a pause or a later backup does not mend it.
    if (facts.verification.failing())
        return HealthState::Damaged;
    // A failure counts only while no success is newer or equally recent. A failure at 10:00
    // followed by a success at 11:00 is over; a failure with no success at all counts.
    const bool failed_last =
        facts.last_failure && (!facts.last_success || *facts.last_failure > *facts.last_success);
    if (failed_last)
        return HealthState::Failing;
    if (paused(facts.paused_until, facts.now))
        return HealthState::Paused;
    if (!facts.last_success)
        return HealthState::NoBackupYet;
    // Exactly at the limit is still on time: for automatic backups 7200 seconds is healthy and
    // 7201 is late.
    if (facts.last_success->secsTo(facts.now) > late_after_seconds(facts.automatic))
        return HealthState::Late;
    return HealthState::Healthy;
}

// Waiting replaces only the two states that report no trouble. Late, failing, paused and damaged
// pass through, so waiting for power cannot hide them.
HealthState waiting_state(HealthState state, bool waiting)
{
    if (waiting && (state == HealthState::Healthy || state == HealthState::NoBackupYet))
        return HealthState::Waiting;
    return state;
}

// Whole units, rounded down: 3599 seconds is "59 minutes ago". Hours run on to two full days, so
// 172799 seconds is "47 hours ago" and 172800 is "2 days ago"; this way days never need a
// singular. Negative ages read as "just now".
QString time_ago_text(qint64 seconds)
{
    const auto count = [](qint64 n) { return QVariantHash{{QStringLiteral("count"), n}}; };
    if (seconds < 60)
        return tr_main(QStringLiteral("just now"));
    if (seconds < 120)
        return tr_main(QStringLiteral("1 minute ago"));
    if (seconds < 3600)
        return tr_main(QStringLiteral("%{count} minutes ago"), count(seconds / 60));
    if (seconds < 2 * 3600)
        return tr_main(QStringLiteral("1 hour ago"));
    if (seconds < 2 * 86400)
        return tr_main(QStringLiteral("%{count} hours ago"), count(seconds / 3600));
    return tr_main(QStringLiteral("%{count} days ago"), count(seconds / 86400));
}

// Builds the line in a fixed order: the last success, a sentence for the state, the verification,
// then a pause. The failure argument explains a failed backup, while damage takes its reason from
// the verification in the facts.
QString health_line(HealthState state, const HealthFacts& facts, FailureKind failure)
{
    const QString last =
        facts.last_success
            ? tr_main(QStringLiteral("Last successful backup: %{when}"),
                      {{QStringLiteral("when"),
                        time_ago_text(std::max<qint64>(0, facts.last_success->secsTo(facts.now)))}})
            : tr_main(QStringLiteral("No successful backup yet"));
    QString line = last + QLatin1Char('.');
    switch (state) {
    case HealthState::NoBackupYet:
        break;
    case HealthState::Healthy:
        line += QLatin1Char(' ') + tr_main(QStringLiteral("Your files are safe."));
        break;
    case HealthState::Late:
        line += QLatin1Char(' ') + tr_main(QStringLiteral("Backups are late."));
        break;
    case HealthState::Failing:
        // A failed state may come with no recorded kind; Unexpected stands in, so that a reason
        // still follows the colon.
        line += QLatin1Char(' ') + tr_main(QStringLiteral("The last backup failed:")) + QLatin1Char(' ') +
                plain_error(failure == FailureKind::None ? FailureKind::Unexpected : failure).sentence();
        break;
    case HealthState::Paused:
    case HealthState::Waiting: // the caller says what it waits for
        break;
    case HealthState::Damaged:
        line += QLatin1Char(' ') + tr_main(QStringLiteral("Checking your stored backup found a problem:")) +
                QLatin1Char(' ') + plain_error(facts.verification.failure).sentence();
        line += lost_files_text(facts.verification);
        break;
    }
    line += verification_text(state, facts);
    // Asked of the facts and not of the state, because failing and damaged outrank paused and the
    // user should still learn that backups are held.
    if (paused(facts.paused_until, facts.now))
        line += QLatin1Char(' ') +
                tr_main(QStringLiteral("Backups are paused until %{until}."),
                        {{QStringLiteral("until"), moment_text(*facts.paused_until, facts.now)}});
    return line;
}

// Does not check that the pause is still running; the caller decides that.
QString paused_status_text(const QDateTime& until, const QDateTime& now)
{
    return tr_main(QStringLiteral("Paused until %{until}"),
                   {{QStringLiteral("until"), moment_text(until, now)}});
}

QString health_state_name(HealthState state, bool storage_nearly_full)
{
    // Full storage takes the place of even a healthy, late or paused name, but not of a failed
    // backup or damage, which are more urgent.
    if (storage_nearly_full && state != HealthState::Failing && state != HealthState::Damaged)
        return tr_main(QStringLiteral("Status: storage nearly full"));
    switch (state) {
    case HealthState::Healthy:
        return tr_main(QStringLiteral("Status: healthy"));
    case HealthState::Late:
        return tr_main(QStringLiteral("Status: late"));
    case HealthState::Failing:
        return tr_main(QStringLiteral("Status: failing"));
    case HealthState::Paused:
        return tr_main(QStringLiteral("Status: paused"));
    case HealthState::Damaged:
        return tr_main(QStringLiteral("Status: stored backup damaged"));
    case HealthState::Waiting:
        return tr_main(QStringLiteral("Status: waiting"));
    case HealthState::NoBackupYet:
        break;
    }
    return tr_main(QStringLiteral("Status: first backup to come"));
}

// Takes no account of nearly full storage, so the name can mention it while the colour still shows
// the state.
QString health_colour(HealthState state)
{
    switch (state) {
    case HealthState::Healthy:
        return QStringLiteral("#2fbf71");
    case HealthState::Late:
        return QStringLiteral("#f5a623");
    case HealthState::Failing:
    case HealthState::Damaged:
        return QStringLiteral("#e5484d");
    case HealthState::Paused:
    case HealthState::Waiting:
        return QStringLiteral("#9aa5b1");
    case HealthState::NoBackupYet:
        break;
    }
    return QStringLiteral("#d0d7de");
}

QDateTime pause_end(PauseChoice choice, const QDateTime& now)
{
    switch (choice) {
    case PauseChoice::OneHour:
        return now.addSecs(3600);
    case PauseChoice::FourHours:
        return now.addSecs(4 * 3600);
    case PauseChoice::UntilTomorrow:
        break;
    }
    // Until tomorrow means the next local midnight, not 24 hours: chosen at 23:50, the pause lasts
    // ten minutes.
    const QDateTime local = now.toLocalTime();
    return QDateTime(local.date().addDays(1), QTime(0, 0));
}
