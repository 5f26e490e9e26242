/*
 * Converts between the configuration's texts and the typed values of the settings dialog, without
 * touching any widget. Reading is tolerant: missing, unknown or out-of-range text becomes a value
 * the controls can show, and nothing is written back at that point. Writing is split in two so
 * that the caller can act between the halves. The lists are stored as one text joined by commas,
 * which works only as long as check_new_entry keeps commas out of the entries.
 */
#include "settingsvalues.h"

#include <QRegularExpression>

namespace {
const QString GENERAL = QStringLiteral("general");
const QString VERIFICATION = QStringLiteral("verification");

// A missing key and an empty value look the same to the callers, which then fall back in their own
// way.
QString stored(const IniDocument& document, const QString& section, const QString& key)
{
    return document.value(section, key).value_or(QString());
}

// The first item serves as the default, so the list must not be empty. The comparison is exact: a
// stored "manual" does not match "Manual" and gives "Automatic".
QString item_or_first(const QString& value, const QStringList& items)
{
    return items.contains(value) ? value : items.first();
}

// A missing key is noted like unreadable text, with nothing between the quotes. A number outside
// the range is clamped in parse_setting_number and leaves no note.
qint64 number(const IniDocument& document, const NumberSetting& setting, QStringList* notes)
{
    const std::optional<QString> text = document.value(GENERAL, setting.key);
    const std::optional<qint64> value = text ? parse_setting_number(*text, setting) : std::nullopt;
    if (value)
        return *value;
    if (notes)
        notes->append(QStringLiteral("Setting %1 holds '%2', which is not a whole number; showing %3.")
                          .arg(setting.key, text.value_or(QString()))
                          .arg(setting.fallback));
    return setting.fallback;
}
} // namespace

// For the thread count, with its range of 0 to 64, "70" gives 64, "-5" gives 0, and "3.5" gives
// nothing.
std::optional<qint64> parse_setting_number(const QString& text, const NumberSetting& setting)
{
    // Leading zeros stay out of the captured digits, so they do not count towards the length check
    // below. At least one digit has to remain: "007" leaves "7" and "000" leaves "0".
    static const QRegularExpression whole(QStringLiteral("^\\s*([+-]?)0*(\\d+)\\s*$"));
    const QRegularExpressionMatch match = whole.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const bool negative = match.captured(1) == QLatin1String("-");
    const QString digits = match.captured(2);
    // More digits than any range holds: clamp by sign without converting.
    if (digits.size() > 18)
        return negative ? setting.minimum : setting.maximum;
    // At most 18 digits get here, which always fit into a qint64, so the conversion cannot
    // overflow.
    const qint64 value = negative ? -digits.toLongLong() : digits.toLongLong();
    return std::clamp(value, setting.minimum, setting.maximum);
}

// Undoes the join in write_other_settings. Skipping empty pieces also makes an empty stored text
// an empty list instead of one blank entry.
QStringList split_entries(const QString& text)
{
    return text.split(QLatin1Char(','), Qt::SkipEmptyParts);
}

SettingsValues read_settings(const IniDocument& document, QStringList* notes)
{
    SettingsValues values;
    values.computer_name = stored(document, GENERAL, QStringLiteral("computer_name"));
    values.backup_schedule =
        item_or_first(stored(document, GENERAL, QStringLiteral("backup_schedule")), SCHEDULE_ITEMS);
    values.language = item_or_first(stored(document, GENERAL, QStringLiteral("language")), LANGUAGE_ITEMS);
    values.max_upload_kibs = number(document, MAX_UPLOAD_KIBS, notes);
    values.backup_connected_file_systems = item_or_first(
        stored(document, GENERAL, QStringLiteral("backup_connected_file_systems")), FILE_SYSTEMS_ITEMS);
    // The clamped range ends at 64, so the cast to int is exact.
    values.num_backup_threads = int(number(document, NUM_BACKUP_THREADS, notes));
    // As the engine reads it: only a valid "no" turns the cache off.
    values.use_cache = parse_ini_bool(stored(document, GENERAL, QStringLiteral("use_cache"))).value_or(true);
    values.cache_ttl_in_days = int(number(document, CACHE_TTL_IN_DAYS, notes));
    values.prepare_restore_index =
        parse_ini_bool(stored(document, GENERAL, QStringLiteral("prepare_restore_index"))).value_or(true);
    values.notifications =
        parse_ini_bool(stored(document, GENERAL, QStringLiteral("notifications"))).value_or(true);
    values.overdue_notice_days = int(number(document, OVERDUE_NOTICE_DAYS, notes));
    // Unlike number, this adds no note, and digits too large for an int count as unreadable. So
    // "400" gives 365, "-1" gives 0, which means off, and "99999999999" gives the fallback.
    const auto days = [&](const QString& key, int fallback) {
        bool ok = false;
        const int stored_days = stored(document, VERIFICATION, key).trimmed().toInt(&ok);
        return ok ? std::clamp(stored_days, 0, 365) : fallback;
    };
    values.restore_check_days = days(QStringLiteral("restore_check_days"), 1);
    values.storage_check_days = days(QStringLiteral("storage_check_days"), 7);
    values.inclusions =
        split_entries(stored(document, QStringLiteral("inclusions"), QStringLiteral("paths")));
    values.exclusions =
        split_entries(stored(document, QStringLiteral("exclusions"), QStringLiteral("paths")));
    return values;
}

