/*
 * Works out which desktop notifications are due by comparing the health record with a memory of
 * what was already announced. The planning itself stores nothing: it returns the notices together
 * with an updated copy of the memory, and the next look repeats them unless that copy is written
 * back to the configuration. The same quota percentage drives both the one-time notices and the
 * standing warning, so the two agree on when storage counts as nearly full or full.
 */
#include "notices.h"

#include "foundation/translator.h"

#include <QLocale>

#include <algorithm>

namespace {
const QString NOTIFICATIONS = QStringLiteral("notifications");
const QString GENERAL = QStringLiteral("general");

QString tr_main(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("MainWindow"), text, placeholders);
}

// A missing key reads the same as an empty one, so each caller's parsing decides the default for
// both.
QString text_of(const IniDocument& document, const QString& section, const char* key)
{
    return document.value(section, QString::fromLatin1(key)).value_or(QString()).trimmed();
}

// When the files were last backed up, and why no backup ran since where that is known.
QString overdue_body(const QDateTime& last_success, const QString& waiting)
{
    // The day is taken after converting to local time: a success stored as 23:30 at offset +00:00
    // falls on the next day for a user at +02:00.
    const QString date =
        QLocale(current_locale()).toString(last_success.toLocalTime().date(), QLocale::LongFormat);
    if (waiting.isEmpty())
        return tr_main(QStringLiteral("Your files were last backed up on %{date}. Open Stowvane to see why."),
                       {{QStringLiteral("date"), date}});
    // The full stop is added here, so the waiting text must come without one.
    return tr_main(QStringLiteral("Your files were last backed up on %{date}. %{waiting}."),
                   {{QStringLiteral("date"), date}, {QStringLiteral("waiting"), waiting}});
}
} // namespace

NoticeMemory read_notice_memory(const IniDocument& document)
{
    NoticeMemory memory;
    // Splitting an empty text gives one empty string, not an empty list. Without the check, a
    // memory with nothing announced would read back as holding an unnamed kind and differ from the
    // one that was written.
    for (const QString& kind : text_of(document, NOTIFICATIONS, "failure_kinds").split(QLatin1Char(',')))
        if (!kind.isEmpty())
            memory.failure_kinds.append(kind);
    memory.success_seen = stored_time(text_of(document, NOTIFICATIONS, "success_seen"));
    memory.overdue_day = QDate::fromString(text_of(document, NOTIFICATIONS, "overdue_day"), Qt::ISODate);
    // Missing or unreadable text gives 0, which means that no quota level has been announced.
    memory.quota_level = text_of(document, NOTIFICATIONS, "quota_level").toInt();
    // Only the exact spelling that write_notice_memory uses counts as announced.
    memory.first_backup = text_of(document, NOTIFICATIONS, "first_backup") == QLatin1String("True");
    for (const QString& kind : text_of(document, NOTIFICATIONS, "verification_kinds").split(QLatin1Char(',')))
        if (!kind.isEmpty())
            memory.verification_kinds.append(kind);
    return memory;
}

// Every key is written, even when its value is empty, so that a list cleared after a success also
// replaces the old one in the document. The kinds are joined by commas and split at commas again,
// so a kind's name must not contain one.
void write_notice_memory(IniDocument& document, const NoticeMemory& memory)
{
    document.set(NOTIFICATIONS, QStringLiteral("failure_kinds"), memory.failure_kinds.join(QLatin1Char(',')));
    document.set(NOTIFICATIONS, QStringLiteral("success_seen"),
                 memory.success_seen ? storable_time(*memory.success_seen) : QString());
    document.set(NOTIFICATIONS, QStringLiteral("overdue_day"), memory.overdue_day.toString(Qt::ISODate));
    document.set(NOTIFICATIONS, QStringLiteral("quota_level"), QString::number(memory.quota_level));
    document.set(NOTIFICATIONS, QStringLiteral("first_backup"),
                 memory.first_backup ? QStringLiteral("True") : QStringLiteral("False"));
    document.set(NOTIFICATIONS, QStringLiteral("verification_kinds"),
                 memory.verification_kinds.join(QLatin1Char(',')));
}

NoticeSettings read_notice_settings(const IniDocument& document)
{
    NoticeSettings settings;
    // Text that gives no boolean leaves notifications on.
    settings.enabled = parse_ini_bool(text_of(document, GENERAL, "notifications")).value_or(true);
    // Anything but the exact word counts as automatic, a missing schedule included.
    settings.automatic = text_of(document, GENERAL, "backup_schedule") != QLatin1String("Manual");
    bool ok = false;
    const int days = text_of(document, GENERAL, "overdue_notice_days").toInt(&ok);
    // An unreadable number keeps the default of 3 days. A readable one is forced into range: -5
    // becomes 0, which turns the overdue notice off, and 1000 becomes 365.
    if (ok)
        settings.overdue_days = std::clamp(days, 0, 365);
    return settings;
}

double quota_percent(const HealthRecord& record)
{
    // This also keeps the division below from a zero or negative divisor. The 0 stays under every
    // threshold, so an unknown quota brings no warning.
    if (!record.quota_used || !record.quota_available || *record.quota_available <= 0)
        return 0;
    return *record.quota_used * 100.0 / *record.quota_available;
}

