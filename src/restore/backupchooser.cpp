/*
 * Builds the entries of a backup combo box and later rewrites their texts. fill_backup_chooser
 * keeps a snapshot's id, raw time, plain label and summary text as item data, and
 * show_change_counts composes the visible text again from that data and the file history. The
 * snapshot list is therefore not needed for an update, and repeated updates replace the counts
 * instead of piling them up.
 */
#include "backupchooser.h"

#include "restore/historyviews.h"
#include "snapshots/snapshotlist.h"

#include <QDate>
#include <QHash>
#include <QJsonObject>
#include <QLocale>
#include <QTime>

namespace {
// The label without the change counts, and the engine's summary counts as a text.
constexpr int LABEL_ROLE = Qt::UserRole + 2;
constexpr int SUMMARY_ROLE = Qt::UserRole + 3;

QString with_changes(const QString& label, const QString& changes)
{
    return changes.isEmpty() ? label : label + QStringLiteral("   ") + changes;
}
} // namespace

QString format_snapshot_time(const QString& time)
{
    // Date and clock apart: a local date-time would not exist in a daylight-saving gap.
    const QDate date = QDate::fromString(time.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime clock = QTime::fromString(time.mid(11, 8), QStringLiteral("HH:mm:ss"));
    // The length is tested before at(10) is read. Text of another shape comes back unchanged,
    // while fractions or a zone offset after the 19th character are ignored.
    if (!date.isValid() || !clock.isValid() || time.size() < 19 || time.at(10) != QLatin1Char('T'))
        return time;
    return QLocale::c().toString(date, QStringLiteral("MMM dd yyyy ")) +
           QLocale::c().toString(clock, QStringLiteral("hh:mm:ss AP"));
}

QStringList snapshot_labels(const QJsonArray& snapshots)
{
    QStringList labels;
    QHash<QString, int> uses;
    for (const QJsonValue& snapshot : snapshots) {
        labels.append(format_snapshot_time(snapshot.toObject().value(QStringLiteral("time")).toString()));
        ++uses[labels.last()];
    }
    // A second pass, since a repeat is known only once all the times are counted. Two backups that
    // both read "Mar 05 2024 02:07:09 PM" each get the first eight characters of their id in
    // brackets.
    for (qsizetype i = 0; i < labels.size(); ++i)
        if (uses.value(labels.at(i)) > 1)
            labels[i] += QStringLiteral(" (%1)").arg(
                snapshots.at(i).toObject().value(QStringLiteral("id")).toString().left(8));
    return labels;
}

void fill_backup_chooser(QComboBox& chooser, const QJsonArray& snapshots)
{
    const QStringList labels = snapshot_labels(snapshots);
    for (qsizetype i = 0; i < labels.size(); ++i) {
        const QJsonObject snapshot = snapshots.at(i).toObject();
        chooser.addItem(labels.at(i), snapshot.value(QStringLiteral("id")).toString());
        // The data goes to row i while addItem appends, so the chooser must be empty when the
        // filling starts.
        chooser.setItemData(int(i), snapshot.value(QStringLiteral("time")).toString(), BACKUP_TIME_ROLE);
        chooser.setItemData(int(i), labels.at(i), LABEL_ROLE);
        // Until the history answers, and where it has no change list, the engine's own summary counts.
        if (const std::optional<ChangeCounts> counts = summary_change_counts(snapshot)) {
            const QString changes = change_counts_text(*counts);
            chooser.setItemData(int(i), changes, SUMMARY_ROLE);
            chooser.setItemText(int(i), with_changes(labels.at(i), changes));
        }
    }
}

void show_change_counts(QComboBox& chooser, const FileHistory& history)
{
    for (int i = 0; i < chooser.count(); ++i) {
        const std::optional<ChangeCounts> counts = history.counts(chooser.itemData(i).toString());
        const QString changes =
            counts ? change_counts_text(*counts) : chooser.itemData(i, SUMMARY_ROLE).toString();
        chooser.setItemText(i, with_changes(chooser.itemData(i, LABEL_ROLE).toString(), changes));
    }
}
