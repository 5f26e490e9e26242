/*
 * Backs up a small set of files once, then uses that repository and its one snapshot in three
 * tests of how engine runs get along. Two tests start a slowed storage check on a second thread,
 * wait until a lock file shows up in the storage folder, and only then start a restore or an Open
 * on another worker. The third slows and stops a restore, then runs a check at full speed. Lock
 * files are looked up on disk, so the tests see what the engine really left.
 */
#include "support/devcloudprocess.h"
#include "support/enginechild.h"
#include "support/restoreworker.h"
#include "support/testenv.h"

#include "account/api.h"
#include "backup/verification.h"
#include "backup/verifier.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "restore/openfilethread.h"
#include "restore/restorethread.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

#include <memory>

// The engine's locks against the real engine and devcloud: a restore or an Open that someone waits
// for ends the client's own storage check (whose lock is exclusive) and runs, and a restore stopped
// half-way leaves no lock behind for the next check.
class TestEngineLocks : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    Computer m_computer;
    QTemporaryDir m_source;
    QString m_snapshot;

    // Each repository sits in the cloud's data folder under its computer id, so m_computer must be
    // registered before this is called.
    QDir locks() const
    {
        return QDir(m_cloud.data_folder() + QStringLiteral("/storage/%1/locks").arg(m_computer.id));
    }
    // A locks folder that does not exist lists no files and so counts as unlocked.
    bool locked() const { return !locks().entryList(QDir::Files).isEmpty(); }

    // A storage check of all the stored data, slowed down by the storage, on a thread of its own.
    std::unique_ptr<QThread> slow_storage_check(VerificationResult* result)
    {
        // The count of -1 keeps the slowdown until the cloud is reset, so it also slows the reads
        // of the restore or Open that follows.
        m_cloud.fault("/data/", 0, {}, -1, 400, "GET");
        // The thread writes through the caller's pointer: result must outlive the thread and be
        // read only after wait() has returned.
        std::unique_ptr<QThread> thread(QThread::create(
            [this, result] { *result = Verifier(m_computer, {}).run({}, DueChecks{false, true}); }));
        thread->start();
        return thread;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prepare_client(m_cloud));
        config().set("verification", "storage_check_parts", "1");
        const std::optional<Computer> computer = register_repository("lock-box");
        QVERIFY(computer);
        m_computer = *computer;
        // Enough packs that reading them all back takes a while once the storage is slow.
        QRandomGenerator random(46);
        // Eight files of 2 MiB make 16 MiB, each filled as 524288 four-byte values. Random bytes
        // hardly compress or deduplicate, so the stored data stays that large, and the fixed seed
        // repeats it in every run.
        for (int i = 0; i < 8; ++i) {
            QByteArray bytes(2 * 1024 * 1024, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
            QVERIFY(write_bytes(m_source.filePath(QStringLiteral("data/part %1.bin").arg(i)), bytes));
        }
        QVERIFY(write_bytes(m_source.filePath("notes.txt"), "the notes\n"));
        QVERIFY(write_bytes(INCLUSIONS_PATH(), m_source.path().toUtf8() + "\n"));
        QVERIFY(write_bytes(EXCLUSIONS_PATH(), "\n"));
        QString error;
        std::unique_ptr<EngineChild> backup = run_backup(m_computer, LOGS_PATH() + "/backup-test.txt", &error);
        QVERIFY2(backup, qPrintable(error));
        QCOMPARE(run_to_end(*backup), 0);
        m_snapshot = QJsonDocument::fromJson(list_snapshots(m_computer).output)
                         .array()
                         .first()
                         .toObject()
                         .value("id")
                         .toString();
    }

    // Runs after a failed test too, so a slowdown never reaches the next one.
    void cleanup() { m_cloud.reset(); }

    void a_restore_during_the_storage_check_ends_it_and_runs()
    {
        VerificationResult checked;
        const std::unique_ptr<QThread> check = slow_storage_check(&checked);
        // Without this wait the restore could finish before the check holds its lock, and the test
        // would pass without any conflict.
        QVERIFY(QTest::qWaitFor([&] { return locked(); }, 60000));
        QTemporaryDir target;
        RestoreThread worker(DEVCLOUD_PASSWORD, QString::number(m_computer.id), m_snapshot, target.path(),
                             {snapshot_path(m_source.filePath("notes.txt"))});
        QCOMPARE(run_restore_worker(worker), QStringLiteral("restored"));
        // The restored file keeps its whole source path below the target folder.
        QCOMPARE(read_bytes(target.path() + snapshot_path(m_source.filePath("notes.txt"))),
                 QByteArray("the notes\n"));
        QVERIFY(check->wait(30000));
        // The check was ended, not failed: it proved nothing and is due again.
        QVERIFY(!checked.ran);
        QVERIFY(!read_verification_schedule(config().document()).last_storage_check);
        QVERIFY(QTest::qWaitFor([&] { return !locked(); }, 10000));
    }

    void an_open_during_the_storage_check_ends_it_and_runs()
    {
        VerificationResult checked;
        const std::unique_ptr<QThread> check = slow_storage_check(&checked);
        QVERIFY(QTest::qWaitFor([&] { return locked(); }, 60000));
        OpenFileThread worker(DEVCLOUD_PASSWORD, QString::number(m_computer.id), m_snapshot,
                              snapshot_path(m_source.filePath("notes.txt")));
        QString copy;
        bool failed = false;
        // The test thread blocks in wait() and runs no event loop, so a queued slot would not run
        // in time. Direct slots run in the emitting thread, and wait() makes their results
        // readable here.
        connect(
            &worker, &OpenFileThread::ready, &worker, [&](const QString& path) { copy = path; },
            Qt::DirectConnection);
        connect(
            &worker, &OpenFileThread::failed, &worker, [&] { failed = true; }, Qt::DirectConnection);
        worker.start();
        QVERIFY(worker.wait(120000));
        QVERIFY(!failed);
        QCOMPARE(read_bytes(copy), QByteArray("the notes\n"));
        QVERIFY(check->wait(30000));
        QVERIFY(!checked.ran);
    }

    void a_stopped_restore_leaves_no_lock()
    {
        m_cloud.fault("/data/", 0, {}, -1, 400, "GET");
        QTemporaryDir target;
        // Restoring the whole source folder with slow reads leaves time to stop it midway.
        RestoreThread worker(DEVCLOUD_PASSWORD, QString::number(m_computer.id), m_snapshot, target.path(),
                             {snapshot_path(m_source.path())});
        worker.start();
        QVERIFY(QTest::qWaitFor([&] { return locked(); }, 60000));
        worker.stop();
        QVERIFY(worker.wait(30000));
        // Checked without polling: the lock must be gone by the time the worker thread has ended.
        QVERIFY2(!locked(), qPrintable(locks().entryList(QDir::Files).join(", ")));
        m_cloud.reset();
        const VerificationResult checked = Verifier(m_computer, {}).run({}, DueChecks{false, true});
        QVERIFY(checked.ran);
        QVERIFY(checked.storage_checked);
        QCOMPARE(checked.failure, FailureKind::None);
    }
};

QTEST_GUILESS_MAIN(TestEngineLocks)
#include "test_engine_locks.moc"