std::optional<QuotaWarning> quota_warning(const HealthRecord& record)
{
    const double percent = quota_percent(record);
    // The percentage is not rounded first: 89.9 gives no warning, while 45 used of 50 gives
    // exactly 90 and does.
    if (percent < 90)
        return std::nullopt;
    // The amber of late backups.
    const QString amber = health_colour(HealthState::Late);
    if (percent >= 100)
        return QuotaWarning{
            tr_main(QStringLiteral("Your backup storage is full")) + QStringLiteral(". ") +
                tr_main(QStringLiteral("New files cannot be backed up. Free some space on the "
                                       "Stowvane web site, or choose a larger plan.")),
            amber};
    return QuotaWarning{
        tr_main(QStringLiteral("Your backup storage is 90 % full")) + QStringLiteral(". ") +
            tr_main(QStringLiteral("Free some space on the Stowvane web site, or choose a larger "
                                   "plan, before backups stop.")),
        amber};
}

// Each check below updates the memory at the moment it adds its notice. The two removals at the
// end touch only the notices, so a notice dropped there still counts as said.
NoticePlan plan_notices(const HealthRecord& record, const NoticeMemory& memory,
                        const NoticeSettings& settings, const QDateTime& now, const QString& waiting)
{
    NoticePlan plan{{}, memory};
    NoticeMemory& said = plan.memory;

    // A success since the last look: every failure kind may be announced again.
    if (record.last_success && said.success_seen != record.last_success) {
        // The times are compared for being different, not for being later, so a success recorded
        // after the clock was set back is noticed too.
        said.success_seen = record.last_success;
        said.failure_kinds.clear();
    }

    // A failure counts only when strictly later than the last success, or when there has been no
    // success at all.
    const bool failing =
        record.last_failure && (!record.last_success || *record.last_failure > *record.last_success);
    // A failure recorded without a kind still needs a name for the memory and a sentence for the
    // user.
    const FailureKind kind =
        record.failure_kind == FailureKind::None ? FailureKind::Unexpected : record.failure_kind;
    if (failing && !said.failure_kinds.contains(failure_kind_name(kind))) {
        said.failure_kinds.append(failure_kind_name(kind));
        plan.notices.append({NoticeKind::Failure, tr_main(QStringLiteral("Backup failed")),
                             plain_error(kind).sentence(), true});
    }

    // What a verification found is said once per kind, until one passes; a backup does not reset it.
    const VerificationRecord& verification = record.verification;
    if (!verification.failing()) {
        said.verification_kinds.clear();
    } else if (!said.verification_kinds.contains(failure_kind_name(verification.failure))) {
        said.verification_kinds.append(failure_kind_name(verification.failure));
        plan.notices.append({NoticeKind::VerificationFailure,
                             tr_main(QStringLiteral("Your stored backup is damaged")),
                             plain_error(verification.failure).sentence(), true});
    }

    if (settings.overdue_days > 0 && record.last_success && said.overdue_day != now.date()) {
        // Whole days of 24 hours, rounded down: with a setting of 3, a success 71 hours ago gives
        // 2 and stays quiet, and 72 hours gives 3 and is announced.
        const qint64 days = record.last_success->secsTo(now) / 86400;
        // On a manual schedule the longer of the two limits holds, so a larger setting of the
        // user's still wins.
        const qint64 due_days =
            settings.automatic ? settings.overdue_days
                               : std::max<qint64>(settings.overdue_days, late_after_seconds(false) / 86400);
        if (days >= due_days) {
            // The day is marked only when a notice is made, so a look too early in the day does
            // not use up that day's notice.
            said.overdue_day = now.date();
            plan.notices.append({NoticeKind::Overdue,
                                 days == 1 ? tr_main(QStringLiteral("No backup for a day"))
                                           : tr_main(QStringLiteral("No backup for %{count} days"),
                                                     {{QStringLiteral("count"), days}}),
                                 overdue_body(*record.last_success, waiting), true});
        }
    }

    const double percent = quota_percent(record);
    const int level = percent >= 100 ? 100 : percent >= 90 ? 90 : 0;
    // Only a rise is announced. Going from 0 straight to 100 gives the full notice alone, and
    // falling from 100 to 95 gives none.
    if (level > said.quota_level) {
        if (level == 100)
            plan.notices.append(
                {NoticeKind::QuotaFull, tr_main(QStringLiteral("Your backup storage is full")),
                 tr_main(QStringLiteral("New files cannot be backed up. Free some space on the "
                                        "Stowvane web site, or choose a larger plan.")),
                 true});
        else
            plan.notices.append(
                {NoticeKind::QuotaNearlyFull, tr_main(QStringLiteral("Your backup storage is 90 % full")),
                 tr_main(QStringLiteral("Free some space on the Stowvane web site, or choose a larger plan, "
                                        "before backups stop.")),
                 true});
    }
    // The level is stored when it falls as well: after a drop from 95 % to 85 %, reaching 90 % is
    // announced again. An unknown quota counts as 0 and resets it too.
    said.quota_level = level;

    if (record.first_backup && !said.first_backup) {
        said.first_backup = true;
        plan.notices.append(
            {NoticeKind::FirstBackup, tr_main(QStringLiteral("Your first backup is complete")),
             tr_main(QStringLiteral("Your files are now safe in Stowvane's online storage.")), false});
    }

    // A full storage that stopped the backup is said once, as the full storage.
    const auto said_full = [&](const Notice& notice) { return notice.kind == NoticeKind::QuotaFull; };
    // The failure is dropped only if the full notice is in this same plan. When fullness was
    // announced on an earlier look, a new storage failure keeps its own notice.
    if (kind == FailureKind::StorageFull && std::any_of(plan.notices.begin(), plan.notices.end(), said_full))
        plan.notices.removeIf([](const Notice& notice) { return notice.kind == NoticeKind::Failure; });

    // Switched off: everything counts as said, so switching on later brings no old news.
    if (!settings.enabled)
        plan.notices.clear();
    return plan;
}
