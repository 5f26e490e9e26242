#include "foundation/config.h"
#include "snapshots/changefile.h"
#include "snapshots/history.h"
#include "snapshots/indexdiff.h"
#include "support/listingtree.h"
#include "support/testenv.h"

#include <QtTest>

#include <map>

// The file history: change lists on disk, and the versions, counts and deleted files they answer,
// compared with what the snapshots' own trees say.
namespace {

const QString COMPUTER = QStringLiteral("42");

SnapshotMoment moment(int day)
{
    const QString time = QStringLiteral("2026-12-%1T10:00:00.123456789Z").arg(day, 2, 10, QLatin1Char('0'));
    return {QStringLiteral("%1abc0000").arg(day, 2, 10, QLatin1Char('0')),
            QDateTime::fromString(time.left(23) + "Z", Qt::ISODateWithMs).toMSecsSinceEpoch(), time};
}

// What a tree holds at a path.
std::optional<HistoryNode> node_in(const SnapshotIndex& index, const QByteArray& path)
{
    const int node = index.find(std::string_view(path.constData(), size_t(path.size())));
    if (node < 0)
        return std::nullopt;
    return HistoryNode{index.is_folder(node), index.file_size(node), index.modified(node)};
}

QStringList all_paths(const std::vector<SharedSnapshotIndex>& trees)
{
    QSet<QString> paths;
    for (const SharedSnapshotIndex& index : trees)
        for (const auto& [folder, children] : index->as_map().asKeyValueRange())
            for (const QString& child : children)
                paths.insert(child);
    QStringList sorted = paths.values();
    sorted.sort();
    return sorted;
}

// "size@day,day,day" per version, newest first, from the trees of the known snapshots.
QStringList expected_versions(const std::vector<SharedSnapshotIndex>& trees, const std::vector<int>& days,
                              const QByteArray& path)
{
    QStringList versions;
    std::optional<HistoryNode> run;
    for (size_t i = trees.size(); i-- > 0;) {
        const std::optional<HistoryNode> node = node_in(*trees[i], path);
        if (node && run && *node == *run) {
            versions.last() += QStringLiteral(",%1").arg(days[i]);
        } else if (node) {
            versions.append(QStringLiteral("%1@%2").arg(node->size).arg(days[i]));
        }
        run = node;
    }
    return versions;
}

QStringList described(const std::vector<FileVersion>& versions)
{
    QStringList lines;
    for (const FileVersion& version : versions) {
        QStringList days;
        for (const SnapshotMoment& snapshot : version.snapshots)
            days.append(QString::number(snapshot.time_text.mid(8, 2).toInt()));
        lines.append(QStringLiteral("%1@%2").arg(version.node.size).arg(days.join(',')));
    }
    return lines;
}

// "path last-day" for what the newest tree no longer has.
QStringList expected_deleted(const std::vector<SharedSnapshotIndex>& trees, const std::vector<int>& days)
{
    QStringList deleted;
    for (const QString& path : all_paths(trees)) {
        const QByteArray bytes = path.toUtf8();
        if (node_in(*trees.back(), bytes))
            continue;
        for (size_t i = trees.size(); i-- > 0;)
            if (node_in(*trees[i], bytes)) {
                deleted.append(QStringLiteral("%1 %2").arg(path).arg(days[i]));
                break;
            }
    }
    deleted.sort();
    return deleted;
}

QStringList described(const std::vector<DeletedPath>& deleted)
{
    QStringList lines;
    for (const DeletedPath& path : deleted)
        lines.append(QStringLiteral("%1 %2")
                         .arg(QString::fromUtf8(path.path))
                         .arg(path.last_held.time_text.mid(8, 2).toInt()));
    lines.sort();
    return lines;
}

// A computer's backups over five days.
const std::vector<QStringList> DAYS = {
    {"/d/", "/d/a.txt|5|2026-12-01T09:00:00Z", "/d/b.txt|7", "/d/old/", "/d/old/x|2", "/d/old/deep/y|3"},
    {"/d/", "/d/a.txt|6|2026-12-02T09:00:00Z", "/d/b.txt|7", "/d/c|1", "/d/old/", "/d/old/x|2",
     "/d/old/deep/y|3"},
    {"/d/", "/d/a.txt|8|2026-12-03T09:00:00Z", "/d/c|1", "/d/a b|4"},
    {"/d/", "/d/a.txt|5|2026-12-01T09:00:00Z", "/d/c|1", "/d/a b/", "/d/a b/inner|9"},
    {"/d/", "/d/a.txt|5|2026-12-01T09:00:00Z", "/d/c|1", "/d/a b/", "/d/a b/inner|9"},
};

std::vector<PathChange> records_for(int count)
{
    std::vector<PathChange> changes;
    for (int i = 0; i < count; ++i) {
        PathChange change;
        change.path = QStringLiteral("/home/ann/%1").arg(i, 5, 10, QLatin1Char('0')).toUtf8();
        change.kind = PathChange::Kind(i % 3);
        change.folder = change.kind != PathChange::Kind::Modified && i % 7 == 0;
        if (change.kind != PathChange::Kind::Added) {
            change.old_size = uint64_t(i) * 1000;
            change.old_modified = 1796119200 + i;
        }
        if (change.kind != PathChange::Kind::Removed) {
            change.new_size = uint64_t(i) * 3;
            change.new_modified = i == 4 ? SnapshotIndex::NO_TIME : 1796119200 - i;
        }
        changes.push_back(change);
    }
    // A path removed and added again, across the edge of the first block of its part.
    PathChange removed{PathChange::Kind::Removed, true, "/home/ann/00200x", 0, 5, 0, SnapshotIndex::NO_TIME};
    PathChange added{PathChange::Kind::Added, false, "/home/ann/00200x", 0, SnapshotIndex::NO_TIME, 9, 6};
    changes.push_back(removed);
    changes.push_back(added);
    // Bytes that are no UTF-8.
    changes.push_back({PathChange::Kind::Added, false, QByteArray("/home/ann/\xff\xfe\x01 odd"), 0,
                       SnapshotIndex::NO_TIME, 1, 2});
    std::sort(changes.begin(), changes.end(), change_before);
    return changes;
}

} // namespace

