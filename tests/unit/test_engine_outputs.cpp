#include "backup/verification.h"
#include "engine/outage.h"
#include "engine/plainerrors.h"
#include "support/testpaths.h"

#include <QFile>
#include <QtTest>

// What the client reads from the engine, on output captured from the real restic 0.18 against
// devcloud and local repositories (tests/unit/data/engine-0.18/, each file's first lines say how it
// was made and the exit code; "cut" where the run was ended because the engine retried).

namespace {
struct Capture
{
    int exit_code = -1; // -1: ended from outside while the engine retried
    QByteArray errors;
    QByteArray output;
};

QByteArray read_fixture(const QString& name)
{
    QFile file(test_path(QStringLiteral("source_dir")) + QStringLiteral("/tests/unit/data/engine-0.18/") +
               name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("no fixture %s", qPrintable(name));
    return file.readAll();
}

Capture capture(const QString& name)
{
    Capture captured;
    QByteArray text = read_fixture(name + QStringLiteral(".txt"));
    // The two header lines: the command, then "# exit N".
    for (int header = 0; header < 2; ++header) {
        const qsizetype end = text.indexOf('\n');
        const QByteArray line = text.left(end);
        if (line.startsWith("# exit ") && line != "# exit cut")
            captured.exit_code = line.mid(7).toInt();
        text.remove(0, end + 1);
    }
    captured.errors = text;
    QFile output(test_path(QStringLiteral("source_dir")) + QStringLiteral("/tests/unit/data/engine-0.18/") +
                 name + QStringLiteral(".stdout.txt"));
    if (output.open(QIODevice::ReadOnly))
        captured.output = output.readAll();
    return captured;
}
} // namespace

class TestEngineOutputs : public QObject
{
    Q_OBJECT

private slots:
    // The kind of each failure: the exit code first, then the JSON "exit_error" lines and the texts.
    void failures_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<FailureKind>("kind");
        QTest::newRow("wrong password") << "wrong-password" << FailureKind::WrongPassword;
        QTest::newRow("wrong password, json") << "wrong-password-json" << FailureKind::WrongPassword;
        QTest::newRow("no repository") << "no-repository" << FailureKind::RepositoryNotFound;
        QTest::newRow("no repository, json") << "no-repository-json" << FailureKind::RepositoryNotFound;
        QTest::newRow("locked, backup") << "locked-backup" << FailureKind::RepositoryLocked;
        QTest::newRow("locked, backup, json") << "locked-backup-json" << FailureKind::RepositoryLocked;
        QTest::newRow("locked, listing, json") << "locked-ls-json" << FailureKind::RepositoryLocked;
        QTest::newRow("locked, waited for")
            << "locked-stale-backup-retrylock" << FailureKind::RepositoryLocked;
        QTest::newRow("connection refused") << "refused-snapshots" << FailureKind::NetworkUnreachable;
        QTest::newRow("connection refused, backup")
            << "refused-backup-json" << FailureKind::NetworkUnreachable;
        QTest::newRow("no such host") << "dns-snapshots" << FailureKind::NetworkUnreachable;
        QTest::newRow("507") << "storage-507-backup-json" << FailureKind::StorageFull;
        QTest::newRow("413") << "storage-413-backup-json" << FailureKind::StorageFull;
        QTest::newRow("500 on the config") << "storage-500-config-snapshots" << FailureKind::ServiceDown;
        QTest::newRow("500 on the lock") << "storage-500-lock-backup-json" << FailureKind::ServiceDown;
        QTest::newRow("401, wrong storage password")
            << "storage-401-badcreds-snapshots" << FailureKind::StorageRefused;
        QTest::newRow("403 on the config") << "storage-403-config-snapshots" << FailureKind::StorageRefused;
        QTest::newRow("403 on the data") << "storage-403-data-backup-json" << FailureKind::StorageRefused;
        QTest::newRow("every source missing") << "source-missing" << FailureKind::SourceMissing;
        QTest::newRow("every source missing, as the client runs it")
            << "source-missing-files-from" << FailureKind::SourceMissing;
        // Exit 3: the backup was made; its "permission denied" lines are not a refused repository.
        QTest::newRow("unreadable files") << "unreadable-backup" << FailureKind::FilesUnreadable;
        QTest::newRow("unreadable files, json") << "unreadable-backup-json" << FailureKind::FilesUnreadable;
        QTest::newRow("this computer's disk full")
            << "local-disk-full-backup-json" << FailureKind::LocalDiskFull;
        QTest::newRow("unknown snapshot") << "ls-unknown-json" << FailureKind::EngineFailed;
        QTest::newRow("S3: unknown key, retried") << "s3-wrong-key" << FailureKind::StorageRefused;
    }
    void failures()
    {
        QFETCH(QString, fixture);
        QFETCH(FailureKind, kind);
        const Capture captured = capture(fixture);
        QCOMPARE(failure_kind_name(classify_engine_failure(captured.exit_code, captured.errors)),
                 failure_kind_name(kind));
    }

