// The file history of a large computer, through the code the client runs:
//   history_bench LISTING [SNAPSHOTS]
// LISTING is a 1,000,000-line engine listing (bench/listing_generator). Its index is the first
// snapshot; every later one changes 1 % of the files (8 in 10 modified, 1 added, 1 removed), and its
// change list is written as the client writes it. Printed: the diff of two whole indexes, the time
// to make and write one change list, the history's size on disk, and the questions the restore
// dialog asks (reading the history, a file's versions, the deleted files).
// The history lives under $HOME/.stowvane/cache, as the client keeps it.

#include "foundation/config.h"
#include "foundation/paths.h"
#include "snapshots/changefile.h"
#include "snapshots/childrenmap.h"
#include "snapshots/history.h"
#include "snapshots/indexdiff.h"
#include "snapshots/snapshotlist.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {
// Works in three stages joined by the files on disk and the `live` vector. The listing is parsed
// twice and the two indexes diffed, then snapshot 0 is written from the first index. A loop then
// treats `live` as the current state of the files, alters it and writes what changed as one list
// per snapshot. The last stage reads everything back through FileHistory, so the change lists and
// the snapshot list must be on disk before it starts. A failed check ends the program with a
// nonzero code before the result line is printed.
const QString COMPUTER = QStringLiteral("1");

double seconds(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// Reads the VmRSS line, which the kernel gives in kB: "VmRSS:  204800 kB" yields 200. Returns 0 if
// the file cannot be opened or lacks the line.
double resident_mb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    return 0;
}

// Takes a copy so that the caller's order survives the sort. Five values give the third smallest;
// an even count gives the upper of the middle two. Empty input gives 0, as happens to the write
// times when SNAPSHOTS is 1.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A 64-digit hexadecimal id, padded with zeros. The number is raised by one, so snapshot 0 ends in
// 1 and snapshot 15 in 10, and no id is all zeros.
QString snapshot_id(int number)
{
    return QStringLiteral("%1").arg(number + 1, 64, 16, QLatin1Char('0'));
}

// The listing as an index; every `change_every`th file line with another size.
SharedSnapshotIndex index_of_listing(const char* path, int change_every = 0)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    ChildrenMapBuilder builder;
    builder.skip_first_line();
    int files = 0;
    QByteArray pending;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        // File lines are counted only when `change_every` is set. Putting a 1 in front of the
        // digits always alters the number: 42 becomes 142 and 0 becomes 10.
        if (change_every > 0 && line.contains("\"type\":\"file\"") && ++files % change_every == 0)
            line.replace("\"size\":", "\"size\":1");
        pending += line;
        // Feeds in batches of about 1 MiB rather than line by line. `pending` is not cleared here,
        // so the loop relies on feed() taking out what it has parsed.
        if (pending.size() > (1 << 20) && !builder.feed(pending))
            return nullptr;
    }
    // The last batch is usually below the threshold and still waits here.
    if (!builder.feed(pending))
        return nullptr;
    return index_of_map(*builder.finish());
}

bool write_list(int number, const std::vector<PathChange>& changes)
{
    // Each list names the snapshot before it and that one's time, an hour earlier; number 0 has
    // neither.
    ChangeListHeader header{snapshot_id(number),
                            COMPUTER,
                            number > 0 ? snapshot_id(number - 1) : QString(),
                            1767225600 + int64_t(number) * 3600,
                            number > 0 ? 1767225600 + int64_t(number - 1) * 3600 : 0,
                            {},
                            0};
    const QString path = change_list_path(COMPUTER, header.snapshot_id);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // The file is flushed and closed by its destructor before the function returns, so the
    // caller's timer covers that too.
    return file.open(QIODevice::WriteOnly) && file.write(ChangeList::encode(header, changes)) > 0;
}

