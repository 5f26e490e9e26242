/*
 * Builds snapshot indexes from made-up listing lines and checks that the tree can be stored,
 * reopened, searched and cleaned away. The lines go through a map builder, the finished map is
 * encoded to bytes, and those bytes are opened from a file and from memory, so both readers must
 * agree. A test with a partner ending in _data runs once per row of that table. For cleanup, the
 * planning functions are checked on plain lists, while other tests touch real files under a
 * TestHome. The configuration outlives a single test, so those that depend on the index budget
 * empty it first.
 */
#include "support/testenv.h"

#include "backup/progress.h"
#include "foundation/config.h"
#include "foundation/paths.h"
#include "snapshots/indexcache.h"
#include "snapshots/search.h"
#include "snapshots/snapshotindex.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// The snapshot index on its own: what goes in comes out, damage is caught, and search finds names.
namespace {
// Sixty-four lower-case hex digits, a form valid_snapshot_id accepts. The same id names the saved
// file and is written into the index, so opening can compare the two.
const QString SNAPSHOT = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Makes one line of a listing as compact JSON, which has no line breaks of its own. The default
// time carries nanoseconds and an offset from UTC, so tests that don't care about times still pass
// such a value through the parser.
QByteArray node_line(const QString& path, const QString& type = QStringLiteral("file"), qint64 size = 0,
                     const QString& mtime = QStringLiteral("2024-03-05T14:07:09.123456789+01:00"))
{
    // The name is whatever follows the last slash. A backslash doesn't split, so
    // "/d/C:\Users\bob.txt" has the name "C:\Users\bob.txt".
    QJsonObject node{{"name", path.section('/', -1)}, {"type", type}, {"path", path}, {"uid", 0}};
    // Only files carry a size; for a folder the key is absent rather than zero.
    if (type == QLatin1String("file"))
        node.insert("size", size);
    node.insert("mtime", mtime);
    node.insert("struct_type", "node");
    return QJsonDocument(node).toJson(QJsonDocument::Compact);
}

// Gives each path a line of its own and nothing more: the type is "file" throughout, and parent
// folders get no line, so the builder has to work them out from the paths.
QList<QByteArray> lines_of(const QStringList& paths)
{
    QList<QByteArray> lines;
    for (const QString& path : paths)
        lines.append(node_line(path));
    return lines;
}

// Feeds the lines to the builder in the order given and stops at the first one it refuses. The
// null result lets a caller tell a refused line from an empty tree, which is still a map.
std::shared_ptr<ChildrenMap> map_of(const QList<QByteArray>& lines)
{
    ChildrenMapBuilder builder(64);
    for (const QByteArray& line : lines)
        if (!builder.add_line(line.constData(), size_t(line.size())))
            return nullptr;
    return builder.finish();
}

// The names the exact-restore tests use, each under a folder of its own kind.
const QStringList AWKWARD = {
    "/d/a*b.txt",          "/d/what?.txt",          "/d/report[1].txt", "/d/sub[dir]/inner.txt",
    "/d/back\\slash.txt",  "/d/C:\\Users\\bob.txt", "/d/-dash.txt",     "/d/with  spaces .txt",
    "/d/ünïcødé 日本.txt", "/d/100%.txt",           "/d/{brace}.txt",   "/d/**",
    "/d/]close.txt",       "/d/bad\uFFFD name.txt", "/d/quote\"s.txt",  "/top.txt"};

// Collects the paths of all hits by asking for pages of two, so that nearly any query with results
// also tests the step from one page to the next. Each page says where the following one starts.
// The loop ends when that reaches the size of the index, so a page without hits must still move
// forward.
QStringList search_paths(const SnapshotIndex& index, const QString& query)
{
    QStringList found;
    const SearchPattern pattern = compile_search(query);
    for (int from = 0; from < index.size();) {
        const SearchPage page = search_index(index, pattern, from, 2);
        for (const int node : page.nodes)
            found.append(index.path(node));
        from = page.next;
    }
    return found;
}
} // namespace

