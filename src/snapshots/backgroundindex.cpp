/*
 * Runs one worker thread that gets the index of a new snapshot, notes it in the file history and
 * then fills in older snapshots one by one. Two shared atomic flags end the work early: the
 * destructor's m_abandon applies to both stages, the one set by stop_filling_in() to the second
 * alone. The thread holds copies of its arguments and of the flag pointers and does not touch the
 * indexer itself.
 */
#include "backgroundindex.h"

#include "foundation/clock.h"
#include "foundation/logger.h"
#include "snapshots/backfill.h"
#include "snapshots/history.h"
#include "snapshots/indexcache.h"
#include "snapshots/snapshotloading.h"

#include <QFile>
#include <QMutex>
#include <QSet>
#include <QThread>

namespace {
using Flag = std::shared_ptr<std::atomic<bool>>;

// The snapshot's index, from disk or from a listing made now.
SharedSnapshotIndex index_of(const Computer& computer, const QString& snapshot_id,
                             const std::function<bool()>& stop)
{
    if (SharedSnapshotIndex saved = open_saved_index(snapshot_id))
        return saved;
    get_logger().info(QStringLiteral("Preparing the restore index of snapshot %1.").arg(snapshot_id.left(8)));
    const SnapshotListing listing = list_snapshot(computer, snapshot_id, stop, true);
    if (listing.index)
        get_logger().info(QStringLiteral("Restore index prepared for snapshot %1 (%2 files and folders).")
                              .arg(snapshot_id.left(8))
                              .arg(listing.index->size() - 1));
    else if (!listing.abandoned)
        get_logger().error(QStringLiteral("The restore index of snapshot %1 could not be prepared: %2")
                               .arg(snapshot_id.left(8), listing.error));
    // Null after a failed or an abandoned listing; an abandoned one is not logged as an error.
    return listing.index;
}

// Lists older snapshots that the history does not know, newest first, while the day allows.
void fill_in_history(const Computer& computer, const Flag& abandon, const Flag& stop_filling)
{
    const QString computer_id = QString::number(computer.id);
    const auto stop = [abandon, stop_filling] { return abandon->load() || stop_filling->load(); };
    // Snapshots that brought nothing in this run. Without the set the loop could be offered the
    // same one again without end; a later start() tries them afresh.
    QSet<QString> failed;
    while (!stop()) {
        const std::vector<SnapshotMoment> snapshots = kept_snapshot_moments(computer_id);
        std::optional<SnapshotMoment> next = next_to_fill_in(computer_id, snapshots, failed);
        if (!next)
            return;
        // Looked up before index_of, which may leave an index file behind. A snapshot that already
        // has one costs no listing, so it neither waits for the allowance nor counts towards it.
        const bool listed_before = QFile::exists(index_path_of(next->id));
        const QDate today = clock_now().date();
        if (!listed_before && backfilled_on(today) >= backfill_per_day()) {
            get_logger().info(
                QStringLiteral("The file history is filled in further tomorrow (%1 listings a day).")
                    .arg(backfill_per_day()));
            return;
        }
        const SharedSnapshotIndex index = index_of(computer, next->id, stop);
        // A listing that failed still counts, so repeated failures use up the day's allowance; one
        // cut short by a flag does not.
        if (!listed_before && !stop())
            count_backfill(today);
        if (!index) {
            failed.insert(next->id);
            continue;
        }
        note_in_history(computer_id, next->id, *index);
        // Loads the history again to see whether the snapshot was really taken in; if not, it is
        // set aside like a failed listing.
        if (!FileHistory::load(computer_id, kept_snapshot_moments(computer_id)).is_known(next->id))
            failed.insert(next->id);
    }
}
} // namespace

BackgroundIndexer::BackgroundIndexer() = default;

// The flag has to go up before the wait, which would otherwise last through the whole listing and
// filling in. The wait itself is needed because a QThread must not be destroyed while it runs.
BackgroundIndexer::~BackgroundIndexer()
{
    *m_abandon = true;
    wait();
}

bool BackgroundIndexer::running() const
{
    return m_thread && m_thread->isRunning();
}

void BackgroundIndexer::stop_filling_in()
{
    *m_stop_filling = true;
}

void BackgroundIndexer::wait()
{
    if (m_thread)
        m_thread->wait();
}

std::shared_ptr<BackgroundIndexer> BackgroundIndexer::shared()
{
    // A weak pointer, so this function does not keep the indexer alive. The mutex covers both the
    // look-up and the creation, so two callers at once get the same object.
    static std::weak_ptr<BackgroundIndexer> current;
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    std::shared_ptr<BackgroundIndexer> indexer = current.lock();
    if (!indexer) {
        indexer = std::make_shared<BackgroundIndexer>();
        current = indexer;
    }
    return indexer;
}

bool BackgroundIndexer::start(const Computer& computer, const QString& snapshot_id)
{
    if (running()) {
        get_logger().info("The restore index of an earlier backup is still being prepared.");
        return false;
    }
    if (!valid_snapshot_id(snapshot_id))
        return false;
    wait();
    const Flag abandon = m_abandon;
    // A new flag for each run: an earlier stop_filling_in() would otherwise end this run's filling
    // in as well. m_abandon is kept, since it is set when the object goes away.
    const Flag stop_filling = m_stop_filling = std::make_shared<std::atomic<bool>>(false);
    m_thread.reset(QThread::create([computer, snapshot_id, abandon, stop_filling] {
        if (const SharedSnapshotIndex index =
                index_of(computer, snapshot_id, [abandon] { return abandon->load(); }))
            note_in_history(QString::number(computer.id), snapshot_id, *index);
        // An allowance of 0 skips this stage altogether, even for older snapshots whose index is
        // already on disk. It runs even if the new snapshot gave no index.
        if (backfill_per_day() > 0)
            fill_in_history(computer, abandon, stop_filling);
    }));
    m_thread->start(QThread::LowestPriority);
    return true;
}