class TestHistory : public QObject
{
    Q_OBJECT
private:
    TestHome* m_home = nullptr;

    std::vector<SnapshotMoment> moments(const std::vector<int>& days)
    {
        std::vector<SnapshotMoment> list;
        for (const int day : days)
            list.push_back(moment(day));
        return list;
    }

private slots:
    void init()
    {
        m_home = new TestHome;
        QVERIFY(setup_data_directory());
        config().reset(IniDocument());
    }
    void cleanup()
    {
        delete m_home;
        m_home = nullptr;
    }

    // Every record comes back as it went in, whole or one path at a time, across block edges.
    void a_change_list_round_trips()
    {
        const std::vector<PathChange> changes = records_for(1000);
        ChangeListHeader header{moment(3).id, COMPUTER, moment(2).id, 1800, 1700, {}, 0};
        const QString path = change_list_path(COMPUTER, header.snapshot_id);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ChangeList::encode(header, changes));
        file.close();

        const Result<SharedChangeList> opened = ChangeList::open_file(path, header.snapshot_id);
        QVERIFY2(opened, qPrintable(opened.error()));
        const ChangeList& list = **opened;
        QCOMPARE(list.header().previous_id, header.previous_id);
        QCOMPARE(list.header().snapshot_time, int64_t(1800));
        QCOMPARE(list.header().counts, count_changes(changes));
        QCOMPARE(list.header().records, uint64_t(changes.size()));
        QCOMPARE(*list.read_all(), changes);
        for (const PathChange& change : changes) {
            std::vector<PathChange> expected;
            for (const PathChange& other : changes)
                if (other.path == change.path)
                    expected.push_back(other);
            QCOMPARE(*list.find(std::string_view(change.path.constData(), size_t(change.path.size()))),
                     expected);
        }
        QVERIFY(list.find("/home/ann/00200y")->empty());
        QVERIFY(list.find("/a")->empty());
        QVERIFY(list.find("/zzz")->empty());
        QVERIFY(!ChangeList::open_file(path, moment(4).id));
    }

    // A whole snapshot's list, made as its index is walked, is the list of all its nodes added.
    void a_whole_list_is_made_from_the_index()
    {
        const SharedSnapshotIndex index =
            tree(DAYS[0] + QStringList{"/d/a.txt.bak|2", "/d/a-b|3", "/d/a/", "/d/a/x|4"});
        const ChangeListHeader header{moment(1).id, COMPUTER, {}, 1, 0, {}, 0};
        QCOMPARE(ChangeList::encode_whole(header, *index), ChangeList::encode(header, all_added(*index)));
    }

    // A removal ends one block and the addition of the same path begins the next: both are found.
    void a_path_split_between_two_blocks()
    {
        std::vector<PathChange> changes;
        for (int i = 0; i < ChangeList::RECORDS_PER_BLOCK - 1; ++i)
            changes.push_back({PathChange::Kind::Added, false, "/a/" + QByteArray::number(1000 + i), 0,
                               SnapshotIndex::NO_TIME, 1, 1});
        changes.push_back({PathChange::Kind::Removed, true, "/b", 0, 7, 0, SnapshotIndex::NO_TIME});
        changes.push_back({PathChange::Kind::Added, false, "/b", 0, SnapshotIndex::NO_TIME, 3, 9});
        const QString path = m_home->path() + "/split.changes";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ChangeList::encode({moment(1).id, COMPUTER, {}, 1, 0, {}, 0}, changes));
        file.close();
        const Result<SharedChangeList> opened = ChangeList::open_file(path, moment(1).id);
        QVERIFY(opened);
        const std::vector<PathChange> expected(changes.end() - 2, changes.end());
        QCOMPARE(*(*opened)->find("/b"), expected);
        QCOMPARE(*(*opened)->find("/a/1254"), std::vector<PathChange>(changes.end() - 3, changes.end() - 2));
    }

    // A damaged list is found out: in its header or directory when it is opened, in a block when the
    // block is read.
    void damage_is_found_data()
    {
        QTest::addColumn<int>("from_end"); // which byte is changed, counted from the end; 0: truncated
        QTest::addColumn<bool>("opens");
        QTest::newRow("a block's byte") << 5 << true;
        QTest::newRow("cut short") << 0 << false;
        QTest::newRow("the header") << -20 << false;
    }
    void damage_is_found()
    {
        QFETCH(int, from_end);
        QFETCH(bool, opens);
        const std::vector<PathChange> changes = records_for(300);
        QByteArray bytes = ChangeList::encode({moment(1).id, COMPUTER, {}, 1, 0, {}, 0}, changes);
        if (from_end == 0)
            bytes.chop(10);
        else if (from_end > 0)
            bytes[bytes.size() - from_end] = char(bytes[bytes.size() - from_end] ^ 0x5a);
        else
            bytes[-from_end] = char(bytes[-from_end] ^ 0x5a);
        const QString path = m_home->path() + "/list.changes";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        const Result<SharedChangeList> opened = ChangeList::open_file(path, moment(1).id);
        QCOMPARE(bool(opened), opens);
        if (opened)
            QVERIFY(!(*opened)->read_all());
    }

    // However the lists came to be (in order, the older ones filled in newest first, a snapshot
    // forgotten, a listing that failed), the answers are those of the snapshots' trees.
    void the_history_tells_what_the_trees_say_data()
    {
        QTest::addColumn<QList<int>>("recorded"); // days, in the order their lists are made
        QTest::addColumn<QList<int>>("forgotten");
        QTest::newRow("in order") << QList<int>{1, 2, 3, 4, 5} << QList<int>{};
        QTest::newRow("filled in newest first") << QList<int>{5, 4, 3, 2, 1} << QList<int>{};
        QTest::newRow("filled in at random") << QList<int>{3, 5, 1, 4, 2} << QList<int>{};
        QTest::newRow("the middle one forgotten") << QList<int>{1, 2, 3, 4, 5} << QList<int>{3};
        QTest::newRow("the first one forgotten") << QList<int>{1, 2, 3, 4, 5} << QList<int>{1};
        QTest::newRow("three forgotten") << QList<int>{1, 2, 3, 4, 5} << QList<int>{1, 2, 4};
        QTest::newRow("forgotten after filling in") << QList<int>{5, 4, 3, 2, 1} << QList<int>{2, 3};
        QTest::newRow("a listing that failed") << QList<int>{1, 2, 4, 5} << QList<int>{};
        QTest::newRow("the first ones not yet filled in") << QList<int>{5, 4} << QList<int>{};
    }
    void the_history_tells_what_the_trees_say()
    {
        QFETCH(QList<int>, recorded);
        QFETCH(QList<int>, forgotten);
        std::map<int, SharedSnapshotIndex> trees;
        for (int day = 1; day <= 5; ++day)
            trees[day] = tree(DAYS[size_t(day - 1)]);
        const std::vector<SnapshotMoment> all = moments({1, 2, 3, 4, 5});
        for (const int day : recorded)
            QVERIFY(record_snapshot_changes(COMPUTER, moment(day).id, *trees[day], all));

        std::vector<int> standing;
        for (int day = 1; day <= 5; ++day)
            if (!forgotten.contains(day))
                standing.push_back(day);
        const FileHistory history = FileHistory::load(COMPUTER, moments(standing));
        std::vector<int> known_days;
        std::vector<SharedSnapshotIndex> known_trees;
        for (const int day : standing)
            if (recorded.contains(day)) {
                known_days.push_back(day);
                known_trees.push_back(trees[day]);
            }
        QCOMPARE(int(history.known().size()), int(known_days.size()));

        for (const QString& path : all_paths(known_trees)) {
            const Result<std::vector<FileVersion>> versions = history.versions(path.toUtf8());
            QVERIFY2(versions, qPrintable(versions.error()));
            QCOMPARE(described(*versions), expected_versions(known_trees, known_days, path.toUtf8()));
        }
        const Result<std::vector<DeletedPath>> deleted = history.deleted();
        QVERIFY(deleted);
        // Deletions are found back to the first snapshot known without a gap before the newest.
        if (recorded.size() == 5)
            QCOMPARE(described(*deleted), expected_deleted(known_trees, known_days));
        for (size_t i = 1; i < known_days.size(); ++i) {
            if (known_days[i] - known_days[i - 1] > 1 && !forgotten.contains(known_days[i] - 1))
                continue; // measured as a whole after a gap
            const std::optional<ChangeCounts> counts = history.counts(moment(known_days[i]).id);
            QVERIFY(counts);
            QCOMPARE(*counts, count_changes(diff_indexes(*known_trees[i - 1], *known_trees[i])));
        }
        // No list is left of a forgotten snapshot.
        for (const int day : forgotten)
            QVERIFY(!QFile::exists(change_list_path(COMPUTER, moment(day).id)));
    }

    // What the history cannot say is said: the snapshots not yet filled in, and a listing that failed.
    void gaps_are_shown()
    {
        const std::vector<SnapshotMoment> all = moments({1, 2, 3, 4, 5});
        for (const int day : {2, 4, 5})
            QVERIFY(record_snapshot_changes(COMPUTER, moment(day).id, *tree(DAYS[size_t(day - 1)]), all));
        const FileHistory history = FileHistory::load(COMPUTER, all);
        QCOMPARE(history.known_back_to()->id, moment(2).id);
        const std::vector<HistoryGap> gaps = history.gaps();
        QCOMPARE(gaps.size(), size_t(2));
        QVERIFY(!gaps[0].after);
        QCOMPARE(gaps[0].before->id, moment(2).id);
        QCOMPARE(gaps[1].after->id, moment(2).id);
        QCOMPARE(gaps[1].before->id, moment(4).id);
        QCOMPARE(gaps[1].missing, 1);
        // Day 4 follows a gap: its list is the whole snapshot, and says nothing of what it changed.
        QVERIFY(!history.counts(moment(4).id));
        QVERIFY(history.counts(moment(5).id));
        QVERIFY(!history.counts(moment(2).id));
    }

    // A damaged or foreign list is deleted and made again; a missing snapshot list folds nothing away.
    void damaged_lists_are_made_again()
    {
        const std::vector<SnapshotMoment> all = moments({1, 2});
        QVERIFY(record_snapshot_changes(COMPUTER, moment(1).id, *tree(DAYS[0]), all));
        QVERIFY(record_snapshot_changes(COMPUTER, moment(2).id, *tree(DAYS[1]), all));
        // No listing at hand, or one kept before the newest backup: nothing is taken for forgotten.
        FileHistory::load(COMPUTER, {});
        FileHistory::load(COMPUTER, moments({1}));
        QVERIFY(FileHistory::load(COMPUTER, all).is_known(moment(2).id));

        const QString path = change_list_path(COMPUTER, moment(1).id);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.seek(200);
        file.write("garbage");
        file.close();
        const FileHistory damaged = FileHistory::load(COMPUTER, all);
        QVERIFY(!QFile::exists(path));
        QVERIFY(!damaged.is_known(moment(1).id));
        QVERIFY(!damaged.is_known(moment(2).id));
        QCOMPARE(next_to_fill_in(COMPUTER, all)->id, moment(2).id);
        QVERIFY(record_snapshot_changes(COMPUTER, moment(2).id, *tree(DAYS[1]), all));
        QCOMPARE(next_to_fill_in(COMPUTER, all)->id, moment(1).id);
        QVERIFY(record_snapshot_changes(COMPUTER, moment(1).id, *tree(DAYS[0]), all));
        QVERIFY(!next_to_fill_in(COMPUTER, all));
        QCOMPARE(*FileHistory::load(COMPUTER, all).counts(moment(2).id),
                 count_changes(diff_indexes(*tree(DAYS[0]), *tree(DAYS[1]))));
    }
};

QTEST_GUILESS_MAIN(TestHistory)
#include "test_history.moc"
