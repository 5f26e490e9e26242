/*
 * Stores a reduced copy of a computer's snapshot listing as JSON and reads it back for use without
 * the engine. The same filter, listing_to_keep, runs before writing and again after reading, so
 * entries from the file have their ids checked before they are turned into index paths. The
 * functions share no state but that file, and counting changes from a summary works on a single
 * snapshot object alone.
 */
#include "snapshotlist.h"

#include "foundation/files.h"
#include "snapshots/indexcache.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {
const QStringList KEPT_MEMBERS = {QStringLiteral("id"),    QStringLiteral("time"),
                                  QStringLiteral("paths"), QStringLiteral("hostname"),
                                  QStringLiteral("tags"),  QStringLiteral("summary")};
} // namespace

// Builds the path only; save_snapshot_list checks the id and creates the folder before it writes
// there.
QString snapshot_list_path(const QString& computer_id)
{
    return INDEX_FOLDER_PATH() + QStringLiteral("/computer-%1.snapshots.json").arg(computer_id);
}

QJsonArray listing_to_keep(const QJsonArray& listing)
{
    QJsonArray kept;
    for (const QJsonValue& value : listing) {
        // A value that is not an object becomes an empty one here, so its id is tested as an empty
        // string.
        const QJsonObject snapshot = value.toObject();
        if (!valid_snapshot_id(snapshot.value(QStringLiteral("id")).toString()))
            continue;
        QJsonObject entry;
        for (const QString& member : KEPT_MEMBERS)
            if (snapshot.contains(member))
                entry.insert(member, snapshot.value(member));
        kept.append(entry);
    }
    return kept;
}

Status save_snapshot_list(const QString& computer_id, const QJsonArray& listing)
{
    // The id names the file: digits only.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,19}$"));
    // Tested before a path is built, because the id goes into the file name as it is: "41" gives
    // computer-41.snapshots.json, while "4/1" is refused.
    if (!digits.match(computer_id).hasMatch())
        return Status::fail(QStringLiteral("%1 is no computer id").arg(computer_id));
    if (!QDir().mkpath(INDEX_FOLDER_PATH()))
        return Status::fail(QStringLiteral("cannot create the folder %1").arg(INDEX_FOLDER_PATH()));
    return write_file_atomically(snapshot_list_path(computer_id),
                                 QJsonDocument(listing_to_keep(listing)).toJson(QJsonDocument::Compact));
}

QJsonArray saved_snapshots_with_index(const QString& computer_id)
{
    QFile file(snapshot_list_path(computer_id));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Reads at most 16 << 20 = 16,777,216 bytes. A longer list is cut short and no longer parses,
    // and JSON that does not parse or is no array gives an empty result.
    const QJsonDocument json = QJsonDocument::fromJson(file.read(16 << 20));
    QJsonArray usable;
    for (const QJsonValue& value : listing_to_keep(json.array()))
        if (QFile::exists(index_path_of(value.toObject().value(QStringLiteral("id")).toString())))
            usable.append(value);
    return usable;
}

std::optional<ChangeCounts> summary_change_counts(const QJsonObject& snapshot)
{
    const QJsonObject summary = snapshot.value(QStringLiteral("summary")).toObject();
    const QJsonValue added = summary.value(QStringLiteral("files_new"));
    const QJsonValue changed = summary.value(QStringLiteral("files_changed"));
    // Both counts must be present as numbers. Negative ones are refused before the cast, where -1
    // would become 18446744073709551615.
    if (!added.isDouble() || !changed.isDouble() || added.toDouble() < 0 || changed.toDouble() < 0)
        return std::nullopt;
    ChangeCounts counts;
    counts.added_files = uint64_t(added.toInteger());
    counts.modified = uint64_t(changed.toInteger());
    return counts;
}
