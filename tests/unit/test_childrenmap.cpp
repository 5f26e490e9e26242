/*
 * Feeds JSON listing lines to prepare_lazy_tree() and checks the folder-to-children map that comes
 * back, with small fixed listings and with a large random one held against a separately built
 * reference. Further tests cover rejected lines, the lookups between paths and nodes, and the
 * order produced by sort_snapshots(). The result must be tested before it is dereferenced, as it
 * holds either a map or an error text.
 */
#include "restore/snapshotworkers.h"
#include "snapshots/childrenmap.h"

#include <QJsonObject>
#include <QtTest>

#include <random>

namespace {
// The path is pasted in unescaped, so callers must pass text that is already valid inside a JSON
// string. The type is always "file", even for paths that later gain children.
QByteArray line(const char* path)
{
    return QByteArray("{\"name\":\"x\",\"type\":\"file\",\"path\":\"") + path +
           "\",\"struct_type\":\"node\"}";
}
} // namespace

class TestChildrenMap : public QObject
{
    Q_OBJECT
private slots:
    void maps_data()
    {
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<QStringList>("expected"); // "folder: child, child"
        // One line yields three entries, because the unlisted ancestors /a and /a/b must be
        // created. A leaf gets no entry of its own.
        QTest::newRow("synthetic ancestors")
            << QList<QByteArray>{line("/a/b/c.txt")} << QStringList{"/: /a", "/a: /a/b", "/a/b: /a/b/c.txt"};
        QTest::newRow("listing order with folders")
            << QList<QByteArray>{line("/home"), line("/home/ann"), line("/home/ann/x"), line("/home/bo")}
            << QStringList{"/: /home", "/home: /home/ann, /home/bo", "/home/ann: /home/ann/x"};
        QTest::newRow("duplicate paths")
            << QList<QByteArray>{line("/a/b"), line("/a/b"), line("/a")} << QStringList{"/: /a", "/a: /a/b"};
        // /a/c is listed before /a/b, yet the children are expected in name order, and returning
        // to a folder must not add it twice.
        QTest::newRow("out of name order, then seen again")
            << QList<QByteArray>{line("/a/c"),   line("/a/b"),   line("/a/c"),
                                 line("/a/b/x"), line("/a/c/y"), line("/a/b")}
            << QStringList{"/: /a", "/a: /a/b, /a/c", "/a/b: /a/b/x", "/a/c: /a/c/y"};
        // The doubled backslash leaves a JSON escape in the line, which parsing has to turn into
        // the accented letter; the percent sign must survive as it is.
        QTest::newRow("unicode, spaces and percent")
            << QList<QByteArray>{line("/d\\u00e9j\\u00e0 vu/100% sure.txt")}
            << QStringList{"/: /d\u00e9j\u00e0 vu", "/d\u00e9j\u00e0 vu: /d\u00e9j\u00e0 vu/100% sure.txt"};
        QTest::newRow("empty listing") << QList<QByteArray>{} << QStringList{};
    }
    void maps()
    {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QStringList, expected);
        const auto map = prepare_lazy_tree(lines);
        QVERIFY2(map, qPrintable(map.error()));
        QStringList actual;
        const auto as_map = (*map)->as_map();
        for (auto it = as_map.begin(); it != as_map.end(); ++it)
            actual.append(it.key() + ": " + it.value().join(", "));
        // Compares by position, so the order of folders and of children matters, not just their
        // presence.
        QCOMPARE(actual, expected);
    }

    // Paths in any order, with repeats, give the same map as a plain set of paths per folder.
    void shuffled_listing_matches_a_plain_reference()
    {
        // The fixed seed makes each run use the same listing, so a failure can be repeated.
        std::mt19937 random(7);
        QList<QByteArray> lines;
        QMap<QString, QSet<QString>> reference;
        for (int i = 0; i < 60000; ++i) {
            QString path;
            const int depth = 1 + int(random() % 4);
            for (int level = 0; level < depth; ++level) {
                const QString parent = path.isEmpty() ? QStringLiteral("/") : path;
                // Upper levels draw from 6 names and the last from 400, as in /n2/n5/n317. That
                // gives at most 1 + 6 + 36 + 216 = 259 parent folders for 60000 lines, hence many
                // shared parents and repeats.
                path += QStringLiteral("/n%1").arg(random() % (level == depth - 1 ? 400 : 6));
                reference[parent].insert(path);
            }
            lines.append(line(path.toUtf8().constData()));
        }
        const auto map = prepare_lazy_tree(lines);
        QVERIFY(map);
        const auto actual = (*map)->as_map();
        // Catches surplus folders, which the loop over the reference would not visit.
        QCOMPARE(actual.size(), reference.size());
        for (auto it = reference.begin(); it != reference.end(); ++it) {
            QStringList children = it.value().values();
            children.sort();
            QCOMPARE(actual.value(it.key()), children);
        }
    }

    void broken_lines_fail_the_whole_map_data()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::newRow("not JSON") << QByteArray("Fatal: repository is locked");
        QTest::newRow("no path") << QByteArray("{\"name\":\"x\"}");
        QTest::newRow("path not text") << QByteArray("{\"path\":5}");
    }
    void broken_lines_fail_the_whole_map()
    {
        QFETCH(QByteArray, bad);
        // A valid line comes first, to show that a single bad one is enough to lose the whole map.
        const auto map = prepare_lazy_tree({line("/a"), bad});
        QVERIFY(!map);
        QVERIFY(!map.error().isEmpty());
    }

    void nodes_and_paths()
    {
        const auto map = *prepare_lazy_tree({line("/a/b/c.txt"), line("/a/e")});
        const int c = map->find("/a/b/c.txt");
        QVERIFY(c > 0);
        QCOMPARE(map->path(c), QStringLiteral("/a/b/c.txt"));
        QCOMPARE(map->name(c), QStringLiteral("c.txt"));
        QCOMPARE(map->path(map->parent(c)), QStringLiteral("/a/b"));
        // /a/b was not listed itself and is a folder through its child; /a/e was listed and has
        // none.
        QVERIFY(map->is_folder(map->find("/a/b")));
        QVERIFY(!map->is_folder(map->find("/a/e")));
        QCOMPARE(map->find("/nope"), -1);
        QCOMPARE(map->path(ChildrenMap::ROOT), QStringLiteral("/"));
    }

    // a and c carry the same time and must keep their input order, between b as the newest and d
    // as the oldest.
    void snapshots_sort_newest_first_and_stable()
    {
        QJsonArray list;
        for (const auto& [id, time] :
             {std::pair{"a", "2024-01-01T10:00:00+01:00"}, std::pair{"b", "2024-03-05T14:07:09Z"},
              std::pair{"c", "2024-01-01T10:00:00+01:00"}, std::pair{"d", "2023-12-31T23:59:59Z"}})
            list.append(QJsonObject{{"id", id}, {"time", time}});
        QStringList ids;
        for (const QJsonValue& v : sort_snapshots(list))
            ids.append(v.toObject().value("id").toString());
        QCOMPARE(ids, (QStringList{"b", "a", "c", "d"}));
    }
};

QTEST_GUILESS_MAIN(TestChildrenMap)
#include "test_childrenmap.moc"
