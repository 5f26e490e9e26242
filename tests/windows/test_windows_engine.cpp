/*
 * Takes one file through backup, listing and restore with the real engine, and checks that its
 * neighbour stays behind. initTestCase signs in and creates the repository once, and the computer
 * it stores is passed to the later operations. Each step feeds the next: the listing supplies the
 * snapshot id for the restore plan, and the plan supplies both the include list and the command.
 */
#include "support/devcloudprocess.h"
#include "support/enginechild.h"
#include "support/testenv.h"

#include "engine/operations.h"
#include "foundation/paths.h"
#include "restore/restoreplan.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

// The client's engine layer on Windows: restic.exe backs up a folder, lists the snapshots and
// restores one file against the Linux stand-in, with paths as Windows names them (a drive, back
// slashes), here under Wine.
class TestWindowsEngine : public QObject
{
    Q_OBJECT
private:
    // Members are built in this order and destroyed in reverse, so the test's own profile folder
    // exists before m_cloud and outlasts it.
    TestHome m_home;
    DevCloud m_cloud;
    QTemporaryDir m_source;
    Computer m_computer;

private slots:
    // QtTest runs this before the other slots and skips them if it fails.
    void initTestCase()
    {
        QVERIFY(prepare_client(m_cloud));
        const std::optional<Computer> computer = sign_in_with_computer(QStringLiteral("windows-box"));
        QVERIFY(computer);
        m_computer = *computer;
        const FinishedProcess init = init_repo(m_computer);
        QVERIFY2(init.exit_code == 0, qPrintable(init.describe()));
    }

    void a_file_with_a_space_and_an_umlaut_is_backed_up_listed_and_restored()
    {
        const QString name = QStringLiteral("docs/file ü 100%.txt");
        write_bytes(m_source.filePath(name), "the one file\n");
        write_bytes(m_source.filePath("docs/other.txt"), "not wanted\n");
        // The call to run_backup names no folder, so this list has to be written first.
        write_bytes(INCLUSIONS_PATH(), QDir::toNativeSeparators(m_source.path()).toUtf8() + "\n");
        write_bytes(EXCLUSIONS_PATH(), "\n");

        QString error;
        std::unique_ptr<EngineChild> backup =
            run_backup(m_computer, LOGS_PATH() + "/backup-test.txt", &error);
        QVERIFY2(backup, qPrintable(error));
        QCOMPARE(run_to_end(*backup), 0);

        const FinishedProcess listed = list_snapshots(m_computer);
        QCOMPARE(listed.exit_code, 0);
        const QJsonArray snapshots = QJsonDocument::fromJson(listed.output).array();
        // One backup into a new repository gives one snapshot; the check also guards first()
        // against an empty array.
        QCOMPARE(snapshots.size(), 1);
        const QJsonObject snapshot = snapshots.first().toObject();
        // The snapshot names the folder with its drive, as Windows writes it.
        QCOMPARE(QDir::fromNativeSeparators(snapshot.value("paths").toArray().first().toString()),
                 m_source.path());

        QTemporaryDir target;
        // Serves both as the filter and, appended to the target, as the place to look for the
        // restored file.
        const QString wanted = snapshot_path(m_source.filePath(name));
        const RestorePlan plan = plan_restore(m_computer, snapshot.value("id").toString(), target.path(),
                                              restore_filter_paths({wanted}));
        // A folder apart from the target, so the include list does not mix with restored files.
        QTemporaryDir lists;
        const QString include_file = lists.filePath("paths.txt");
        QVERIFY(write_bytes(include_file, plan.include_file_text()));
        std::unique_ptr<EngineChild> restore =
            run_restore(plan.command(include_file), LOGS_PATH() + "/restore-test.txt", &error);
        QVERIFY2(restore, qPrintable(error));
        QCOMPARE(run_to_end(*restore), 0);
        QCOMPARE(read_bytes(target.path() + wanted), QByteArray("the one file\n"));
        // This file sits in the same backed-up folder, so its absence shows that the filter took
        // effect.
        QVERIFY(!QFileInfo::exists(target.path() + snapshot_path(m_source.filePath("docs/other.txt"))));
        QCOMPARE(missing_after_restore(target.path(), {wanted}), QStringList());
    }
};

int main(int argc, char** argv)
{
    // Created before the test object, whose members are constructed with it.
    QCoreApplication app(argc, argv);
    TestWindowsEngine test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_windows_engine.moc"
