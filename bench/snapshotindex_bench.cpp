// The snapshot index on a large listing, through the code the restore dialog runs:
//   snapshotindex_bench write LISTING   the listing through the engine pipe (`cat LISTING`) into a
//                                       map, the index written, opened and its first level shown
//   snapshotindex_bench reopen          the index opened again and its first level shown, with the
//                                       resident memory it added
//   snapshotindex_bench search          the first page of results of several queries
// The index lives under $HOME/.stowvane/cache, as the client keeps it.

#include "desktop/application.h"
#include "engine/engineprocess.h"
#include "restore/qlazytreewidget.h"
#include "snapshots/indexcache.h"
#include "snapshots/search.h"
#include "snapshots/snapshotloading.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
const QString SNAPSHOT = QStringLiteral("5e5dd109b381c2337c849d777599fa8dd7a49af3b93e76e655bb09d5dfe69383");

double seconds(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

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

// The tree shows the snapshot's first level, painted.
void show_first_level(QLazyTreeWidget& tree, const SharedSnapshotIndex& index)
{
    tree.initialize(index, QStringLiteral("bench"));
    tree.expandItem(tree.topLevelItem(0));
    QCoreApplication::processEvents();
    tree.viewport()->repaint();
}

std::shared_ptr<ChildrenMap> listing_through_pipe(const char* listing)
{
    EngineCommand command;
    command.program = QStringLiteral("/bin/cat");
    command.arguments = {QString::fromLocal8Bit(listing)};
    EngineChild child;
    if (!child.start(command, QString()))
        return nullptr;
    ChildrenMapBuilder builder;
    builder.skip_first_line();
    QByteArray pending;
    while (child.read_available(&pending, 100) != EngineChild::Read::Ended)
        if (!builder.feed(pending))
            return nullptr;
    return builder.finish();
}

int write(const char* listing, QLazyTreeWidget& tree)
{
    QElapsedTimer total;
    total.start();
    std::shared_ptr<ChildrenMap> map = listing_through_pipe(listing);
    if (!map)
        return 1;
    const double listed = seconds(total);
    QElapsedTimer writing;
    writing.start();
    const QByteArray bytes = SnapshotIndex::encode(*map, {SNAPSHOT, QStringLiteral("1")});
    map.reset();
    const double encoded = seconds(writing);
    if (!save_snapshot_index(SNAPSHOT, bytes))
        return 1;
    const double written = seconds(writing);
    const SharedSnapshotIndex index = open_saved_index(SNAPSHOT);
    if (!index)
        return 1;
    show_first_level(tree, index);
    std::printf("listing %.3f encode %.3f write %.3f listing_to_first_level %.3f bytes %lld nodes %d\n",
                listed, encoded, written, seconds(total),
                static_cast<long long>(QFileInfo(index_path_of(SNAPSHOT)).size()), index->size());
    return 0;
}

int reopen(QLazyTreeWidget& tree)
{
    const double before = resident_mb();
    QElapsedTimer timer;
    timer.start();
    const SharedSnapshotIndex index = open_saved_index(SNAPSHOT);
    if (!index)
        return 1;
    show_first_level(tree, index);
    const double elapsed = seconds(timer);
    std::printf("reopen %.4f rss_added_mb %.1f first_level_items %d\n", elapsed, resident_mb() - before,
                tree.topLevelItem(0)->childCount());
    return 0;
}

int search()
{
    const SharedSnapshotIndex index = open_saved_index(SNAPSHOT);
    if (!index)
        return 1;
    // ASCII and non-ASCII parts of names, wildcards, and queries that match nothing (a whole scan).
    const char* queries[] = {"notes 12", "RÉSUMÉ", "*.pdf", "projekt 1*", "no such name", "*.nothing"};
    for (const char* query : queries) {
        const SearchPattern pattern = compile_search(QString::fromUtf8(query));
        std::vector<double> times;
        size_t found = 0;
        for (int run = 0; run < 7; ++run) {
            QElapsedTimer timer;
            timer.start();
            const SearchPage page = search_index(*index, pattern, 0, 500);
            times.push_back(seconds(timer));
            found = page.nodes.size();
        }
        std::sort(times.begin(), times.end());
        std::printf("search\t%s\t%.4f\t%zu\n", query, times[times.size() / 2], found);
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application application(argv[0]);
    if (argc < 2)
        return 2;
    QLazyTreeWidget tree;
    tree.resize(600, 400);
    tree.show();
    QCoreApplication::processEvents();
    if (std::strcmp(argv[1], "write") == 0 && argc > 2)
        return write(argv[2], tree);
    if (std::strcmp(argv[1], "reopen") == 0)
        return reopen(tree);
    if (std::strcmp(argv[1], "search") == 0)
        return search();
    return 2;
}
