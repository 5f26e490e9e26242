/*
 * Builds small trees from written listings, compares them and checks the change records that come
 * out. The expected results are short text lines or counts, and the records also pass through the
 * path order, the composing of two change lists into one and the counting of kinds. Several checks
 * reach the same answer by two routes, such as a composed list against a direct comparison of the
 * outer trees. The data slots supply rows of listings, and the slot of the same name without the
 * suffix runs once for each row.
 */
#include "snapshots/indexdiff.h"
#include "snapshots/snapshotindex.h"
#include "support/listingtree.h"

#include <QtTest>

// What changed between two snapshots, from their indexes alone.
namespace {

// "+ /path", "- /path", "~ /path" (a folder's path ends in "/"), with sizes where they matter.
QStringList described(const std::vector<PathChange>& changes)
{
    QStringList lines;
    for (const PathChange& change : changes) {
        // The added slash keeps a folder and a file at the same path apart in the text, as in "-
        // /d/thing/ 0" beside "+ /d/thing 8".
        QString path = QString::fromUtf8(change.path) + (change.folder ? QStringLiteral("/") : QString());
        switch (change.kind) {
        case PathChange::Kind::Added:
            lines.append(QStringLiteral("+ %1 %2").arg(path).arg(change.new_size));
            break;
        case PathChange::Kind::Removed:
            lines.append(QStringLiteral("- %1 %2").arg(path).arg(change.old_size));
            break;
        case PathChange::Kind::Modified:
            // Both sizes are shown even when they are equal, so a file whose time alone moved
            // reads "5>5". The times themselves never reach the text.
            lines.append(QStringLiteral("~ %1 %2>%3").arg(path).arg(change.old_size).arg(change.new_size));
            break;
        }
    }
    return lines;
}

} // namespace

