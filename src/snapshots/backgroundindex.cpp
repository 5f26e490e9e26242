#include "backgroundindex.h"

#include "foundation/logger.h"
#include "snapshots/indexcache.h"
#include "snapshots/snapshotloading.h"

#include <QFile>
#include <QThread>

BackgroundIndexer::BackgroundIndexer() = default;

BackgroundIndexer::~BackgroundIndexer()
{
    *m_abandon = true;
    wait();
}

bool BackgroundIndexer::running() const
{
    return m_thread && m_thread->isRunning();
}

void BackgroundIndexer::wait()
{
    if (m_thread)
        m_thread->wait();
}

bool BackgroundIndexer::start(const Computer& computer, const QString& snapshot_id)
{
    Logger& logger = get_logger();
    if (running()) {
        logger.info("The restore index of an earlier backup is still being prepared.");
        return false;
    }
    if (!valid_snapshot_id(snapshot_id) || QFile::exists(index_path_of(snapshot_id)))
        return false;
    wait();
    const std::shared_ptr<std::atomic<bool>> abandon = m_abandon;
    m_thread.reset(QThread::create([computer, snapshot_id, abandon] {
        const SnapshotListing listing = list_snapshot(
            computer, snapshot_id, [abandon] { return abandon->load(); }, true);
        if (listing.index)
            get_logger().info(QStringLiteral("Restore index prepared for snapshot %1 (%2 files and folders).")
                                  .arg(snapshot_id.left(8))
                                  .arg(listing.index->size() - 1));
        else if (!listing.abandoned)
            get_logger().error(QStringLiteral("The restore index of snapshot %1 could not be prepared: %2")
                                   .arg(snapshot_id.left(8), listing.error));
    }));
    logger.info(QStringLiteral("Preparing the restore index of snapshot %1.").arg(snapshot_id.left(8)));
    m_thread->start(QThread::LowestPriority);
    return true;
}