struct LiveFile
{
    QByteArray path;
    uint64_t size;
    int64_t modified;
};
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc < 2 || !setup_data_directory() || !init_config())
        return 2;
    // Must be at least 1: snapshot 0 is written in any case, and the loaded history is checked
    // against this count.
    const int snapshots = argc > 2 ? std::atoi(argv[2]) : 200;

    // Two whole indexes a backup apart, diffed as after a backup.
    const SharedSnapshotIndex first = index_of_listing(argv[1]);
    // Every 100th file differs in size, the same 1 % that the later snapshots change.
    const SharedSnapshotIndex second = index_of_listing(argv[1], 100);
    if (!first || !second)
        return 1;
    std::vector<double> diffs;
    size_t diff_size = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        diff_size = diff_indexes(*first, *second).size();
        diffs.push_back(seconds(timer));
    }

    // The first snapshot's list is all of it, written as its index is walked.
    QElapsedTimer whole_timer;
    whole_timer.start();
    {
        const ChangeListHeader header{snapshot_id(0), COMPUTER, {}, 1767225600, 0, {}, 0};
        const QString path = change_list_path(COMPUTER, header.snapshot_id);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // The enclosing block closes the file before the timer is read, so the flush is part of
        // the measured time.
        if (!file.open(QIODevice::WriteOnly) || file.write(ChangeList::encode_whole(header, *first)) <= 0)
            return 1;
    }
    const double whole_seconds = seconds(whole_timer);
    // Taken right before all_added(), and compared right after it while `whole` is still alive, so
    // that the difference shows the cost of holding the records and not of `live`.
    const double before_records_mb = resident_mb();
    const std::vector<PathChange> whole = all_added(*first);
    const double records_mb = resident_mb() - before_records_mb;
    std::vector<LiveFile> live;
    for (const PathChange& change : whole)
        if (!change.folder)
            live.push_back({change.path, change.new_size, change.new_modified});
    const size_t files = live.size();

    // Then 1 % churn a snapshot.
    std::mt19937 random(42);
    std::vector<double> writes;
    QJsonArray kept;
    kept.append(QJsonObject{{"id", snapshot_id(0)}, {"time", "2026-01-01T00:00:00Z"}});
    // A copy of the path, since removals move entries around in `live` and an index would not stay
    // valid.
    const QByteArray watched = live[live.size() / 2].path;
    for (int number = 1; number < snapshots; ++number) {
        std::vector<PathChange> changes;
        // Based on the initial file count, so each snapshot makes the same number of draws.
        const size_t churn = files / 100;
        for (size_t i = 0; i < churn; ++i) {
            const size_t at = random() % live.size();
            LiveFile& file = live[at];
            const int kind = i % 10;
            // The watched file takes this branch whatever the kind, so it is never removed. In
            // snapshots whose number is not a multiple of three it is left alone.
            if (kind < 8 || file.path == watched) {
                if (file.path == watched && number % 3 != 0)
                    continue;
                const uint64_t size = random() % 100000;
                // Moves the time forward by 60 to 3659 seconds, so the change shows even if the
                // random size equals the old one.
                const int64_t modified = file.modified + 60 + int64_t(random() % 3600);
                changes.push_back(
                    {PathChange::Kind::Modified, false, file.path, file.size, file.modified, size, modified});
                file.size = size;
                file.modified = modified;
            } else if (kind == 8) {
                // The record has to be made before the entry is overwritten below.
                changes.push_back({PathChange::Kind::Removed, false, file.path, file.size, file.modified, 0,
                                   SnapshotIndex::NO_TIME});
                // Fills the gap with the last entry, which avoids shifting a large vector; the
                // order of `live` does not matter.
                file = live.back();
                live.pop_back();
            } else {
                // Placed in the folder of the drawn file. Snapshot number and draw keep names
                // apart: draw 39 of snapshot 12 makes "new 12-39.dat".
                QByteArray path = file.path.left(file.path.lastIndexOf('/')) + "/new " +
                                  QByteArray::number(number) + "-" + QByteArray::number(qulonglong(i)) +
                                  ".dat";
                const uint64_t size = random() % 100000;
                changes.push_back({PathChange::Kind::Added, false, path, 0, SnapshotIndex::NO_TIME, size,
                                   1767225600 + int64_t(number) * 3600});
                // May reallocate `live`, after which the reference `file` is invalid; it is not
                // used past this point.
                live.push_back({path, size, 1767225600 + int64_t(number) * 3600});
            }
        }
        // The watched file changes every third backup.
        if (number % 3 == 0) {
            // Searched by path because the position may have changed. With 200 snapshots this
            // happens for 3, 6, ... 198, that is 66 times.
            auto file =
                std::find_if(live.begin(), live.end(), [&](const LiveFile& f) { return f.path == watched; });
            if (file != live.end()) {
                changes.push_back({PathChange::Kind::Modified, false, file->path, file->size, file->modified,
                                   file->size + 1, file->modified + 1});
                ++file->size;
                ++file->modified;
            }
        }
        std::sort(changes.begin(), changes.end(), change_before);
        // A file can be drawn more than once, and the watched one can be both drawn and changed
        // above, but a list gets one entry per path. std::unique compares neighbours only, so the
        // sort has to come first.
        changes.erase(std::unique(changes.begin(), changes.end(),
                                  [](const PathChange& a, const PathChange& b) { return a.path == b.path; }),
                      changes.end());
        // Starts after the churn is made up and sorted, so only encoding and writing are timed.
        QElapsedTimer timer;
        timer.start();
        if (!write_list(number, changes))
            return 1;
        writes.push_back(seconds(timer));
        // The time must match the one write_list() puts in the header: number 24 gives
        // 2026-01-02T00:00:00Z in both.
        kept.append(
            QJsonObject{{"id", snapshot_id(number)},
                        {"time", QDateTime::fromSecsSinceEpoch(1767225600 + int64_t(number) * 3600, Qt::UTC)
                                     .toString(Qt::ISODate)}});
    }
    // Has to precede the loading below, which is given only the computer's id and finds the kept
    // snapshots through it.
    if (!save_snapshot_list(COMPUTER, kept))
        return 1;

    qint64 bytes = 0;
    qint64 whole_bytes = QFileInfo(change_list_path(COMPUTER, snapshot_id(0))).size();
    // Counts every file below the folder, including lists left there by an earlier, longer run.
    for (QDirIterator it(HISTORY_FOLDER_PATH(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        bytes += it.nextFileInfo().size();

    // The restore dialog's questions.
    std::vector<double> loads, versions_times, random_times, deleted_times;
    size_t version_count = 0;
    size_t deleted_count = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        // Loaded anew in each run, so the questions that follow meet a fresh object each time.
        const FileHistory history = FileHistory::load(COMPUTER, kept_snapshot_moments(COMPUTER));
        loads.push_back(seconds(timer));
        // Times from a history that lacks some of the snapshots would not be comparable.
        if (history.known().size() != size_t(snapshots))
            return 1;
        timer.restart();
        version_count = history.versions(watched)->size();
        versions_times.push_back(seconds(timer));
        timer.restart();
        // Only the time matters here. The stride spreads the picks: entries 0, 7919, 15838 and so
        // on, wrapped to the size of `live`.
        history.versions(live[size_t(run) * 7919 % live.size()].path);
        random_times.push_back(seconds(timer));
        timer.restart();
        deleted_count = history.deleted()->size();
        deleted_times.push_back(seconds(timer));
    }
    std::printf(
        "nodes %d changes_between_two %zu diff %.3f whole_list %.3f whole_bytes %lld list_write %.4f "
        "snapshots %d history_bytes %lld load %.4f versions %.4f version_count %zu versions_random %.4f "
        "deleted %.4f deleted_count %zu whole_records_mb %.0f\n",
        first->size() - 1, diff_size, median(diffs), whole_seconds, whole_bytes, median(writes), snapshots,
        bytes, median(loads), median(versions_times), version_count, median(random_times),
        median(deleted_times), deleted_count, records_mb);
    return 0;
}