// The slots share no state: each builds its own trees, so one can be run alone or moved.
class TestIndexDiff : public QObject
{
    Q_OBJECT
private slots:
    void changes_data()
    {
        // The column names must match those fetched in changes(). In a listing an entry is a path,
        // then optionally a size and a time after "|"; a path ending in "/" is a folder, and a
        // file without a size counts as 1.
        QTest::addColumn<QStringList>("older");
        QTest::addColumn<QStringList>("newer");
        QTest::addColumn<QStringList>("expected");
        const QStringList docs{"/d/", "/d/a.txt|5", "/d/b.txt|7"};
        QTest::newRow("nothing changed") << docs << docs << QStringList{};
        QTest::newRow("a file added")
            << docs << (docs + QStringList{"/d/c.txt|9"}) << QStringList{"+ /d/c.txt 9"};
        QTest::newRow("a file removed")
            << docs << QStringList{"/d/", "/d/b.txt|7"} << QStringList{"- /d/a.txt 5"};
        QTest::newRow("a file's size changed")
            << docs << QStringList{"/d/", "/d/a.txt|6", "/d/b.txt|7"} << QStringList{"~ /d/a.txt 5>6"};
        QTest::newRow("only a file's time changed")
            << docs << QStringList{"/d/", "/d/a.txt|5|2026-12-02T10:00:00Z", "/d/b.txt|7"}
            << QStringList{"~ /d/a.txt 5>5"};
        // A folder's own time is no change. Otherwise adding or removing a child, which usually
        // touches the folder's time, would report the folder as well.
        QTest::newRow("only a folder's time changed")
            << docs << QStringList{"/d/|0|2026-12-09T10:00:00Z", "/d/a.txt|5", "/d/b.txt|7"} << QStringList{};
        QTest::newRow("an added folder brings all under it")
            << docs << (docs + QStringList{"/d/new/", "/d/new/x|2", "/d/new/deep/", "/d/new/deep/y|3"})
            << QStringList{"+ /d/new/ 0", "+ /d/new/deep/ 0", "+ /d/new/deep/y 3", "+ /d/new/x 2"};
        // The older listing never names /d/old/deep/, yet its removal is expected: the tree has a
        // folder for the parent of a listed file.
        QTest::newRow("a removed folder takes all under it")
            << (docs + QStringList{"/d/old/", "/d/old/x|2", "/d/old/deep/y|3"}) << docs
            << QStringList{"- /d/old/ 0", "- /d/old/deep/ 0", "- /d/old/deep/y 3", "- /d/old/x 2"};
        // A change of type is never a modification. The path gets two records, a removal of the
        // folder and an addition of the file.
        QTest::newRow("a folder replaced by a file")
            << QStringList{"/d/", "/d/thing/", "/d/thing/inner|4"} << QStringList{"/d/", "/d/thing|8"}
            << QStringList{"+ /d/thing 8", "- /d/thing/ 0", "- /d/thing/inner 4"};
        QTest::newRow("a file replaced by a folder")
            << QStringList{"/d/", "/d/thing|8"} << QStringList{"/d/", "/d/thing/", "/d/thing/inner|4"}
            << QStringList{"- /d/thing 8", "+ /d/thing/ 0", "+ /d/thing/inner 4"};
        // Space, "-" and "." sort before "/" while "A", "_" and "b" sort after it. If the two
        // sides fell out of step here, unchanged names such as /d/a.b would show up as removed and
        // added.
        QTest::newRow("names that sort close together")
            << QStringList{"/d/", "/d/a", "/d/a b", "/d/a.b", "/d/a-b", "/d/A", "/d/ab"}
            << QStringList{"/d/", "/d/a|2", "/d/a.b", "/d/a-b", "/d/a_b", "/d/A", "/d/ab|3"}
            << QStringList{"~ /d/a 1>2", "- /d/a b 1", "+ /d/a_b 1", "~ /d/ab 1>3"};
        QTest::newRow("a root that changed")
            << QStringList{"/home/", "/home/ann/", "/home/ann/a|1"}
            << QStringList{"/Users/", "/Users/ann/", "/Users/ann/a|1"}
            << QStringList{"+ /Users/ 0", "+ /Users/ann/ 0", "+ /Users/ann/a 1",
                           "- /home/ 0",  "- /home/ann/ 0",  "- /home/ann/a 1"};
        QTest::newRow("from nothing")
            << QStringList{} << QStringList{"/d/", "/d/a|3"} << QStringList{"+ /d/ 0", "+ /d/a 3"};
        QTest::newRow("to nothing") << QStringList{"/d/", "/d/a|3"} << QStringList{}
                                    << QStringList{"- /d/ 0", "- /d/a 3"};
        // The doubled backslash is a C++ escape for a single one in the name. The name with "*"
        // and "?" is the same on both sides, so it must not be reported.
        QTest::newRow("names of any kind")
            << QStringList{"/d/", "/d/ünïcødé 日本.txt|1", "/d/a*b?.txt|1", "/d/back\\slash|1"}
            << QStringList{"/d/", "/d/ünïcødé 日本.txt|2", "/d/a*b?.txt|1"}
            << QStringList{"- /d/back\\slash 1", "~ /d/ünïcødé 日本.txt 1>2"};
    }
    void changes()
    {
        QFETCH(QStringList, older);
        QFETCH(QStringList, newer);
        QFETCH(QStringList, expected);
        const SharedSnapshotIndex old_tree = tree(older);
        const SharedSnapshotIndex new_tree = tree(newer);
        const std::vector<PathChange> found = diff_indexes(*old_tree, *new_tree);
        QStringList found_lines = described(found);
        // Rows may list their lines in whatever order reads best, so both sides are sorted. The
        // records in found keep their own order, which is checked next.
        found_lines.sort();
        expected.sort();
        QCOMPARE(found_lines, expected);
        // In record order: a folder's contents right after it, a removal before an addition.
        for (size_t i = 1; i < found.size(); ++i)
            QVERIFY(!change_before(found[i], found[i - 1]));
        // The whole listings compared give the same, record for record.
        QCOMPARE(described(diff_listings(all_added(*old_tree), all_added(*new_tree))), described(found));
    }

    // The path order puts a folder's contents right after it, before a sibling such as "a b" or
    // "a.b" whose bytes sort before "/".
    void path_order()
    {
        QVERIFY(compare_paths("/a", "/a/x") < 0);
        // Plain byte order would say the opposite, since a space (0x20) is less than "/" (0x2f).
        QVERIFY(compare_paths("/a/x", "/a b") < 0);
        QVERIFY(compare_paths("/a/zzz", "/a.b") < 0);
        QVERIFY(compare_paths("/a.b", "/ab") < 0);
        // Case counts: "A" (0x41) comes before "a" (0x61).
        QVERIFY(compare_paths("/A", "/a") < 0);
        // Bytes compare as unsigned. As a signed char 0xc3 would be negative and sort before "z".
        QVERIFY(compare_paths("/\xc3\xa9", "/z") > 0);
        QCOMPARE(compare_paths("/same", "/same"), 0);
        // A zero byte, which no name holds, still sorts after "/" and never equals it.
        QVERIFY(compare_paths(std::string_view("/a\0", 3), "/a/") > 0);
    }

