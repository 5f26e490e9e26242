/*
 * Interprets the backup engine's JSON output and turns it into status texts, a backup outcome and
 * facts about snapshots. Output lines are parsed and gathered in a BackupProgress, which is judged
 * together with the exit code once the run is over. A separate LiveProgress is filled from status
 * messages and rendered as a percentage or a counting text. The remaining functions decide on
 * snapshot tags, maintenance, retry pauses and time formats. Nothing is kept between calls here:
 * the caller owns the progress objects and passes in the current time wherever one is needed.
 */
#include "progress.h"

#include "foundation/constants.h"
#include "foundation/format.h"
#include "foundation/translator.h"

#include <QJsonDocument>
#include <QLocale>
#include <QSet>

#include <algorithm>

namespace {
// Gives nothing for a missing or non-numeric value, so that callers can tell it from a real 0.
// Fractions are cut off: 12.9 becomes 12.
std::optional<qint64> integer(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    // A number beyond what 64 bits hold (JSON allows any) is no count: converting it would be undefined.
    const double number = value.toDouble();
    // The limits are -2^63, included, and 2^63, excluded. Both are exact as doubles, whereas the
    // largest 64-bit integer is not and would round up to 2^63. Written as a negation, the test
    // also turns away NaN.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        return std::nullopt;
    return qint64(number);
}
} // namespace

