/*
 * Runs the engine's own program as a child process against devcloud, one command at a time, and
 * judges it by its exit code, its JSON output and the bytes it restores. Each call goes through
 * run_engine, which turns a Computer and an operation into the process environment. The test
 * functions build on one another in the order they are declared: the first makes the repository
 * and two snapshots, the second tags and restores the older one, and the third runs the
 * housekeeping commands over both. The last one signs in as a second user, so the stored token is
 * no longer the first user's from there on.
 */
#include "support/devcloudprocess.h"
#include "support/testenv.h"

#include "account/api.h"
#include "engine/apirestic.h"
#include "foundation/config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {
struct EngineRun
{
    // Stays -1 when the process does not start, overruns its time or crashes, so a comparison with
    // 0 fails in those cases too.
    int exit_code = -1;
    QByteArray output;
    QByteArray errors;
};

// The shipped engine with exactly the environment the client gives it.
EngineRun run_engine(const Computer& computer, EngineOperation operation, const QStringList& arguments)
{
    // Starts empty instead of from the test's own environment, so a variable that the engine needs
    // and restic_environment() leaves out shows as a failure here.
    QProcessEnvironment env;
    const QMap<QString, QString> map =
        restic_environment(computer, operation, EngineSettings(), engine_context());
    for (auto it = map.begin(); it != map.end(); ++it)
        env.insert(it.key(), it.value());
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(RESTIC_PATH(), arguments);
    EngineRun run;
    // Ten seconds to start and five minutes to finish. On this early return both outputs are still
    // empty, so ENGINE_OK then fails without any text from the engine.
    if (!process.waitForStarted(10000) || !process.waitForFinished(300000))
        return run;
    // exitCode() means something only after a normal exit; a crash is mapped to -1.
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    return run;
}

// Runs the engine once and fails the test with its error output when it did not succeed.
#define ENGINE_OK(call)                                                                                      \
    do {                                                                                                     \
        const EngineRun engine_run_ = (call);                                                                \
        QVERIFY2(engine_run_.exit_code == 0, engine_run_.errors.constData());                                \
    } while (false)
} // namespace