class TestSnapshotIndex : public QObject
{
    Q_OBJECT
private slots:
    // Trees whose shape or names could get lost on the way through the encoded form.
    void round_trip_data()
    {
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::newRow("awkward names") << lines_of(AWKWARD);
        // Children come before their folder, and siblings out of order. "/a" is first implied as a
        // folder by "/a/y" and then gets a line of its own that calls it a file.
        QTest::newRow("out of name order") << lines_of({"/b/z", "/a/y", "/b/a", "/a"});
        // With no lines there is only node 0, so the loop over the other nodes has nothing to
        // visit.
        QTest::newRow("only the root") << QList<QByteArray>{};
        // A single line that implies twelve folders, one inside the other.
        QTest::newRow("deep") << lines_of({"/1/2/3/4/5/6/7/8/9/10/11/12/file"});
    }
    // The map is the reference: both opened indexes must give the same tree and the same number of
    // nodes as the map they were encoded from.
    void round_trip()
    {
        QFETCH(QList<QByteArray>, lines);
        const std::shared_ptr<ChildrenMap> map = map_of(lines);
        QVERIFY(map);
        const QByteArray bytes = SnapshotIndex::encode(*map, {SNAPSHOT, "42"});
        // In memory and from a file, the same tree.
        TestHome home;
        QVERIFY(save_snapshot_index(SNAPSHOT, bytes));
        const auto from_file = SnapshotIndex::open_file(index_path_of(SNAPSHOT), SNAPSHOT);
        QVERIFY2(from_file, qPrintable(from_file.error()));
        const auto in_memory = SnapshotIndex::from_bytes(bytes, SNAPSHOT);
        QVERIFY(in_memory);
        for (const SharedSnapshotIndex& index : {*from_file, *in_memory}) {
            QCOMPARE(index->as_map(), map->as_map());
            QCOMPARE(index->size(), map->size());
            QCOMPARE(index->identity().computer_id, QStringLiteral("42"));
            // Starts at 1 because node 0 is the root, which has no name to look up.
            for (int node = 1; node < index->size(); ++node) {
                // Path and lookup must be inverse to each other, which also proves that no two
                // nodes share a path.
                QCOMPARE(index->find(index->path(node).toStdString()), node);
                // A parent has a smaller number than its children, so a walk in number order meets
                // each folder before its contents, and following parents upwards must come to an
                // end.
                QVERIFY(index->parent(node) < node);
            }
        }
        // File names can be private, so the saved index is readable and writable by its owner
        // alone.
        COMPARE_PERMISSIONS(index_path_of(SNAPSHOT), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // The lines are deliberately out of order, and "/home/z" has no line: it exists only because
    // "/home/z/inner" does.
    void details_and_order()
    {
        const SharedSnapshotIndex index = index_of_lines(
            {node_line("/home", "dir"), node_line("/home/b.txt", "file", 1234567890123),
             node_line("/home/a.txt", "file", 5, "2024-03-05T14:07:09Z"), node_line("/home/empty", "dir"),
             node_line("/home/z/inner", "file", 1), node_line("/home/odd", "file", 7, "not a time")});
        const int home = index->find("/home");
        // Folders first (an empty one too), then files, each by name.
        QStringList shown;
        // The children of a folder are numbered without gaps, so the first child and the count
        // describe all of them.
        for (int child = index->first_child(home);
             child < index->first_child(home) + index->child_count(home); ++child)
            shown.append(index->name(child));
        QCOMPARE(shown, (QStringList{"empty", "z", "a.txt", "b.txt", "odd"}));
        // Being a folder comes from the listed type and not from having children, or an empty
        // folder would be shown as a file.
        QVERIFY(index->is_folder(index->find("/home/empty")));
        QVERIFY(!index->has_children(index->find("/home/empty")));
        // This size is far above 4294967295, so it would be cut if it passed through 32 bits
        // anywhere.
        QCOMPARE(index->file_size(index->find("/home/b.txt")), uint64_t(1234567890123));
        QCOMPARE(index->modified(index->find("/home/a.txt")), int64_t(1709647629));
        // The time of b.txt is the default of node_line: 14:07:09 at one hour east of UTC is
        // 13:07:09 UTC, 3600 seconds before the same clock time given with Z.
        QCOMPARE(index->modified(index->find("/home/b.txt")), int64_t(1709647629 - 3600));
        // An unreadable time doesn't cost the file its place in the index; it is listed without a
        // time.
        QCOMPARE(index->modified(index->find("/home/odd")), SnapshotIndex::NO_TIME);
        QCOMPARE(index->modified(index->find("/home/z")), SnapshotIndex::NO_TIME); // only implied
    }

    // Fractions are cut off, not rounded, and the offset is subtracted to reach UTC.
    void listing_times_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("seconds"); // -1: not a time
        QTest::newRow("UTC with nanoseconds") << "2026-12-16T09:50:43.346456913Z" << qint64(1797414643);
        // 03:04:05.5 at +01:00 becomes 02:04:05 UTC; the half second is dropped.
        QTest::newRow("east of UTC") << "2026-01-02T03:04:05.5+01:00" << qint64(1767319445);
        // A negative offset moves the time forward: 03:04:05 at -05:30 is 08:34:05 UTC, which is
        // 23400 seconds after the row above.
        QTest::newRow("west of UTC, no fraction") << "2026-01-02T03:04:05-05:30" << qint64(1767342845);
        // One second before 1970 is a real result of -1, so the parser can't use -1 to report a
        // failure.
        QTest::newRow("before 1970") << "1969-12-31T23:59:59Z" << qint64(-1);
        QTest::newRow("leap day") << "2024-02-29T00:00:00Z" << qint64(1709164800);
        // Without a zone the moment is unknown, so the text is refused rather than read as UTC or
        // local time.
        QTest::newRow("no zone") << "2026-01-02T03:04:05" << qint64(-2);
        QTest::newRow("month 13") << "2026-13-02T03:04:05Z" << qint64(-2);
        QTest::newRow("cut short") << "2026-01-02T03:0" << qint64(-2);
    }
    void listing_times()
    {
        QFETCH(QString, text);
        QFETCH(qint64, seconds);
        const std::optional<int64_t> parsed = parse_listing_time(text.toStdString());
        // Rows with -2 expect no result at all. In the others a refused text turns into -99, a
        // number no row expects, and fails the comparison.
        if (seconds == -2)
            QVERIFY(!parsed);
        else
            QCOMPARE(qint64(parsed.value_or(-99)), seconds);
    }

    // Each row pairs a kind of damage with words the error must contain, so an index refused for a
    // different reason also fails the test.
    void damaged_indexes_are_refused_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty file") << "empty"
                                    << "no header";
        QTest::newRow("truncated") << "truncated"
                                   << "bytes instead of";
        QTest::newRow("a byte flipped in the names") << "flip names"
                                                     << "checksum";
        QTest::newRow("a byte flipped in the parents") << "flip parents"
                                                       << "checksum";
        QTest::newRow("a byte flipped in the header's ids") << "flip header"
                                                            << "checksum";
        QTest::newRow("an older format") << "old version"
                                         << "format version";
        // Here the bytes are intact; only the id the caller asks for differs. A sound index must
        // still not be shown for the wrong snapshot.
        QTest::newRow("another snapshot's index") << "other snapshot"
                                                  << "describes snapshot";
        QTest::newRow("no index at all") << "text"
                                         << "no snapshot index";
        // The length has to match exactly: a surplus byte is refused just as missing ones are.
        QTest::newRow("grown by a byte") << "grown"
                                         << "bytes instead of";
    }
    void damaged_indexes_are_refused()
    {
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        TestHome home;
        const std::shared_ptr<ChildrenMap> map = map_of(lines_of(AWKWARD));
        // Starts from a good index in every row, so the single change made below is the only cause
        // of the refusal.
        QByteArray bytes = SnapshotIndex::encode(*map, {SNAPSHOT, "42"});
        QString expected_id = SNAPSHOT;
        if (damage == "empty")
            bytes.clear();
        else if (damage == "truncated")
            bytes.chop(10);
        else if (damage == "flip names")
            bytes[bytes.size() - 3] = char(bytes[bytes.size() - 3] ^ 0x20);
        else if (damage == "flip parents")
            bytes[SnapshotIndex::HEADER_SIZE + 16 * map->size() + 4] ^= 1;
        else if (damage == "flip header")
            bytes[64 + 128 + 1] ^= 1; // the computer id
        else if (damage == "old version")
            bytes[8] = 0;
        else if (damage == "other snapshot")
            expected_id = QStringLiteral("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
        else if (damage == "text")
            bytes = QByteArray(600, 'x');
        else if (damage == "grown")
            bytes.append('\0');
        // Saving doesn't look at the content, which is what allows damaged bytes, even none at
        // all, to be put where an index belongs.
        QVERIFY(save_snapshot_index(SNAPSHOT, bytes));
        const auto opened = SnapshotIndex::open_file(index_path_of(SNAPSHOT), expected_id);
        QVERIFY(!opened);
        QVERIFY2(opened.error().contains(reason), qPrintable(opened.error()));
        // The reader that works from memory has to refuse the same bytes, not only the one that
        // opens files.
        QVERIFY(!SnapshotIndex::from_bytes(bytes, expected_id));
    }

    // Without a wildcard a query matches any part of a name; with * or ? it has to match the whole
    // name. Case is ignored in both.
    void search_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("a part of a name, any case")
            << "REPORT" << QStringList{"/docs/Report 2024.pdf", "/docs/old/report.PDF"};
        QTest::newRow("non-ASCII, any case")
            << "ÜBER" << QStringList{"/docs/Übersicht.txt", "/docs/über.txt"};
        // U+212A, the Kelvin sign, folds to a plain k. A search that treats ASCII queries by
        // comparing ASCII bytes alone would miss this name.
        QTest::newRow("a sign that folds to ASCII") << "kelvin" << QStringList{"/docs/\u212Aelvin.txt"};
        QTest::newRow("Cyrillic") << "отчёт" << QStringList{"/docs/Отчёт.docx"};
        QTest::newRow("an extension")
            << "*.pdf" << QStringList{"/docs/Report 2024.pdf", "/docs/old/report.PDF"};
        QTest::newRow("a prefix") << "IMG_2024*"
                                  << QStringList{"/photos/IMG_2024_01.jpg", "/photos/img_2024_02.JPG"};
        QTest::newRow("one character")
            << "img_2024_0?.jpg" << QStringList{"/photos/IMG_2024_01.jpg", "/photos/img_2024_02.JPG"};
        // "Report 2024.pdf" contains 2024 but doesn't start with it, so the pattern finds nothing,
        // while plain "2024" would find it.
        QTest::newRow("a wildcard is the whole name") << "2024*" << QStringList{};
        // The pictures inside have the folder in their path but not in their name, so only the
        // folder is a hit.
        QTest::newRow("folders too") << "photos" << QStringList{"/photos"};
        QTest::newRow("a file under the root") << "top" << QStringList{"/top.txt"};
        // Nine files and the three folders their paths imply; the root is left out.
        QTest::newRow("everything but the root") << "*"
                                                 << QStringList{"/docs",
                                                                "/photos",
                                                                "/top.txt",
                                                                "/docs/old",
                                                                "/docs/Report 2024.pdf",
                                                                "/docs/Übersicht.txt",
                                                                "/docs/über.txt",
                                                                "/docs/Отчёт.docx",
                                                                "/docs/\u212Aelvin.txt",
                                                                "/photos/IMG_2024_01.jpg",
                                                                "/photos/img_2024_02.JPG",
                                                                "/docs/old/report.PDF"};
        QTest::newRow("no match") << "nothing like it" << QStringList{};
        // Once the spaces around it are dropped nothing is left of this query, and that finds
        // nothing rather than everything.
        QTest::newRow("only spaces") << "   " << QStringList{};
        QTest::newRow("spaces around are ignored") << "  top.txt " << QStringList{"/top.txt"};
        QTest::newRow("a path is no name") << "docs/old" << QStringList{};
    }
    void search()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, found);
        const SharedSnapshotIndex index =
            index_of_lines(lines_of({"/docs/Report 2024.pdf", "/docs/old/report.PDF", "/docs/Übersicht.txt",
                                     "/docs/über.txt", "/docs/Отчёт.docx", "/docs/\u212Aelvin.txt",
                                     "/photos/IMG_2024_01.jpg", "/photos/img_2024_02.JPG", "/top.txt"}));
        // Hits come in the order of the nodes, which is not the order of the table, so both lists
        // are sorted before they are compared.
        QStringList results = search_paths(*index, query);
        QStringList expected = found;
        results.sort();
        expected.sort();
        QCOMPARE(results, expected);
    }

    // The limit counts hits, not nodes looked at. All 10000 files match "file" and their folder
    // "f" does not, so a first page of 500 leaves 9500 for the second.
    void search_pages_and_cancels()
    {
        QStringList paths;
        for (int i = 0; i < 10000; ++i)
            paths.append(QStringLiteral("/f/file %1.txt").arg(i));
        const SharedSnapshotIndex index = index_of_lines(lines_of(paths));
        const SearchPattern pattern = compile_search("file");
        const SearchPage first = search_index(*index, pattern, 0, 500);
        QCOMPARE(int(first.nodes.size()), 500);
        QVERIFY(first.next < index->size());
        const SearchPage rest = search_index(*index, pattern, first.next, 100000);
        QCOMPARE(int(rest.nodes.size()), 9500);
        // A next value equal to the size means the search is complete; search_paths relies on it
        // to stop.
        QCOMPARE(rest.next, index->size());
        // The callback asks to cancel from its first call. Some hits may already have been
        // collected by then, so the test asks only for fewer than all of them.
        const SearchPage cancelled = search_index(*index, pattern, 0, 100000, [] { return true; });
        QVERIFY(cancelled.cancelled);
        QVERIFY(cancelled.nodes.size() < 10000);
    }

    // The order of the expected list counts, because the plan names the files in the order they
    // are to go, oldest first.
    void eviction_data()
    {
        QTest::addColumn<QList<int>>("sizes"); // index i was opened i minutes ago
        QTest::addColumn<qint64>("budget");
        QTest::addColumn<int>("keep");
        QTest::addColumn<QList<int>>("deleted");
        // Three times 10 is exactly 30, and a total equal to the budget is still within it.
        QTest::newRow("within the budget") << QList<int>{10, 10, 10} << qint64(30) << 0 << QList<int>{};
        // 40 is over 25: without file 3 it is 30, still too much, and without file 2 it is 20, so
        // deleting stops there.
        QTest::newRow("the least recently opened go first")
            << QList<int>{10, 10, 10, 10} << qint64(25) << 0 << QList<int>{3, 2};
        // File 2 is the oldest but kept, so 1 and then 0 go, which brings 30 down to 20 and then
        // 10.
        QTest::newRow("the kept one stays even when oldest")
            << QList<int>{10, 10, 10} << qint64(15) << 2 << QList<int>{1, 0};
        // Deleting file 1 leaves 50, still above 20, but the kept file is never given up to meet
        // the budget.
        QTest::newRow("the kept one alone over the budget")
            << QList<int>{50, 10} << qint64(20) << 0 << QList<int>{1};
        QTest::newRow("a zero budget keeps only the kept")
            << QList<int>{1, 1, 1} << qint64(0) << 1 << QList<int>{2, 0};
    }
    void eviction()
    {
        QFETCH(QList<int>, sizes);
        QFETCH(qint64, budget);
        QFETCH(int, keep);
        QFETCH(QList<int>, deleted);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QList<IndexFile> files;
        // A higher number means opened longer ago, by one minute each, so no two files tie.
        for (int i = 0; i < sizes.size(); ++i)
            files.append({QString::number(i), sizes[i], now.addSecs(-60 * i)});
        QStringList expected;
        for (const int i : deleted)
            expected.append(QString::number(i));
        QCOMPARE(plan_index_eviction(files, budget, QString::number(keep)), expected);
    }

    // The setting is in megabytes of 1000 times 1000 bytes. A value that is too large is cut to
    // 1000000 megabytes, whereas one that makes no sense is replaced by 500.
    void the_budget_is_clamped_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("as set") << "250" << qint64(250) * 1000 * 1000;
        QTest::newRow("infinite") << "inf" << qint64(1000) * 1000 * 1000 * 1000;
        QTest::newRow("huge") << "1e30" << qint64(1000) * 1000 * 1000 * 1000;
        QTest::newRow("not a number") << "nan" << qint64(500) * 1000 * 1000;
        QTest::newRow("negative") << "-1" << qint64(500) * 1000 * 1000;
    }
    void the_budget_is_clamped()
    {
        QFETCH(QString, setting);
        QFETCH(qint64, bytes);
        // Begins with an empty configuration so that nothing set by another row or test is left in
        // it.
        config().reset(IniDocument());
        config().update([&](IniDocument& d) { d.set("general", "restore_index_budget_mb", setting); });
        QCOMPARE(index_budget_bytes(), bytes);
    }

    // Only the writer's own temporary names are cleaned up, and a folder that is a link is left alone.
    void only_the_writers_leftovers_are_deleted()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        config().reset(IniDocument());
        QVERIFY(save_snapshot_index(SNAPSHOT, "x"));
        COMPARE_PERMISSIONS(INDEX_FOLDER_PATH(),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The pattern of a temporary name: the index's own file name, a dot and eight hex digits.
        const QString leftover = INDEX_FOLDER_PATH() + "/" + SNAPSHOT + ".index.0123abcd";
        const QString document = INDEX_FOLDER_PATH() + "/report.docx";
        const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-7200);
        // Both files get the same age, so only the name can decide which of them goes. The time is
        // set after writing, since writing would make the file new again.
        for (const QString& path : {leftover, document}) {
            write_bytes(path, "data");
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
        }
        evict_indexes({});
        QVERIFY(!QFileInfo::exists(leftover));
        QVERIFY(QFileInfo::exists(document));
        QVERIFY(QFileInfo::exists(index_path_of(SNAPSHOT)));

