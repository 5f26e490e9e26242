#include "progress.h"

#include "foundation/constants.h"
#include "foundation/format.h"
#include "foundation/translator.h"

#include <QJsonDocument>
#include <QLocale>
#include <QSet>

#include <algorithm>

namespace {
std::optional<qint64> integer(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    // A number beyond what 64 bits hold (JSON allows any) is no count: converting it would be undefined.
    const double number = value.toDouble();
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        return std::nullopt;
    return qint64(number);
}
} // namespace

QString current_file_status_name(const QString& path, Os os)
{
    qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
    if (os == Os::Windows)
        cut = std::max(cut, path.lastIndexOf(QLatin1Char('\\')));
    QString name = path.mid(cut + 1);
    return name.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

ProgressUpdate handle_backup_output(const QJsonObject& message, BackupProgress& progress,
                                    QDateTime& status_updated_at, const QDateTime& now, Os os)
{
    ProgressUpdate update;
    const bool counts =
        message.contains(QStringLiteral("files_done")) && message.contains(QStringLiteral("bytes_done"));
    if (counts) {
        progress.files_done = integer(message.value(QStringLiteral("files_done")));
        progress.bytes_done = integer(message.value(QStringLiteral("bytes_done")));
    }
    progress.backup_finished =
        message.value(QStringLiteral("message_type")).toString() == QLatin1String("summary");
    if (progress.backup_finished) {
        progress.files_done = integer(message.value(QStringLiteral("total_files_processed")));
        progress.bytes_done = integer(message.value(QStringLiteral("total_bytes_processed")));
    }

    // The texts are made only for the messages that are written, about one a second of the many.
    if (status_updated_at.msecsTo(now) <= HEARTBEAT_SECONDS * 1000 && !progress.backup_finished)
        return update;
    update.write = true;
    status_updated_at = now;
    if (counts || progress.backup_finished)
        update.selected_files =
            format_selected_files(progress.files_done.value_or(0), progress.bytes_done.value_or(0));
    const QJsonArray current = message.value(QStringLiteral("current_files")).toArray();
    if (!current.isEmpty())
        update.current_status =
            QStringLiteral("Processing ") + current_file_status_name(current.first().toString(), os);
    return update;
}

std::optional<ProgressUpdate> handle_backup_line(const QByteArray& line, BackupProgress& progress,
                                                 QDateTime& status_updated_at, const QDateTime& now, Os os)
{
    QJsonParseError parse;
    const QJsonDocument json = QJsonDocument::fromJson(line.trimmed(), &parse);
    if (parse.error != QJsonParseError::NoError || !json.isObject())
        return std::nullopt;
    return handle_backup_output(json.object(), progress, status_updated_at, now, os);
}

QList<QPair<QString, QString>> plan_snapshot_tags(const QJsonArray& snapshots)
{
    QList<QPair<QString, QString>> plan;
    QStringList seen;
    for (const QJsonValue& value : snapshots) {
        const QJsonObject snapshot = value.toObject();
        QString tag;
        bool marked = false;
        for (const QJsonValue& path_value : snapshot.value(QStringLiteral("paths")).toArray()) {
            const QString path = path_value.toString();
            if (seen.contains(path))
                continue;
            if (seen.isEmpty())
                tag = QStringLiteral("initial");
            seen.append(path);
            marked = true;
            if (tag.isEmpty())
                tag = QStringLiteral("paths_change");
        }
        if (!marked)
            continue;
        const QJsonArray tags = snapshot.value(QStringLiteral("tags")).toArray();
        if (!tags.contains(QJsonValue(tag)))
            plan.append({snapshot.value(QStringLiteral("id")).toString(), tag});
    }
    return plan;
}

bool maintenance_due(const QString& last_date, const QString& interval_days, const QDate& today)
{
    const QDate last = QDate::fromString(last_date.trimmed(), QStringLiteral("yyyy-MM-dd"));
    bool ok = false;
    const int interval = interval_days.trimmed().toInt(&ok);
    if (!last.isValid() || !ok)
        return true;
    return last.addDays(interval) <= today;
}

QString last_backed_up_text_time(const QDateTime& when)
{
    return QLocale::c().toString(when, QStringLiteral("hh:mm AP 'on' MMM dd yyyy"));
}

QString service_time(const QDateTime& when)
{
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

BackupOutcome backup_outcome(const BackupProgress& progress, bool terminated)
{
    if (terminated)
        return BackupOutcome::Stopped;
    const bool counted = progress.files_done.value_or(0) != 0 && progress.bytes_done.value_or(0) != 0;
    switch (progress.exit_code.value_or(-1)) {
    case 0:
        return counted && progress.backup_finished ? BackupOutcome::Complete : BackupOutcome::Empty;
    case 3:
        return counted && progress.backup_finished ? BackupOutcome::Partial : BackupOutcome::Failed;
    default:
        return BackupOutcome::Failed;
    }
}

qint64 retry_pause_ms(int failures, qint64 first_ms, qint64 schedule_ms)
{
    qint64 pause = first_ms;
    for (int i = 1; i < failures && pause < schedule_ms; ++i)
        pause *= 2;
    return std::min(pause, schedule_ms);
}

QString backup_failed_status(const QDateTime& next_try)
{
    return translate(QStringLiteral("MainWindow"),
                     QStringLiteral("The last backup failed. Next try at %{next_try}."),
                     {{QStringLiteral("next_try"), last_backed_up_text_time(next_try)}});
}