    // The first retry of an outage, line by line: which lines end a run, and as what.
    void outage_lines_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<FailureKind>("kind");
        QTest::newRow("connection refused") << "refused-snapshots" << FailureKind::NetworkUnreachable;
        QTest::newRow("no such host") << "dns-snapshots" << FailureKind::NetworkUnreachable;
        QTest::newRow("507") << "storage-507-backup-json" << FailureKind::StorageFull;
        QTest::newRow("413") << "storage-413-backup-json" << FailureKind::StorageFull;
        QTest::newRow("500 on the config") << "storage-500-config-snapshots" << FailureKind::ServiceDown;
        QTest::newRow("500 on the lock") << "storage-500-lock-backup-json" << FailureKind::ServiceDown;
        // What no retry mends ends a run at once (captured from the S3 storage of devcloud).
        QTest::newRow("S3: no bucket") << "s3-bucket-gone" << FailureKind::RepositoryNotFound;
        QTest::newRow("S3: unknown key") << "s3-wrong-key" << FailureKind::StorageRefused;
        // Failures the engine does not retry are no outage: the run ends by itself.
        QTest::newRow("403") << "storage-403-config-snapshots" << FailureKind::None;
        QTest::newRow("locked") << "locked-backup" << FailureKind::None;
        QTest::newRow("unreadable files") << "unreadable-backup-json" << FailureKind::None;
    }
    void outage_lines()
    {
        QFETCH(QString, fixture);
        QFETCH(FailureKind, kind);
        FailureKind first = FailureKind::None;
        for (const QByteArray& line : capture(fixture).errors.split('\n')) {
            first = outage_of_line(line);
            if (first != FailureKind::None)
                break;
        }
        QCOMPARE(failure_kind_name(first), failure_kind_name(kind));
    }

    // A run nobody may wait on ends at the first retry; a backup rides out an outage shorter than its
    // patience, and a full storage ends any run at once.
    void outage_watch()
    {
        const QByteArray refused = capture("refused-snapshots").errors.split('\n').first();
        const QByteArray full = capture("storage-507-backup-json").errors.split('\n').first();
        const QByteArray other = "Save(<data/x>) failed: unexpected HTTP response (403): 403 Forbidden";

        QCOMPARE(retry_delay_ms(refused), std::optional<qint64>(963));
        QCOMPARE(retry_delay_ms("Save(<data/x>) returned error, retrying after 1m29.289792588s: EOF"),
                 std::optional<qint64>(89289));
        QCOMPARE(retry_delay_ms("Stat(<config/>) returned error, retrying after 2h0m3s: x"),
                 std::optional<qint64>(7203000));
        QCOMPARE(retry_delay_ms(other), std::nullopt);
        QCOMPARE(retry_delay_ms("retrying after 99999999999999999999999h: x"), std::optional<qint64>(24 * 3600 * 1000));

        OutageWatch impatient;
        impatient.note(other, 0);
        QVERIFY(!impatient.due(0));
        impatient.note(refused, 10);
        QVERIFY(impatient.due(10));
        QCOMPARE(impatient.kind(), FailureKind::NetworkUnreachable);

        const qint64 patience = 180 * 1000;
        OutageWatch backup(patience);
        backup.note(refused, 1000);
        QVERIFY(!backup.due(1000));
        QVERIFY(backup.retrying(1000));
        QVERIFY(backup.retrying(6000));  // until the retry it named, and a little after
        QVERIFY(!backup.retrying(8000)); // then the storage answered
        backup.note(refused, 100 * 1000);
        QVERIFY(!backup.due(150 * 1000));
        QVERIFY(backup.due(181 * 1000)); // retries went on for the whole patience
        // Quiet for longer than the patience: that outage is over, and the next one starts afresh.
        QVERIFY(!backup.due(400 * 1000));
        QVERIFY(!backup.retrying(400 * 1000));
        backup.note(refused, 500 * 1000);
        QVERIFY(!backup.due(600 * 1000));

        OutageWatch filling(patience);
        filling.note(full, 5);
        QVERIFY(filling.due(5));
        QCOMPARE(filling.kind(), FailureKind::StorageFull);
    }

    // The check names the damaged pack; after the salvage and the new index it names the trees whose
    // data is gone, and after a forced backup with the files still on the disk it passes.
    void repair_sequence()
    {
        const Capture damaged = capture("repair-check");
        const CheckReport before = parse_check_output(damaged.exit_code, damaged.output, damaged.errors);
        QCOMPARE(before.outcome, CheckReport::Damaged);
        QCOMPARE(before.damaged_packs,
                 QStringList{"519ff870e9fd09ce40177e46bba08c6bf81551927c1da3f3dd9a9c8a797ba537"});

        const Capture salvaged = capture("repair-packs");
        QCOMPARE(salvaged.exit_code, 0);
        QCOMPARE(lost_blobs(salvaged.output + '\n' + salvaged.errors),
                 QStringList{"02fa81cc42d2bbcc34bc1a919d47ea4ee000c69b7898c833e7353beadb8697e7"});

        const Capture gap = capture("repair-check-before-backup");
        QCOMPARE(parse_check_output(gap.exit_code, gap.output, gap.errors).outcome, CheckReport::Incomplete);
        const Capture healed = capture("repair-check-after");
        QCOMPARE(parse_check_output(healed.exit_code, healed.output, healed.errors).outcome,
                 CheckReport::NoErrors);
        const Capture still = capture("repair-nosrc-check-after");
        QVERIFY(parse_check_output(still.exit_code, still.output, still.errors).outcome !=
                CheckReport::NoErrors);
    }
};

QTEST_GUILESS_MAIN(TestEngineOutputs)
#include "test_engine_outputs.moc"