QString current_file_status_name(const QString& path, Os os)
{
    // Without a separator the index is -1, so the name starts at 0 and the whole path is kept.
    qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
    // On other systems a backslash is an ordinary character in a file name and must not cut it.
    if (os == Os::Windows)
        cut = std::max(cut, path.lastIndexOf(QLatin1Char('\\')));
    QString name = path.mid(cut + 1);
    // "50%.txt" becomes "50%%.txt", so the result is for the status text and not for finding the
    // file.
    return name.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

// The counts are taken from every message, but a status is produced only when enough time has
// passed or the summary arrives. status_updated_at must be valid from the start: the distance from
// an invalid time is 0, which reads as too soon, and only the summary would then be written.
ProgressUpdate handle_backup_output(const QJsonObject& message, BackupProgress& progress,
                                    QDateTime& status_updated_at, const QDateTime& now, Os os)
{
    ProgressUpdate update;
    // Both counts must be present, so that a message carrying just one of them cannot pair it with
    // a stale other.
    const bool counts =
        message.contains(QStringLiteral("files_done")) && message.contains(QStringLiteral("bytes_done"));
    if (counts) {
        progress.files_done = integer(message.value(QStringLiteral("files_done")));
        progress.bytes_done = integer(message.value(QStringLiteral("bytes_done")));
    }
    // This follows the latest message, so backup_outcome sees a finished backup only if the
    // summary was the last one handled.
    progress.backup_finished =
        message.value(QStringLiteral("message_type")).toString() == QLatin1String("summary");
    if (progress.backup_finished) {
        // The summary names its totals differently, and they replace the running counts. A total
        // that is missing clears the count.
        progress.files_done = integer(message.value(QStringLiteral("total_files_processed")));
        progress.bytes_done = integer(message.value(QStringLiteral("total_bytes_processed")));
        progress.snapshot_id = message.value(QStringLiteral("snapshot_id")).toString();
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

// A line that is not a JSON object gives nothing and leaves the progress untouched. That differs
// from an update whose write is false, which was understood but came too soon to show.
std::optional<ProgressUpdate> handle_backup_line(const QByteArray& line, BackupProgress& progress,
                                                 QDateTime& status_updated_at, const QDateTime& now, Os os)
{
    QJsonParseError parse;
    const QJsonDocument json = QJsonDocument::fromJson(line.trimmed(), &parse);
    if (parse.error != QJsonParseError::NoError || !json.isObject())
        return std::nullopt;
    return handle_backup_output(json.object(), progress, status_updated_at, now, os);
}

// The ids from the "remove" lists of all groups are merged into one set. Unreadable output gives
// nothing, so the caller can tell it from an empty set, where no snapshot was removed.
std::optional<QSet<QString>> forgotten_snapshots(const QByteArray& output)
{
    QJsonParseError parse;
    const QJsonDocument json = QJsonDocument::fromJson(output, &parse);
    if (parse.error != QJsonParseError::NoError || !json.isArray())
        return std::nullopt;
    QSet<QString> removed;
    for (const QJsonValue& group : json.array())
        for (const QJsonValue& snapshot : group.toObject().value(QStringLiteral("remove")).toArray())
            removed.insert(snapshot.toObject().value(QStringLiteral("id")).toString());
    return removed;
}

// Returns pairs of snapshot id and missing tag. A snapshot matters when it brings a path not seen
// in the ones before it, so the order of the array decides the result: with paths A, then A, then
// A and B, the first gets "initial", the second nothing and the third "paths_change".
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
            // Only the very first path finds the list empty. The tag then stays "initial" for that
            // snapshot's other new paths, since the step below fills only an empty tag.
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
        // A snapshot that already has its tag is left out, so planning again after tagging gives
        // nothing new. Its paths have still been counted as seen.
        if (!tags.contains(QJsonValue(tag)))
            plan.append({snapshot.value(QStringLiteral("id")).toString(), tag});
    }
    return plan;
}

ListedSnapshots listed_snapshots(const QJsonArray& listing)
{
    ListedSnapshots listed;
    for (const QJsonValue& value : listing) {
        const QJsonObject snapshot = value.toObject();
        const QString id = snapshot.value(QStringLiteral("id")).toString();
        if (id.isEmpty())
            continue;
        listed.ids.insert(id);
        const QString original = snapshot.value(QStringLiteral("original")).toString();
        if (!original.isEmpty())
            listed.id_of_original.insert(original, id);
    }
    return listed;
}

// Finds today's id for a snapshot from the id, or the start of one, noted when it was made. If
// "ab12" was noted and a listed snapshot "cd34" names "ab12ff" as its original, the result is
// "cd34".
QString current_snapshot_id(const ListedSnapshots& listed, const QString& made_id)
{
    // Every id starts with an empty text, so a lone snapshot would otherwise match.
    if (made_id.isEmpty())
        return {};
    QSet<QString> matches;
    for (const QString& id : listed.ids)
        if (id.startsWith(made_id))
            matches.insert(id);
    for (auto it = listed.id_of_original.cbegin(); it != listed.id_of_original.cend(); ++it)
        if (it.key().startsWith(made_id))
            matches.insert(it.value());
    // A set counts an id once even if it matched both ways. No match, or several different ones,
    // gives an empty id instead of a guess.
    return matches.size() == 1 ? *matches.cbegin() : QString();
}

bool maintenance_due(const QString& last_date, const QString& interval_days, const QDate& today)
{
    const QDate last = QDate::fromString(last_date.trimmed(), QStringLiteral("yyyy-MM-dd"));
    bool ok = false;
    const int interval = interval_days.trimmed().toInt(&ok);
    // When either value cannot be read, maintenance runs now instead of being put off
    // indefinitely.
    if (!last.isValid() || !ok)
        return true;
    // The day itself counts: last done on the 1st with an interval of 7, it is due from the 8th.
    return last.addDays(interval) <= today;
}

QString last_backed_up_text_time(const QDateTime& when)
{
    // The C locale keeps the month and AM/PM in English whatever the user's language. With AP the
    // hours run to 12, so 14:05 becomes "02:05 PM".
    return QLocale::c().toString(when, QStringLiteral("hh:mm AP 'on' MMM dd yyyy"));
}

// The text carries no offset, so the caller must pass a time already in the zone the reader
// expects.
QString service_time(const QDateTime& when)
{
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

BackupOutcome backup_outcome(const BackupProgress& progress, bool terminated)
{
    if (terminated)
        return BackupOutcome::Stopped;
    // Both must be non-zero: 12 files with 0 bytes in all do not count as a backup.
    const bool counted = progress.files_done.value_or(0) != 0 && progress.bytes_done.value_or(0) != 0;
    // A run that never got an exit code becomes -1 and so counts as failed.
    switch (progress.exit_code.value_or(-1)) {
    case 0:
        return counted && progress.backup_finished ? BackupOutcome::Complete : BackupOutcome::Empty;
    // Without counts and a summary this code means failure, whereas code 0 in the same case means
    // empty.
    case 3:
        return counted && progress.backup_finished ? BackupOutcome::Partial : BackupOutcome::Failed;
    default:
        return BackupOutcome::Failed;
    }
}

// The pause doubles with each failure after the first, up to the schedule's interval: starting at
// 1 minute with a 60-minute schedule it runs 1, 2, 4, 8, 16, 32, 60. The loop stops once the limit
// is reached, so a long row of failures does not keep doubling the number.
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

void update_live_progress(const QJsonObject& message, LiveProgress& live, const QDateTime& now)
{
    if (message.value(QStringLiteral("message_type")).toString() != QLatin1String("status"))
        return;
    if (!live.started.isValid())
        live.started = now;
    // A count missing from the message keeps its last value, so the display does not jump back to
    // 0.
    live.bytes_done = integer(message.value(QStringLiteral("bytes_done"))).value_or(live.bytes_done);
    live.total_bytes = integer(message.value(QStringLiteral("total_bytes"))).value_or(live.total_bytes);
    // The default of -1 lies outside the accepted range, so a missing fraction also keeps the old
    // one.
    const double fraction = message.value(QStringLiteral("percent_done")).toDouble(-1);
    if (fraction >= 0 && fraction <= 1)
        live.fraction = fraction;
    // The engine estimates the time left only once it has counted everything it will back up.
    live.seconds_remaining = integer(message.value(QStringLiteral("seconds_remaining")));
    // Once set, this stays set, while the estimate above is replaced by every status message. One
    // without an estimate drops only the time left, not the percentage.
    if (live.seconds_remaining)
        live.counting_done = true;
}

QString time_left_text(qint64 seconds)
{
    const QString domain = QStringLiteral("MainWindow");
    if (seconds < 60)
        return translate(domain, QStringLiteral("less than a minute left"));
    if (seconds < 120)
        return translate(domain, QStringLiteral("about a minute left"));
    // Rounded to the nearest minute: 149 seconds give 2 and 150 give 3.
    if (seconds < 2 * 3600)
        return translate(domain, QStringLiteral("about %{count} minutes left"),
                         {{QStringLiteral("count"), (seconds + 30) / 60}});
    // Rounded to the nearest hour, with an exact half going down: 9000 seconds give 2 and 9001
    // give 3. Starting at two hours, the text never needs a singular.
    return translate(domain, QStringLiteral("about %{count} hours left"),
                     {{QStringLiteral("count"), (seconds + 1799) / 3600}});
}

ProgressView progress_view(const LiveProgress& live, const QDateTime& now)
{
    ProgressView view;
    // The percentage appears only when counting is done and a minute has passed since the first
    // status message.
    const bool settled = live.counting_done && live.started.isValid() && live.started.secsTo(now) >= 60;
    if (!settled) {
        view.text =
            live.bytes_done > 0
                ? translate(QStringLiteral("MainWindow"), QStringLiteral("%{done} backed up, counting files"),
                            {{QStringLiteral("done"), pretty_bytes(double(live.bytes_done))}})
                : translate(QStringLiteral("MainWindow"), QStringLiteral("Counting files"));
        return view;
    }
    view.determinate = true;
    // Cut off, not rounded, so 0.999 shows 99 and 100 appears only at a fraction of 1.
    view.percent = std::clamp(int(live.fraction * 100), 0, 100);
    view.text = translate(QStringLiteral("MainWindow"), QStringLiteral("%{percent} % - %{done} of %{total}"),
                          {{QStringLiteral("percent"), view.percent},
                           {QStringLiteral("done"), pretty_bytes(double(live.bytes_done))},
                           {QStringLiteral("total"), pretty_bytes(double(live.total_bytes))}});
    if (live.seconds_remaining)
        view.text += QStringLiteral(", ") + time_left_text(*live.seconds_remaining);
    return view;
}

QStringList unreadable_items(const QByteArray& errors)
{
    QStringList items;
    for (const QByteArray& line : errors.split('\n')) {
        if (!line.trimmed().startsWith('{'))
            continue;
        // A line that fails to parse becomes an empty object and is skipped by the type check
        // below.
        const QJsonObject message = QJsonDocument::fromJson(line.trimmed()).object();
        if (message.value(QStringLiteral("message_type")).toString() != QLatin1String("error"))
            continue;
        // An unreadable folder is reported twice: while counting and while backing up.
        const QString item = message.value(QStringLiteral("item")).toString();
        if (!item.isEmpty() && !items.contains(item))
            items.append(item);
    }
    return items;
}
