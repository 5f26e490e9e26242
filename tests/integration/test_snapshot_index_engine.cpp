/*
 * Opens snapshots through SnapshotThread, runs cycles of BackupThread, and tells from the index
 * files and the general log whether an index was written, reused or deleted. initTestCase creates
 * the repository and a first snapshot. The tests share that repository and m_snapshots and run in
 * the order they are declared, so a later one starts from the snapshots an earlier one left. The
 * last test stops the service, so a test that needs the engine has to come before it.
 */
#include "support/devcloudprocess.h"
#include "support/testenv.h"

#include "backup/backupthread.h"
#include "engine/apirestic.h"
#include "engine/operations.h"
#include "restore/snapshotworkers.h"
#include "snapshots/indexcache.h"
#include "snapshots/snapshotloading.h"

#include <QJsonArray>
#include <QtTest>

// The snapshot indexes with the real engine against devcloud: a listing is kept, reopened without
// the engine, rebuilt when damaged, kept within its budget, prepared after a backup, and deleted
// with its snapshot.
class TestSnapshotIndexEngine : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    QTemporaryDir m_data;
    Computer m_computer;
    // backup() adds to this list, and the tests that run a worker cycle load it anew from the
    // repository, because a cycle can remove snapshots and, by tagging one, give it a new id.
    QStringList m_snapshots; // oldest first

    // One engine run with the computer's repository and these arguments.
    FinishedProcess engine(EngineOperation operation, const QStringList& arguments)
    {
        return run_engine_wait(
            engine_command(m_computer, operation, arguments, engine_settings_from_config(), engine_context()),
            CaptureOutput | CaptureErrors);
    }

    QStringList snapshot_ids()
    {
        // A listing that fails or is not JSON gives an empty list here, not an error.
        QStringList ids;
        for (const QJsonValue& snapshot : QJsonDocument::fromJson(list_snapshots(m_computer).output).array())
            ids.append(snapshot.toObject().value("id").toString());
        return ids;
    }

    // Backs the data folder up directly, at `time` ("2020-01-01 01:00:00") when given.
    QString backup(const QString& time = {})
    {
        QStringList arguments = {"backup", "--json"};
        if (!time.isEmpty())
            arguments << "--time" << time;
        const FinishedProcess finished = engine(EngineOperation::Backup, arguments << m_data.path());
        if (!finished.succeeded())
            qWarning() << finished.describe() << finished.errors;
        const QStringList ids = snapshot_ids();
        // The new snapshot is recognised as the id that was not known before. Every unknown id is
        // added, so a test that removes snapshots through the engine has to take them out of
        // m_snapshots too. When the backup failed nothing is added, and the last known id is
        // returned.
        const QStringList known = m_snapshots;
        for (const QString& id : ids)
            if (!known.contains(id))
                m_snapshots.append(id);
        return m_snapshots.last();
    }

    // What the restore dialog's worker gives for a snapshot; empty when it failed.
    SharedSnapshotIndex open_in_dialog(const QString& snapshot_id)
    {
        // Runs the worker to its end on direct connections, so the lambdas have finished when
        // wait() returns; queued ones would still be waiting for an event loop.
        SnapshotThread worker(DEVCLOUD_PASSWORD, snapshot_id, QString::number(m_computer.id));
        SharedSnapshotIndex tree;
        bool done = false;
        connect(
            &worker, &SnapshotThread::loaded, this,
            [&](const SharedSnapshotIndex& loaded) {
                tree = loaded;
                done = true;
            },
            Qt::DirectConnection);
        connect(
            &worker, &SnapshotThread::failed, this, [&] { done = true; }, Qt::DirectConnection);
        worker.start();
        worker.wait();
        // Only loaded sets tree, so a failure and an end without either signal both give null.
        return done ? tree : nullptr;
    }

    // Counts over the whole general log, including what earlier tests caused. A test therefore
    // compares with a count taken beforehand, or looks for a text with a snapshot id that is new.
    static int log_count(const QString& text)
    {
        const QStringList lines = general_log_lines();
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const QString& line) { return line.contains(text); }));
    }

    // One cycle of the backup worker; `then` runs while it sleeps after it.
    void backup_cycle(const std::function<void(BackupThread&)>& then)
    {
        BackupThread worker(true);
        // Ten minutes, longer than the four minutes allowed for the cycle and the one minute that
        // `then` may wait for an index. No second cycle starts while the checks run.
        worker.set_sleep_ms(600000);
        int complete = 0;
        // Queued, so the counter is raised in this thread while qWaitFor processes events, and
        // needs no lock.
        connect(
            &worker, &BackupThread::backup_complete, this, [&] { ++complete; }, Qt::QueuedConnection);
        worker.start();
        // A failed cycle ends the wait as well, without using up the four minutes.
        const bool ended =
            QTest::qWaitFor([&] { return complete > 0 || worker.failures_in_a_row() > 0; }, 240000);
        if (ended && worker.failures_in_a_row() == 0)
            then(worker);
        else
            QTest::qFail("the backup cycle failed", __FILE__, __LINE__);
        // Reached even when a check inside `then` fails, since QVERIFY returns only from that
        // function. The worker has to be stopped before it goes out of scope.
        worker.request_end();
        worker.wait();
    }

    void delete_all_indexes() { QDir(INDEX_FOLDER_PATH()).removeRecursively(); }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips all the tests of the class.
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        const std::optional<Computer> computer = sign_in_with_computer("index-box");
        QVERIFY(computer);
        m_computer = *computer;
        QCOMPARE(init_repo(m_computer).exit_code, 0);
        // Six bytes, the size that the first test expects to read from the index.
        write_bytes(m_data.filePath("docs/Report 2024.pdf"), "report");
        write_bytes(m_data.filePath("docs/ünïcødé [1].txt"), "awkward");
        write_bytes(m_data.filePath("photos/IMG_2024_01.jpg"), QByteArray(5000, 'p'));
        // The worker takes its folders from the configuration, while backup() passes the same
        // folder as an argument, so both make snapshots of the same paths.
        config().set("inclusions", "paths", m_data.path());
        config().set("exclusions", "paths", QString());
        backup();
    }

    void a_listing_is_kept_and_reopened_without_the_engine()
    {
        delete_all_indexes();
        const QString id = m_snapshots.first();
        const SharedSnapshotIndex listed = open_in_dialog(id);
        QVERIFY(listed);
        QVERIFY(QFile::exists(index_path_of(id)));
        // Exactly one line is expected because no earlier test has opened this snapshot.
        QCOMPARE(log_count("Snapshot index " + id.left(8) + " written"), 1);
        // Counted after the first opening. One more line after the second shows that it was
        // answered from the index.
        const int from_index = log_count("Snapshot loaded from its index");
        const SharedSnapshotIndex reopened = open_in_dialog(id);
        QVERIFY(reopened);
        QCOMPARE(log_count("Snapshot loaded from its index"), from_index + 1);
        QCOMPARE(reopened->as_map(), listed->as_map());
        const int report = reopened->find((m_data.path() + "/docs/Report 2024.pdf").toStdString());
        QVERIFY(report > 0);
        QCOMPARE(reopened->file_size(report), uint64_t(6));
        // The index gives the time in whole seconds, so the file's own time is cut to seconds
        // before the comparison.
        QCOMPARE(
            reopened->modified(report),
            int64_t(QFileInfo(m_data.filePath("docs/Report 2024.pdf")).lastModified().toSecsSinceEpoch()));
        QVERIFY(reopened->is_folder(reopened->find(m_data.path().toStdString())));
    }

    void a_damaged_index_is_rebuilt_from_the_engine_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("truncated") << "truncated";
        QTest::newRow("a flipped byte") << "flipped";
        QTest::newRow("an older format") << "old version";
        QTest::newRow("another snapshot's index") << "other snapshot";
        QTest::newRow("not an index") << "garbage";
    }
    void a_damaged_index_is_rebuilt_from_the_engine()
    {
        QFETCH(QString, damage);
        const QString id = m_snapshots.first();
        // Opening the snapshot also makes sure that its index file exists, so that there is
        // something to damage.
        SharedSnapshotIndex reference = open_in_dialog(id);
        QVERIFY(reference);
        // The tree as it was; the mapped index is let go before its file is damaged in place.
        const QMap<QString, QStringList> expected = reference->as_map();
        reference.reset();
        const QString path = index_path_of(id);
        QByteArray bytes = read_bytes(path);
        if (damage == "truncated") {
            bytes.chop(bytes.size() / 3);
        } else if (damage == "flipped") {
            // One bit near the end changes and the length stays the same, so the size of the file
            // alone cannot give the damage away.
            bytes[bytes.size() - 2] = char(bytes[bytes.size() - 2] ^ 0x01);
        } else if (damage == "old version") {
            bytes[8] = 0;
        } else if (damage == "other snapshot") {
            // This index is whole and readable; only the snapshot it belongs to is wrong. A second
            // snapshot is made if there is none yet.
            const QString other = m_snapshots.size() > 1 ? m_snapshots.at(1) : backup();
            QVERIFY(open_in_dialog(other));
            bytes = read_bytes(index_path_of(other));
        } else {
            bytes = QByteArray(4096, '\x7f');
        }
        QVERIFY(write_bytes(path, bytes));
        // Both counts are taken after the other snapshot was opened, so the lines from that
        // opening are not mistaken for those of the rebuild.
        const int deleted = log_count("deleted: it cannot be used");
        const int written = log_count("Snapshot index " + id.left(8) + " written");
        const SharedSnapshotIndex rebuilt = open_in_dialog(id);
        QVERIFY(rebuilt);
        QCOMPARE(rebuilt->as_map(), expected);
        QCOMPARE(log_count("deleted: it cannot be used"), deleted + 1);
        QCOMPARE(log_count("Snapshot index " + id.left(8) + " written"), written + 1);
        // The file on disk must be usable again, not just the tree that was returned.
        QVERIFY(SnapshotIndex::open_file(path, id));
    }

    void the_least_recently_opened_indexes_leave_the_budget()
    {
        while (m_snapshots.size() < 3)
            backup();
        delete_all_indexes();
        const QString a = m_snapshots.at(0), b = m_snapshots.at(1), c = m_snapshots.at(2);
        QVERIFY(open_in_dialog(a));
        QVERIFY(open_in_dialog(b));
        // Room for two of the three.
        const qint64 size = QFileInfo(index_path_of(a)).size();
        // The budget is two and a half times the size of one index. With 4000 bytes each it is
        // 10000 bytes, written as 0.010000: two indexes take 8000 and fit, three would take 12000.
        // Six decimals of a megabyte keep single bytes, so a small index is not rounded away.
        config().set("general", "restore_index_budget_mb",
                     QString::number(double(2 * size + size / 2) / 1e6, 'f', 6));
        QTest::qWait(20);           // file times apart
        QVERIFY(open_in_dialog(a)); // from its index: now the most recently opened
        QTest::qWait(20);
        // Writing the third index passes the budget. The one for b goes, although a was written
        // before it, because a has been opened again since.
        QVERIFY(open_in_dialog(c));
        QVERIFY(QFile::exists(index_path_of(a)));
        QVERIFY(!QFile::exists(index_path_of(b)));
        QVERIFY(QFile::exists(index_path_of(c)));
        QVERIFY(log_count("deleted: the indexes outgrew their budget") >= 1);
        // Room enough again, so that the indexes of the following tests are not pushed out.
        config().set("general", "restore_index_budget_mb", "500");
    }

    // restic 0.14 lists an unknown id as nothing at all, and succeeds: that is no snapshot.
    void a_snapshot_that_is_not_there_gets_no_index()
    {
        // 64 hexadecimal digits, the form of a full restic id, so it is a well-formed id that no
        // snapshot has.
        const QString missing(64, QLatin1Char('a'));
        QVERIFY(!open_in_dialog(missing));
        QVERIFY(!QFile::exists(index_path_of(missing)));
    }

    // The first snapshot is tagged after its backup, and a tag gives a snapshot a new id: the index
    // prepared is the tagged snapshot's, with the files in it.
    void the_first_backup_is_indexed_as_tagged()
    {
        delete_all_indexes();
        // With every snapshot forgotten, the backup of the next cycle counts as the first one
        // again and gets its tag.
        engine(EngineOperation::Forget, QStringList{"forget"} + snapshot_ids());
        backup_cycle([&](BackupThread&) {
            const QStringList after = snapshot_ids();
            QCOMPARE(after.size(), 1);
            const QString first = after.first();
            // The index is prepared in the background after the cycle, so the log is polled for up
            // to a minute before the file is opened.
            QTRY_VERIFY_WITH_TIMEOUT(log_count("Restore index prepared for snapshot " + first.left(8)) > 0,
                                     60000);
            const auto prepared = SnapshotIndex::open_file(index_path_of(first), first);
            QVERIFY2(prepared, qPrintable(prepared.error()));
            QVERIFY((*prepared)->find((m_data.path() + "/docs/Report 2024.pdf").toStdString()) > 0);
            m_snapshots = after;
        });
    }

    void a_backup_prepares_its_index_and_deletes_those_of_forgotten_snapshots()
    {
        delete_all_indexes();
        m_snapshots.clear();
        engine(EngineOperation::Forget, QStringList{"forget"} + snapshot_ids());
        // Twelve old snapshots of one day: the retention policy keeps the first (tagged "initial"),
        // the newest ten and the day's last, so the second one goes.
        for (int hour = 1; hour <= 12; ++hour)
            backup(QStringLiteral("2020-01-01 %1:00:00").arg(hour, 2, 10, QLatin1Char('0')));
        const QString second = m_snapshots.at(1);
        // Opened before the cycle so that its index exists; otherwise the check that the file is
        // gone would pass without a deletion.
        QVERIFY(open_in_dialog(second));
        // One that is gone already, removed elsewhere.
        const QString gone = backup();
        QVERIFY(open_in_dialog(gone));
        // Forgetting through the engine leaves the index file where it is, so the cycle meets an
        // index whose snapshot is no longer listed.
        QCOMPARE(engine(EngineOperation::Forget, {"forget", gone}).exit_code, 0);
        // Keeps the list in step with the repository, so that last() below gives the twelfth
        // snapshot and not this one.
        m_snapshots.removeAll(gone);
        // Another computer's index is not this repository's to judge.
        const QString foreign =
            QStringLiteral("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0");
        ChildrenMap empty(1);
        empty.finish();
        // Like the one above, this id is not in the repository's listing, but the index carries
        // another computer's id, 999999, and has to stay for that reason.
        QVERIFY(save_snapshot_index(foreign, SnapshotIndex::encode(empty, {foreign, "999999"})));
        const QString kept = m_snapshots.last();
        QVERIFY(open_in_dialog(kept));

        backup_cycle([&](BackupThread& worker) {
            const QStringList after = snapshot_ids();
            QVERIFY2(!after.contains(second), "the retention policy removed the second snapshot");
            QVERIFY(!QFile::exists(index_path_of(second)));
            QVERIFY(!QFile::exists(index_path_of(gone)));
            QVERIFY(QFile::exists(index_path_of(kept)));
            QVERIFY(QFile::exists(index_path_of(foreign)));
            // The new snapshot's index follows in the background, while the worker sleeps.
            const QString newest = after.last();
            // The last id must come from this cycle; one of the twelve would already have an index
            // or never get one here.
            QVERIFY(!m_snapshots.contains(newest));
            QTRY_VERIFY_WITH_TIMEOUT(log_count("Restore index prepared for snapshot " + newest.left(8)) > 0,
                                     60000);
            const auto prepared = SnapshotIndex::open_file(index_path_of(newest), newest);
            QVERIFY2(prepared, qPrintable(prepared.error()));
            QVERIFY(worker.isRunning()); // the cycle was over long before
            m_snapshots = after;
        });
    }

    void no_index_is_prepared_when_switched_off()
    {
        config().set("general", "prepare_restore_index", "False");
        // There is nothing to check while the worker sleeps. backup_cycle returns after the worker
        // has ended, so the look for the file comes when the worker can no longer write it.
        backup_cycle([](BackupThread&) {});
        const QStringList after = snapshot_ids();
        QVERIFY(!QFile::exists(index_path_of(after.last())));
        config().set("general", "prepare_restore_index", "True");
        m_snapshots = after;
    }

    // Last: the service goes away.
    void reopening_needs_neither_the_service_nor_the_engine()
    {
        const QString indexed = m_snapshots.first();
        QVERIFY(open_in_dialog(indexed));
        const QString unindexed = m_snapshots.last();
        // Removed whether or not it exists, so this snapshot can be opened only through the
        // engine. This and the opening above have to come before the service stops.
        QFile::remove(index_path_of(unindexed));
        m_cloud.stop();
        const SharedSnapshotIndex tree = open_in_dialog(indexed);
        QVERIFY(tree);
        QVERIFY(tree->find(m_data.path().toStdString()) > 0);
        // The counterpart: without an index the opening fails, which shows that the service is
        // really out of reach and that the first tree came from its index.
        QVERIFY(!open_in_dialog(unindexed));
    }
};

QTEST_GUILESS_MAIN(TestSnapshotIndexEngine)
#include "test_snapshot_index_engine.moc"