    // Forgetting the middle one of three snapshots: the composed changes are exactly those between
    // the first and the last, whatever happened in between.
    void composed_data()
    {
        QTest::addColumn<QStringList>("a");
        QTest::addColumn<QStringList>("b");
        QTest::addColumn<QStringList>("c");
        const QStringList docs{"/d/", "/d/a.txt|5", "/d/b.txt|7"};
        QTest::newRow("changed twice") << docs << QStringList{"/d/", "/d/a.txt|6", "/d/b.txt|7"}
                                       << QStringList{"/d/", "/d/a.txt|8", "/d/b.txt|7"};
        // 5>6 followed by 6>5 must leave no record at all, not one reading 5>5.
        QTest::newRow("changed and changed back")
            << docs << QStringList{"/d/", "/d/a.txt|6", "/d/b.txt|7"} << docs;
        QTest::newRow("added then removed") << docs << (docs + QStringList{"/d/c|1"}) << docs;
        QTest::newRow("removed then added again") << docs << QStringList{"/d/", "/d/b.txt|7"} << docs;
        // A removal at size 5 and an addition at size 9 join into one modification, 5>9.
        QTest::newRow("removed then added changed")
            << docs << QStringList{"/d/", "/d/b.txt|7"} << QStringList{"/d/", "/d/a.txt|9", "/d/b.txt|7"};
        // Here /d goes from folder to file to folder, and a.txt is removed and added alike, so
        // these cancel. What remains is the removal of /d/b.txt.
        QTest::newRow("a folder replaced by a file and back")
            << docs << QStringList{"/d|3"} << QStringList{"/d/", "/d/a.txt|5"};
        QTest::newRow("a folder removed and made again with other contents")
            << docs << QStringList{"/e|1"} << QStringList{"/d/", "/d/c|2", "/d/a.txt|5", "/e|1"};
        QTest::newRow("from nothing") << QStringList{} << docs << (docs + QStringList{"/d/c|4"});
        // The second list is empty, so the first must come through unaltered: a.txt 5>1 and b.txt
        // removed.
        QTest::newRow("untouched in the second")
            << docs << QStringList{"/d/", "/d/a.txt|1"} << QStringList{"/d/", "/d/a.txt|1"};
    }
    void composed()
    {
        QFETCH(QStringList, a);
        QFETCH(QStringList, b);
        QFETCH(QStringList, c);
        const SharedSnapshotIndex ta = tree(a);
        const SharedSnapshotIndex tb = tree(b);
        const SharedSnapshotIndex tc = tree(c);
        // Composing sees just the two change lists, not the trees.
        const std::vector<PathChange> merged =
            compose_changes(diff_indexes(*ta, *tb), diff_indexes(*tb, *tc));
        // The text is compared first because its lines are readable when they differ; the records
        // after it also cover what the text omits, such as times.
        QCOMPARE(described(merged), described(diff_indexes(*ta, *tc)));
        QCOMPARE(merged, diff_indexes(*ta, *tc));
    }

    void counted()
    {
        const ChangeCounts counts =
            count_changes(diff_indexes(*tree({"/d/", "/d/a|1", "/d/b|1", "/old/", "/old/x|1"}),
                                       *tree({"/d/", "/d/a|2", "/d/c|1", "/new/", "/new/y|1", "/new/z|1"})));
        // The files c, y and z are added, b and x removed, and a modified. The folders /new/ and
        // /old/ are counted apart from the files.
        QCOMPARE(counts, (ChangeCounts{3, 1, 1, 2, 1}));
    }

    // A modified file carries its old and new details; times too.
    void details_travel()
    {
        const std::vector<PathChange> found =
            diff_indexes(*tree({"/a|5|2026-12-01T10:00:00Z"}), *tree({"/a|6|2026-12-02T10:00:00Z"}));
        QCOMPARE(found.size(), size_t(1));
        // Times are whole seconds since 1970 in UTC, and the second file is one day, 86400
        // seconds, later.
        QCOMPARE(found[0].old_modified, int64_t(1796119200));
        QCOMPARE(found[0].new_modified, int64_t(1796119200 + 86400));
        QCOMPARE(found[0].old_size, uint64_t(5));
        QCOMPARE(found[0].new_size, uint64_t(6));
    }

    // The first snapshot's changes are everything in it; they equal a diff against an empty tree.
    void first_snapshot()
    {
        const SharedSnapshotIndex index = tree({"/d/", "/d/a|3", "/d/sub/", "/d/sub/b|4", "/e|1"});
        QCOMPARE(described(all_added(*index)), described(diff_indexes(*tree({}), *index)));
        // Folders count too: /d/ and /d/sub/ with the files a, b and e make five.
        QCOMPARE(all_added(*index).size(), size_t(5));
    }
};

QTEST_GUILESS_MAIN(TestIndexDiff)
#include "test_indexdiff.moc"