#if !defined(Q_OS_WIN)
        // The folder made a link to the user's documents: nothing there is touched.
        const QString documents = home.path() + "/Documents";
        QVERIFY(QDir().mkpath(documents));
        // The real folder has to go first, because a link can't be created under a name that is
        // taken.
        QVERIFY(QDir(INDEX_FOLDER_PATH()).removeRecursively());
        QVERIFY(QFile::link(documents, INDEX_FOLDER_PATH()));
        // Named just like an index and, with the budget set to 0 below, due for deletion if the
        // link were followed.
        const QString kept = documents + "/" + SNAPSHOT + ".index";
        write_bytes(kept, "mine");
        config().update([](IniDocument& d) { d.set("general", "restore_index_budget_mb", "0"); });
        evict_indexes({});
        QVERIFY(QFileInfo::exists(kept));
        // Writing has to refuse the link as well, or an index would end up among the user's
        // documents.
        QVERIFY(!save_snapshot_index("0123456789abcdef", "x"));
        QVERIFY(!QFileInfo::exists(documents + "/0123456789abcdef.index"));
#endif
    }

    // An index is stale when it belongs to the given computer and its snapshot is not in the given
    // set. In the second call the set is empty, yet the indexes of computer 7 stay, because the
    // set says nothing about them.
    void stale_indexes()
    {
        const QList<std::pair<QString, IndexIdentity>> indexes = {
            {"kept", {"aaa", "7"}}, {"forgotten", {"bbb", "7"}}, {"other computer", {"ccc", "8"}}};
        QCOMPARE(plan_stale_indexes(indexes, "7", {"aaa"}), QStringList{"forgotten"});
        QCOMPARE(plan_stale_indexes(indexes, "8", {}), QStringList{"other computer"});
    }

    // The removed ids of all groups are put together, and a group whose "remove" is null adds
    // none.
    void what_the_retention_run_removed()
    {
        // As the engine prints it with --json: one group per host and paths.
        const QByteArray output =
            R"([{"tags":null,"host":"vm","paths":["/d"],"keep":[{"id":"k1"}],"remove":[{"id":"r1"},{"id":"r2"}]},)"
            R"({"tags":null,"host":"vm","paths":["/e"],"keep":[{"id":"k2"}],"remove":null}])";
        QCOMPARE(forgotten_snapshots(output), std::optional<QSet<QString>>(QSet<QString>{"r1", "r2"}));
        // An empty list is a valid answer that nothing was removed. Output that isn't JSON gives
        // no answer at all, and a caller must be able to tell the two apart.
        QCOMPARE(forgotten_snapshots("[]"), std::optional<QSet<QString>>(QSet<QString>{}));
        QVERIFY(!forgotten_snapshots("removed snapshot r1"));
    }

    // The id becomes part of a file name, so anything that could lead out of the folder has to be
    // refused. The last bad id ends in a line break, which a regular expression closed with $
    // would let through.
    void snapshot_ids_name_files()
    {
        QVERIFY(valid_snapshot_id(SNAPSHOT));
        for (const char* bad :
             {"", "../../etc/passwd", "0123456789ABCDEF", "abc", "0123abcd/..", "0123abcd\n"})
            QVERIFY2(!valid_snapshot_id(QString::fromUtf8(bad)), bad);
        TestHome home;
        // If the id were used as it is, the file would land one level above the index folder,
        // which is where the next check looks.
        QVERIFY(!save_snapshot_index("../outside", "x"));
        QVERIFY(!QFile::exists(CACHE_PATH() + "/outside.index"));
    }
};

// Runs without a window system. The moc output is included below because the class with Q_OBJECT
// is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSnapshotIndex)
#include "test_snapshot_index.moc"
