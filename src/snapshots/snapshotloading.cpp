#include "snapshotloading.h"

#include "engine/apirestic.h"
#include "engine/engineprocess.h"
#include "foundation/logger.h"
#include "snapshots/indexcache.h"

#include <QElapsedTimer>
#include <QFile>

#include <utility>

SharedSnapshotIndex open_saved_index(const QString& snapshot_id)
{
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
    QStringList arguments = ls_arguments(snapshot_id, settings);
    if (in_background)
        arguments << QStringLiteral("--no-lock");
    EngineCommand command =
        engine_command(computer, EngineOperation::Ls, arguments, settings, engine_context());
    command.low_priority = in_background;
    EngineChild child;
    if (const Status started = child.start(command, QString()); !started) {
        listing.error = started.error();
        return listing;
    }
    // The listing streams into the map line by line; it is never held whole.
    std::shared_ptr<ChildrenMap> map;
    {
        ChildrenMapBuilder builder;
        bool first_line = true;
        bool broken = false;
        listing.abandoned = child.read_lines(abandoned, [&](const QByteArray& line) {
            if (broken || std::exchange(first_line, false) || line.isEmpty())
                return; // after a bad line, and the snapshot's own first line
            if (!builder.add_line(line.constData(), size_t(line.size()))) {
                listing.error = builder.error();
                broken = true;
            }
        });
        if (listing.abandoned)
            return listing;
        if (child.exit_code() != 0 || broken) {
            if (!broken)
                listing.error =
                    QStringLiteral("the engine's listing ended with exit code %1").arg(child.exit_code());
            return listing;
        }
        map = builder.finish();
    }
    QElapsedTimer timer;
    timer.start();
    QByteArray bytes = SnapshotIndex::encode(*map, {snapshot_id, QString::number(computer.id)});
    map.reset();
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
    listing.index = *SnapshotIndex::from_bytes(std::move(bytes), snapshot_id);
    return listing;
}
