#pragma once

#include "foundation/ini.h"

#include <QString>
#include <QStringList>

// What the settings dialog shows and saves, apart from the widgets: reading the configuration into
// shown values, checking a new list entry, and writing the values back.

struct SettingsValues
{
    QString computer_name;
    QString backup_schedule;
    QString language;
    qint64 max_upload_kibs = 0;
    QString backup_connected_file_systems;
    int num_backup_threads = 0;
    bool use_cache = false;
    int cache_ttl_in_days = 0;
    bool prepare_restore_index = true;
    bool notifications = true;
    int overdue_notice_days = 3;
    // The restore check and the storage check of the stored backup: switched off by a day count of 0.
    int restore_check_days = 1;
    int storage_check_days = 7;
    QStringList inclusions;
    QStringList exclusions;
};

inline const QStringList SCHEDULE_ITEMS = {QStringLiteral("Automatic"), QStringLiteral("Manual")};
inline const QStringList LANGUAGE_ITEMS = {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("es"),
                                           QStringLiteral("fr"), QStringLiteral("hu"), QStringLiteral("it"),
                                           QStringLiteral("pl"), QStringLiteral("ru")};
inline const QStringList FILE_SYSTEMS_ITEMS = {QStringLiteral("No"), QStringLiteral("Yes")};

// A number setting: its key, the range its control shows, and what is shown when the stored text
// is not a whole number.
struct NumberSetting
{
    QString key;
    qint64 minimum;
    qint64 maximum;
    qint64 fallback;
};
inline const NumberSetting MAX_UPLOAD_KIBS{QStringLiteral("max_upload_kibs"), 0, 2147483647, 0};
inline const NumberSetting NUM_BACKUP_THREADS{QStringLiteral("num_backup_threads"), 0, 64, 3};
inline const NumberSetting CACHE_TTL_IN_DAYS{QStringLiteral("cache_ttl_in_days"), 0, 99, 30};
inline const NumberSetting OVERDUE_NOTICE_DAYS{QStringLiteral("overdue_notice_days"), 0, 365, 3};

// The stored text as a whole number clamped to the setting's range; nothing when it is not a whole
// number (blanks around it and a sign are allowed).
std::optional<qint64> parse_setting_number(const QString& text, const NumberSetting& setting);

// A stored list: split at every ",", empty pieces skipped, pieces kept as they are.
QStringList split_entries(const QString& text);

// The values the dialog shows for a configuration. `notes` gets one line for each stored number
// that is not a whole number (shown as the setting's fallback instead).
SettingsValues read_settings(const IniDocument& document, QStringList* notes = nullptr);

enum class EntryCheck
{
    Add,
    Empty,
    Duplicate,
    // The stored lists separate entries with ",", so an entry with one cannot be kept intact.
    HasComma,
    HasLineBreak,
};
EntryCheck check_new_entry(const QStringList& entries, const QString& entry);

// Saving, in two steps around the language switch: first the name, schedule, upload limit, threads
// and language, then the cache, file-system and list values.
void write_general_settings(IniDocument& document, const SettingsValues& values);
void write_other_settings(IniDocument& document, const SettingsValues& values);
