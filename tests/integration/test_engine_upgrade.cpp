#include "support/devcloudprocess.h"
#include "support/enginechild.h"
#include "support/restoreworker.h"
#include "support/testenv.h"

#include "account/api.h"
#include "backup/verification.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "restore/restorethread.h"
#include "snapshots/snapshotloading.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

// A computer backed up by a client that shipped the older engine (Debian 12's restic 0.14) is opened,
// listed, restored and backed up again through this client and its engine, and its repository still
// passes the engine's full check.
namespace {
const QString OLD_ENGINE = QStringLiteral("/usr/bin/restic");

// One run of the old engine against the computer's repository, with the environment this client gives
// its own engine.
FinishedProcess run_old_engine(const Computer& computer, EngineOperation operation,
                               const QStringList& arguments)
{
    EngineCommand command =
        engine_command(computer, operation, arguments, engine_settings_from_config(), engine_context());
    command.program = OLD_ENGINE;
    return run_engine_wait(command, CaptureOutput | CaptureErrors);
}
} // namespace

class TestEngineUpgrade : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    Computer m_computer;
    QTemporaryDir m_source;

private slots:
    void initTestCase()
    {
        QProcess version;
        version.start(OLD_ENGINE, {QStringLiteral("version")});
        if (!version.waitForFinished(10000) || !version.readAllStandardOutput().startsWith("restic 0.14."))
            QSKIP("Debian 12's restic 0.14 is not installed (scripts/install-deps installs it)");
        QVERIFY(prepare_client(m_cloud));
        const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        QVERIFY(reply);
        config().set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        m_computer =
            *create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "old-engine-box", "Linux").computer;
    }

    void an_old_engines_repository_serves_the_new_one()
    {
        // The old client: the repository, a first backup and its tag.
        QVERIFY(write_bytes(m_source.filePath("docs/report.txt"), "the report of the old days\n"));
        QVERIFY(write_bytes(m_source.filePath("photos/cat.jpg"), QByteArray(300 * 1024, 'c')));
        FinishedProcess old = run_old_engine(m_computer, EngineOperation::Init, init_arguments());
        QVERIFY2(old.succeeded(), old.errors.constData());
        QVERIFY(write_bytes(INCLUSIONS_PATH(), m_source.path().toUtf8() + "\n"));
        QVERIFY(write_bytes(EXCLUSIONS_PATH(), "\n"));
        old = run_old_engine(m_computer, EngineOperation::Backup,
                             backup_arguments(engine_settings_from_config(), current_os(), INCLUSIONS_PATH(),
                                              EXCLUSIONS_PATH()));
        QVERIFY2(old.succeeded(), old.errors.constData());

        // This client: the snapshot list and the listing.
        const FinishedProcess listed = list_snapshots(m_computer);
        QVERIFY2(listed.succeeded(), listed.errors.constData());
        const QJsonArray snapshots = QJsonDocument::fromJson(listed.output).array();
        QCOMPARE(snapshots.size(), 1);
        const QString made_by_old = snapshots.first().toObject().value("id").toString();
        const SnapshotListing listing = list_snapshot(m_computer, made_by_old, [] { return false; });
        QVERIFY2(listing.index, qPrintable(listing.error));
        QVERIFY(listing.index->find(snapshot_path(m_source.filePath("docs/report.txt")).toStdString()) >= 0);

        // A restore through the worker, byte for byte.
        QTemporaryDir target;
        RestoreThread worker(DEVCLOUD_PASSWORD, QString::number(m_computer.id), made_by_old, target.path(),
                             {snapshot_path(m_source.path())});
        QCOMPARE(run_restore_worker(worker), QStringLiteral("restored"));
        QCOMPARE(read_bytes(target.path() + snapshot_path(m_source.filePath("docs/report.txt"))),
                 QByteArray("the report of the old days\n"));
        QCOMPARE(read_bytes(target.path() + snapshot_path(m_source.filePath("photos/cat.jpg"))),
                 QByteArray(300 * 1024, 'c'));

        // A backup by this client's engine beside the old one's, and the whole repository checked.
        QVERIFY(write_bytes(m_source.filePath("docs/new.txt"), "written after the upgrade\n"));
        QString error;
        std::unique_ptr<EngineChild> backup =
            run_backup(m_computer, LOGS_PATH() + "/backup-test.txt", &error);
        QVERIFY2(backup, qPrintable(error));
        QCOMPARE(run_to_end(*backup), 0);
        QCOMPARE(QJsonDocument::fromJson(list_snapshots(m_computer).output).array().size(), 2);
        const FinishedProcess checked = run_check(m_computer, 1, 1);
        QCOMPARE(parse_check_output(checked.exit_code, checked.output, checked.errors).outcome,
                 CheckReport::NoErrors);

        // And the old engine still reads what the new one wrote.
        old = run_old_engine(m_computer, EngineOperation::Snapshots,
                             snapshots_arguments(engine_settings_from_config()).mid(0, 2));
        QVERIFY2(old.succeeded(), old.errors.constData());
        QCOMPARE(QJsonDocument::fromJson(old.output).array().size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestEngineUpgrade)
#include "test_engine_upgrade.moc"
