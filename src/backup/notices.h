#pragma once

#include "backup/health.h"
#include "foundation/ini.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

// Which desktop notifications are due, decided from the health record and what was already said.
// A routine success is never announced; each failure kind is announced once until a backup
// succeeds again; a long time without a backup at most once a day; the quota at 90 % and at 100 %;
// the first backup of the computer once; and each kind of damage a verification found once, until a
// verification passes.

enum class NoticeKind
{
    Failure,
    Overdue,
    QuotaNearlyFull,
    QuotaFull,
    FirstBackup,
    VerificationFailure,
};

struct Notice
{
    NoticeKind kind;
    QString title;
    QString body;
    bool warning = false;
};

// What has been announced, kept in the configuration's [notifications] section.
struct NoticeMemory
{
    QStringList failure_kinds;             // announced since the last success
    std::optional<QDateTime> success_seen; // the last success the memory knows of
    QDate overdue_day;
    int quota_level = 0; // 0, 90 or 100
    bool first_backup = false;
    QStringList verification_kinds; // announced since the last passing verification
    bool operator==(const NoticeMemory&) const = default;
};
NoticeMemory read_notice_memory(const IniDocument& document);
void write_notice_memory(IniDocument& document, const NoticeMemory& memory);

struct NoticeSettings
{
    // Backups on "Automatic": on "Manual" no backup is late before the health line says so.
    bool automatic = true;
    bool enabled = true;
    int overdue_days = 3; // 0: never
};
NoticeSettings read_notice_settings(const IniDocument& document);

struct NoticePlan
{
    QList<Notice> notices;
    NoticeMemory memory;
};
// `waiting`: what the scheduled backups wait for now ("Waiting for a power source (battery at 18 %)"),
// in the current language; the notice of a long time without a backup says it.
NoticePlan plan_notices(const HealthRecord& record, const NoticeMemory& memory,
                        const NoticeSettings& settings, const QDateTime& now, const QString& waiting = {});

// How full the storage is, in per cent (0 when the quota is unknown or zero).
double quota_percent(const HealthRecord& record);

// What the control panel adds to its health line while the storage is 90 % full or more, in the
// current language, with the amber of its dot; nothing below 90 %.
struct QuotaWarning
{
    QString text;
    QString colour;
};
std::optional<QuotaWarning> quota_warning(const HealthRecord& record);