// The first rule that applies decides the answer. Duplicates are compared exactly, so "/data",
// "/Data" and "/data/" are three different entries.
EntryCheck check_new_entry(const QStringList& entries, const QString& entry)
{
    if (entry.isEmpty())
        return EntryCheck::Empty;
    if (entries.contains(entry, Qt::CaseSensitive))
        return EntryCheck::Duplicate;
    // Stored as it is, "/a,b" would be read back as the two entries "/a" and "b".
    if (entry.contains(QLatin1Char(',')))
        return EntryCheck::HasComma;
    // Each path is one line of the engine's list.
    if (entry.contains(QLatin1Char('\n')) || entry.contains(QLatin1Char('\r')))
        return EntryCheck::HasLineBreak;
    return EntryCheck::Add;
}

// The language belongs in this first step because the dialog switches to it before calling
// write_other_settings.
void write_general_settings(IniDocument& document, const SettingsValues& values)
{
    document.set(GENERAL, QStringLiteral("computer_name"), values.computer_name);
    document.set(GENERAL, QStringLiteral("backup_schedule"), values.backup_schedule);
    // The key comes from the same NumberSetting that number reads with, so both sides use one
    // name.
    document.set(GENERAL, MAX_UPLOAD_KIBS.key, QString::number(values.max_upload_kibs));
    document.set(GENERAL, NUM_BACKUP_THREADS.key, QString::number(values.num_backup_threads));
    document.set(GENERAL, QStringLiteral("language"), values.language);
}

void write_other_settings(IniDocument& document, const SettingsValues& values)
{
    document.set(GENERAL, QStringLiteral("use_cache"),
                 values.use_cache ? QStringLiteral("True") : QStringLiteral("False"));
    document.set(GENERAL, CACHE_TTL_IN_DAYS.key, QString::number(values.cache_ttl_in_days));
    document.set(GENERAL, QStringLiteral("prepare_restore_index"),
                 values.prepare_restore_index ? QStringLiteral("True") : QStringLiteral("False"));
    document.set(GENERAL, QStringLiteral("notifications"),
                 values.notifications ? QStringLiteral("True") : QStringLiteral("False"));
    document.set(GENERAL, OVERDUE_NOTICE_DAYS.key, QString::number(values.overdue_notice_days));
    // A count of 0 is written out rather than left away: a missing key would be read as the
    // fallback and switch the check on again.
    document.set(VERIFICATION, QStringLiteral("restore_check_days"),
                 QString::number(values.restore_check_days));
    document.set(VERIFICATION, QStringLiteral("storage_check_days"),
                 QString::number(values.storage_check_days));
    document.set(GENERAL, QStringLiteral("backup_connected_file_systems"),
                 values.backup_connected_file_systems);
    // An empty list is written as an empty text, which replaces the former entries.
    document.set(QStringLiteral("inclusions"), QStringLiteral("paths"),
                 values.inclusions.join(QLatin1Char(',')));
    document.set(QStringLiteral("exclusions"), QStringLiteral("paths"),
                 values.exclusions.join(QLatin1Char(',')));
}
