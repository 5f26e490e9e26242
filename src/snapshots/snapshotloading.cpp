/*
 * Provides a snapshot's index, either from the file saved earlier or by running the engine's
 * listing and encoding what it prints. Opening a saved index returns nothing when there is no
 * usable file, which leaves the caller to ask for a new listing. A new listing passes through the
 * builder's map and the encoded bytes to the disk, and is then reopened from there or, failing
 * that, used from memory. Failures come back as text in the result, while abandonment is a flag of
 * its own.
 */
#include "snapshotloading.h"

#include "engine/apirestic.h"
#include "engine/engineprocess.h"
#include "foundation/logger.h"
#include "snapshots/indexcache.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <utility>

namespace {
// The listing's first line describes its snapshot. Asked for an id it does not know, restic 0.14
// says "no matching ID found" on its error output and ends with 0 and no line at all.
bool names_the_snapshot(const QByteArray& line, const QString& snapshot_id)
{
    // A line that is not JSON parses to an empty object, so it fails the type test below.
    const QJsonObject snapshot = QJsonDocument::fromJson(line).object();
    if (snapshot.value(QStringLiteral("struct_type")).toString() != QLatin1String("snapshot"))
        return false;
    const QJsonValue id = snapshot.value(QStringLiteral("id"));
    // A shortened id is enough: "abcdef01" matches any full id that begins with it. A header
    // without an id is accepted on its type alone.
    return id.isUndefined() || id.toString().startsWith(snapshot_id);
}
} // namespace

SharedSnapshotIndex open_saved_index(const QString& snapshot_id)
{
    // Comes before the id is made into a path, since a file that fails to open at that path is
    // deleted.
    if (!valid_snapshot_id(snapshot_id))
        return {};
    const QString path = index_path_of(snapshot_id);
    if (!QFile::exists(path))
        return {};
    const Result<SharedSnapshotIndex> opened = SnapshotIndex::open_file(path, snapshot_id);
    if (!opened) {
        delete_index(path,
                     QStringLiteral("it cannot be used (%1); the listing is read again").arg(opened.error()));
        return {};
    }
    mark_index_opened(path);
    return *opened;
}

SnapshotListing list_snapshot(const Computer& computer, const QString& snapshot_id,
                              const std::function<bool()>& abandoned, bool in_background)
{
    Logger& logger = get_logger();
    SnapshotListing listing;
    const EngineSettings settings = engine_settings_from_config();
    // The listing never takes a lock (ls_arguments), in the background or not.
    const QStringList arguments = ls_arguments(snapshot_id, settings);
    EngineCommand command =
        engine_command(computer, EngineOperation::Ls, arguments, settings, engine_context());
    // Must be set before the start. It is the only thing that in_background changes here.
    command.low_priority = in_background;
    EngineChild child;
    if (const Status started = child.start(command, QString()); !started) {
        listing.error = started.error();
        return listing;
    }
    // The listing streams into the map line by line; it is never held whole.
    std::shared_ptr<ChildrenMap> map;
    {
        // This block ends the builder's life before the encoding starts; only the finished map
        // outlives it.
        ChildrenMapBuilder builder;
        bool first_line = true;
        bool named = false;
        bool broken = false;
        // The callback returns nothing and so cannot stop the reading. After a bad line, `broken`
        // makes it ignore the rest, which keeps the first error as the one reported.
        listing.abandoned = child.read_lines(abandoned, [&](const QByteArray& line) {
            if (broken || line.isEmpty())
                return; // after a bad line
            // True once, for the first line that is not empty; that header is checked and never
            // reaches the builder.
            if (std::exchange(first_line, false)) {
                named = names_the_snapshot(line, snapshot_id);
                if (!named) {
                    listing.error = QStringLiteral("the engine's listing does not begin with the snapshot");
                    broken = true;
                }
                return;
            }
            if (!builder.add_line(line.constData(), size_t(line.size()))) {
                listing.error = builder.error();
                broken = true;
            }
        });
        // The order of these tests decides what is reported: abandonment comes before any failure,
        // and a bad line keeps its own error instead of having it replaced by the exit code's.
        if (listing.abandoned)
            return listing;
        if (broken)
            return listing;
        if (child.exit_code() != 0) {
            listing.error =
                QStringLiteral("the engine's listing ended with exit code %1").arg(child.exit_code());
            return listing;
        }
        // A wrong first line has already returned through `broken`, so this is the case of exit
        // code 0 with no line but empty ones.
        if (!named) {
            listing.error = QStringLiteral("the engine found no snapshot %1").arg(snapshot_id.left(8));
            return listing;
        }
        map = builder.finish();
    }
    QElapsedTimer timer;
    timer.start();
    QByteArray bytes = SnapshotIndex::encode(*map, {snapshot_id, QString::number(computer.id)});
    // The bytes now hold the listing, so the map is released before the file is written.
    map.reset();
    // A failed save is logged but not put in listing.error, because the caller still gets a
    // working index.
    if (const Status saved = save_snapshot_index(snapshot_id, bytes); !saved) {
        logger.error(QStringLiteral("The snapshot index could not be saved: %1").arg(saved.error()));
    } else {
        logger.info(QStringLiteral("Snapshot index %1 written: %2 bytes in %3 ms.")
                        .arg(snapshot_id.left(8))
                        .arg(bytes.size())
                        .arg(timer.elapsed()));
        evict_indexes(index_path_of(snapshot_id));
        if (const Result<SharedSnapshotIndex> opened =
                SnapshotIndex::open_file(index_path_of(snapshot_id), snapshot_id)) {
            listing.index = *opened;
            return listing;
        }
    }
    // Reached when the save or the reopening failed. The bytes can be moved, as nothing reads them
    // afterwards.
    listing.index = *SnapshotIndex::from_bytes(std::move(bytes), snapshot_id);
    return listing;
}