class TestResticDevcloud : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    // Filled in by initTestCase; the later tests take the repository and its password from here.
    Computer m_computer;
    QTemporaryDir m_source;

    // The exit code is dropped: output that is not a JSON array gives an empty array, which the
    // callers notice by its size.
    QJsonArray snapshots()
    {
        const EngineRun run = run_engine(m_computer, EngineOperation::Snapshots, {"snapshots", "--json"});
        return QJsonDocument::fromJson(run.output).array();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(setup_data_directory());
        QVERIFY(init_config());
        only_the_backup_runs();
        QVERIFY(m_cloud.start());
        const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        QVERIFY(reply);
        config().set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        const ComputerCreation created =
            create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "engine-box", "Linux");
        QVERIFY2(created.computer, qPrintable(created.message));
        m_computer = *created.computer;

        // Each file has a part to play: the report changes between the two backups, the accented
        // name must survive the listing, the photo must stay out of a filtered restore, and the
        // .tmp file must be excluded.
        write_bytes(m_source.filePath("docs/report.txt"), "quarterly numbers\n");
        write_bytes(m_source.filePath("docs/ünïcode näme.txt"), "ü");
        write_bytes(m_source.filePath("photos/a.jpg"), QByteArray(300000, 'x'));
        write_bytes(m_source.filePath("photos/skip.tmp"), "temporary");
        write_bytes(INCLUSIONS_PATH(), m_source.path().toUtf8() + "\n");
        // Upper case on purpose: it matches skip.tmp only because the backup passes the file with
        // --iexclude-file, which ignores case.
        write_bytes(EXCLUSIONS_PATH(), "*.TMP\n");
    }

    void init_backup_and_list()
    {
        ENGINE_OK(run_engine(m_computer, EngineOperation::Init, {"init"}));
        const QStringList backup = {"backup",          "--json",          "--files-from",   INCLUSIONS_PATH(),
                                    "--iexclude-file", EXCLUSIONS_PATH(), "--limit-upload", "0"};
        const EngineRun first = run_engine(m_computer, EngineOperation::Backup, backup);
        QVERIFY2(first.exit_code == 0, first.errors.constData());
        QVERIFY(first.output.contains("\"message_type\":\"summary\""));
        // The two snapshots now differ in this file, so a restore shows by the text which of them
        // it came from.
        write_bytes(m_source.filePath("docs/report.txt"), "revised numbers\n");
        ENGINE_OK(run_engine(m_computer, EngineOperation::Backup, backup));

        const QJsonArray list = snapshots();
        QCOMPARE(list.size(), 2);
        for (const QJsonValue& snapshot : list) {
            // The full id is a SHA-256 in hex, 64 digits, and not the short form.
            QCOMPARE(snapshot.toObject().value("id").toString().size(), 64);
            QCOMPARE(snapshot.toObject().value("paths").toArray().first().toString(), m_source.path());
        }
    }

    void tag_list_files_and_restore()
    {
        // Counts on the older snapshot being listed first, here and again after the tagging; the
        // restored text below confirms it.
        const QJsonArray list = snapshots();
        QVERIFY(!list.isEmpty());
        ENGINE_OK(run_engine(m_computer, EngineOperation::Tag,
                             {"tag", "--add", "initial", list.first().toObject().value("id").toString()}));
        // Tagging rewrites the snapshot under a new id.
        const QJsonObject tagged = snapshots().first().toObject();
        QCOMPARE(tagged.value("tags").toArray(), QJsonArray{"initial"});
        // Read from the new listing, because the id that was tagged no longer names a snapshot.
        const QString first = tagged.value("id").toString();

        const EngineRun ls = run_engine(m_computer, EngineOperation::Ls, {"ls", first, "--json"});
        QCOMPARE(ls.exit_code, 0);
        QStringList paths;
        const QList<QByteArray> lines = ls.output.split('\n');
        for (qsizetype i = 1; i + 1 < lines.size(); ++i)
            paths.append(QJsonDocument::fromJson(lines.at(i)).object().value("path").toString());
        QVERIFY2(paths.contains(m_source.path() + "/docs/ünïcode näme.txt"), qPrintable(paths.join(", ")));
        QVERIFY(!paths.contains(m_source.path() + "/photos/skip.tmp"));

        QTemporaryDir target;
        const QString wanted = m_source.path() + "/docs/report.txt";
        const EngineRun restore = run_engine(
            m_computer, EngineOperation::Restore,
            {"restore", "--target", target.path(), "--verbose", "--json", "--include", wanted, first});
        QVERIFY2(restore.exit_code == 0, restore.errors.constData());
        // The engine recreates the whole source path below the target. The text is the one from
        // before the revision, so it came from the first snapshot.
        QCOMPARE(read_bytes(target.path() + wanted), QByteArray("quarterly numbers\n"));
        QVERIFY(!QFileInfo::exists(target.path() + m_source.path() + "/photos/a.jpg"));
    }

    void housekeeping()
    {
        // Both snapshots are among the last ten, so this policy removes neither and the count
        // stays at two.
        ENGINE_OK(run_engine(m_computer, EngineOperation::Forget,
                             {"forget", "--keep-tag", "initial", "--keep-tag", "paths_change", "--keep-last",
                              "10", "--keep-within-hourly", "7d", "--keep-within-daily", "50y"}));
        QCOMPARE(snapshots().size(), 2);
        // Comes before the prune, which needs the repository to itself and would be held up by a
        // leftover lock.
        ENGINE_OK(run_engine(m_computer, EngineOperation::Unlock, {"unlock", "--remove-all"}));
        ENGINE_OK(run_engine(m_computer, EngineOperation::Prune, {"prune", "--no-cache"}));
        ENGINE_OK(
            run_engine(m_computer, EngineOperation::CacheCleanup, {"cache", "--max-age", "30", "--cleanup"}));
        // The cache was used moments ago, far within the 30 days, so the cleanup must leave it in
        // place.
        QVERIFY(!QDir(CACHE_PATH()).isEmpty());
    }

    void another_computers_credentials_are_refused()
    {
        const std::optional<QJsonObject> reply = login(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD);
        QVERIFY(reply);
        config().set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        const ComputerCreation created =
            create_new_computer(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD, "bobs-box", "Linux");
        QVERIFY(created.computer);
        Computer intruder = *created.computer;
        // Shows that the second user's own login works, so the refusal below cannot come from a
        // bad account.
        ENGINE_OK(run_engine(intruder, EngineOperation::Init, {"init"}));

        intruder.uuid = m_computer.uuid; // bob's storage login, alice's repository
        // With the right repository password in hand, only the storage login is left to stand in
        // the way.
        intruder.restic_password = m_computer.restic_password;
        const EngineRun refused = run_engine(intruder, EngineOperation::Snapshots, {"snapshots", "--json"});
        QVERIFY(refused.exit_code != 0);
        QVERIFY(QJsonDocument::fromJson(refused.output).array().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestResticDevcloud)
#include "test_restic_devcloud.moc"
