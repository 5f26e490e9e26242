/*
 * Drives BackupThread through its cycles with a scripted engine, so the commands it gives, their
 * order, arguments and environment can be compared exactly. Before a test, init() resets the
 * engine, the cloud, the configuration and the status texts. The test then prepares answers or
 * faults, starts a worker, waits for a signal, a status or a log line, and joins the thread with
 * finish() before most of its checks. The worker's signals are queued to the test thread, where
 * they raise three counters while a wait turns the event loop.
 */
#include "support/devcloudprocess.h"
#include "support/fakeengine.h"
#include "support/testenv.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/backupthread.h"
#include "backup/health.h"
#include "backup/notices.h"
#include "foundation/config.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "foundation/translator.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

// The backup worker against devcloud, with a stand-in engine that records what it is asked and
// answers what each test prepares.
class TestBackupWorker : public QObject
{
    Q_OBJECT
private:
    // Declared first, so the home exists before the cloud and the engine are constructed and
    // outlives both.
    TestHome m_home;

    // A selected folder of this test, made when first asked for.
    QString selected(const QString& name) const
    {
        // mkpath also succeeds on a folder that exists, so init() and the checks may ask for the
        // same name again and again.
        const QString path = m_home.path() + "/data/" + name;
        QDir().mkpath(path);
        return path;
    }
    DevCloud m_cloud;
    FakeEngine m_engine;
    // Registered once for the suite. A test that switches to another computer needs no clean-up,
    // because init() writes this one's id back.
    Computer m_computer;
    // The three counters are changed by queued slots in the test thread only, so plain integers
    // are enough; init() sets them to 0.
    int m_complete = 0;
    int m_api_error = 0;
    int m_space_limit = 0;

    // Gives the path of a file in which the engine recorded something, such as env.0 for the
    // environment of its first call.
    QString fake(const QString& name) const { return m_engine.file(name); }
    // Sets a fixed output and exit code for one engine command. A later answer replaces an earlier
    // one, which is how a test lifts a fault.
    void answer(const QString& command, const QByteArray& output, int exit_code = 0)
    {
        m_engine.answer(command, output, exit_code);
    }
    // For behaviour that a fixed answer cannot give: a shell body can pause, write to stderr or
    // print several lines before it exits.
    void script(const QString& command, const QByteArray& body) { m_engine.script(command, body); }
    // Whole command lines, in the order they were run, such as "tag --add initial s1".
    QStringList calls() const { return m_engine.calls(); }
    // Only the command names of those calls, such as "tag", for checks of order and number.
    QStringList commands() const { return m_engine.commands(); }
    // True if any line of the general log contains the text; callers include the level, as in "
    // ERROR ", to be exact.
    bool log_has(const QString& text) const
    {
        const QStringList lines = general_log_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& line) { return line.contains(text); });
    }

    // Starts a worker whose signals are counted. With force_run it runs a cycle whatever the
    // schedule says; without it the schedule and a pause decide.
    std::unique_ptr<BackupThread> start_worker(bool force_run = true)
    {
        auto worker = std::make_unique<BackupThread>(force_run);
        // Ten minutes between cycles are longer than the waits here, so a worker does not start a
        // second cycle that would spoil the exact counts.
        worker->set_sleep_ms(10 * 60 * 1000);
        worker->set_repository_retry({3, 10});
        // Connected before start(), so no signal can be missed, and queued, so the counter is
        // changed in the test thread and not in the worker's.
        connect(
            worker.get(), &BackupThread::backup_complete, this, [this] { ++m_complete; },
            Qt::QueuedConnection);
        connect(
            worker.get(), &BackupThread::api_error, this, [this] { ++m_api_error; }, Qt::QueuedConnection);
        connect(
            worker.get(), &BackupThread::space_limit, this, [this] { ++m_space_limit; },
            Qt::QueuedConnection);
        worker->start();
        return worker;
    }
    // Asks the worker to end and waits for its thread. After that no cycle is still writing what
    // the checks read, and the object can be deleted.
    static void finish(BackupThread& worker)
    {
        worker.request_end();
        // Far shorter than the ten-minute pause, so the wait succeeds only because the request
        // interrupts that pause.
        QVERIFY(worker.wait(20000));
    }

private slots:
    void initTestCase()
    {
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        m_engine.use();

        QVERIFY(prepare_client(m_cloud));
        const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        QVERIFY(reply);
        // The requests for the computer's record need this token.
        config().set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        // Registers directly at the service instead of going through the first-run set-up; the
        // tests need just a record and its id.
        const ComputerCreation created =
            create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "worker-box", "Linux");
        QVERIFY(created.computer);
        m_computer = *created.computer;
        // A cycle runs with nobody to ask, so the password it hands to the engine has to be in the
        // keyring.
        QVERIFY(save_password_in_keyring(DEVCLOUD_PASSWORD));
    }

    // Qt Test calls this before each test function and before each row of a data-driven one, so no
    // row sees the faults or answers of another.
    void init()
    {
        m_engine.reset();
        m_cloud.reset();
        // Zero seconds end a maintenance that an earlier test asked for, which would otherwise
        // keep the next cycle from running.
        m_cloud.hook("/_test/maintenance", {{"id", m_computer.id}, {"seconds", 0}});
        m_complete = m_api_error = m_space_limit = 0;
        config().update([this](IniDocument& d) {
            d.set("meta", "username", DEVCLOUD_USER);
            d.set("meta", "computer_id", QString::number(m_computer.id));
            // With Manual, only a worker started with force_run makes a backup.
            d.set("general", "backup_schedule", "Manual");
            // Folders that are there: a missing one is said apart from a complete backup.
            d.set("inclusions", "paths", selected("a") + "," + selected("b"));
            d.set("exclusions", "paths", "*.tmp");
            // Today's date means that no maintenance is due. Tests that want the request set a
            // date in the past.
            d.set("maintenance", "date", QDate::currentDate().toString(Qt::ISODate));
            // Clears the recorded health, so a value found later was written by the test's own
            // cycle.
            for (const char* key : {"last_success", "last_failure", "failure_kind", "first_backup"})
                d.set("health", key, "");
        });
        // Texts that no cycle here would produce, so a check can tell whether they were left alone
        // or written anew.
        save_selected_files("12 files / 1.00 KB");
        save_last_backed_up("You are backed up as of earlier");
        save_current_status("Idle");
        // With no snapshots listed there is nothing to tag, so the tag command and the second
        // listing do not occur unless a test changes this answer.
        answer("snapshots", "[]");
    }

    // Follows one cycle from the engine's output to the log, the status texts and the service's
    // record, and fixes the exact sequence of commands.
    void a_full_cycle()
    {
        // Progress, a line that cannot be parsed, and the summary. The bad line must be logged and
        // passed over, and the summary after it must still count.
        script(
            "backup",
            "echo '{\"message_type\":\"status\",\"files_done\":1,\"bytes_done\":1024,"
            "\"current_files\":[\"/data/a/50%.txt\"]}'\n"
            "echo 'this line is not JSON'\n"
            "echo "
            "'{\"message_type\":\"summary\",\"total_files_processed\":3,\"total_bytes_processed\":3072}'\n");
        // One snapshot without a tag, so the cycle has to mark it as the first one. The answer is
        // fixed and stays the same after the tagging.
        answer("snapshots", "[{\"id\":\"s1\",\"paths\":[\"/data/a\",\"/data/b\"]}]");
        auto worker = start_worker();
        QTRY_COMPARE_WITH_TIMEOUT(m_complete, 1, 30000);
        finish(*worker);

        // The tag gives the snapshot a new id: the listing after it is the one that stands.
        QCOMPARE(commands(),
                 (QStringList{"backup", "unlock", "snapshots", "tag", "snapshots", "forget", "cache"}));
        const QString data = m_home.data();
        // The verbatim list makes the engine take each line as a plain path, so characters such as
        // "*" in a folder name are no pattern. The exclusions are matched without regard to case.
        QCOMPARE(calls().at(0), "backup --json --files-from-verbatim " + data +
                                    "/inclusions.txt --iexclude-file " + data +
                                    "/exclusions.txt --limit-upload 0");
        QCOMPARE(calls().at(3), QStringLiteral("tag --add initial s1"));
        // Snapshots with either tag are kept whatever their age. Of the others the last ten stay,
        // then hourly ones within seven days and daily ones within fifty years.
        QCOMPARE(calls().at(5),
                 QStringLiteral("forget --json --keep-tag initial --keep-tag paths_change --keep-last 10 "
                                "--keep-within-hourly 7d --keep-within-daily 50y"));
        QCOMPARE(calls().at(6), QStringLiteral("cache --max-age 30 --cleanup"));
        // The setting separates the folders with commas, while the list for the engine has one to
        // a line, the last one ended as well.
        QCOMPARE(read_bytes(INCLUSIONS_PATH()), (selected("a") + "\n" + selected("b") + "\n").toUtf8());
        // The user's exclusions, and what a restore keeps at a destination while it works.
        QCOMPARE(read_bytes(EXCLUSIONS_PATH()), QByteArray("*.tmp\n.stowvane-restore-*\n.stowvane-part-*\n"));

        // Exactly the engine's variables reach it (the shell adds its own PWD, SHLVL and _).
        QStringList names;
        // env.0 belongs to the first call, the backup. Only the part before "=" is kept, since the
        // values differ from run to run.
        for (const QString& line :
             QString::fromUtf8(read_bytes(fake("env.0"))).split('\n', Qt::SkipEmptyParts))
            names.append(line.section('=', 0, 0));
        names.removeAll("PWD");
        names.removeAll("SHLVL");
        names.removeAll("_");
        names.sort();
        // Compares the full sorted list, so a variable that slips in from the surrounding
        // environment fails the test just as a missing one does.
        QCOMPARE(names, (QStringList{"GOMAXPROCS", "RESTIC_CACHE_DIR", "RESTIC_PASSWORD", "RESTIC_REPOSITORY",
                                     "RESTIC_REST_PASSWORD", "RESTIC_REST_USERNAME"}));
        // env.1 belongs to the second call, unlock: GOMAXPROCS is given to the backup and not to
        // this command.
        QVERIFY(QString::fromUtf8(read_bytes(fake("env.1"))).indexOf("GOMAXPROCS") < 0);

        // 3072 / 1024 = 3.00, taken from the summary and not from the 1024 bytes of the progress
        // line.
        QCOMPARE(get_selected_files().value(), QStringLiteral("3 files / 3.00 KB"));
        QCOMPARE(get_current_status().value(), QStringLiteral("Idle"));
        QVERIFY(
            QRegularExpression("^You are backed up as of \\d\\d:\\d\\d [AP]M on [A-Z][a-z]{2} \\d\\d \\d{4}$")
                .match(get_last_backed_up().value())
                .hasMatch());
        const QJsonObject record = get_computer(m_computer.id).computer->json;
        QCOMPARE(record.value("last_backed_up_num_files").toInt(), 3);
        QCOMPARE(record.value("last_backed_up_size").toInt(), 3072);
        // Has to be changed together with the client's version.
        QCOMPARE(record.value("client_version").toString(), QStringLiteral("1.5.1"));
        QVERIFY(log_has(" ERROR Unable to decode json line."));
        QVERIFY(log_has("Backup process finished (backup_terminated=False, backup_finished=True)."));
        QVERIFY(log_has(" INFO Updated online computer record."));
        QCOMPARE(worker->failures_in_a_row(), 0);
    }

    // A summary of zero files ends the cycle normally but is no backup, so the earlier text must
    // stay.
    void zero_files_record_nothing_but_maintenance_is_asked_for()
    {
        script("backup",
               "echo "
               "'{\"message_type\":\"summary\",\"total_files_processed\":0,\"total_bytes_processed\":0}'\n");
        // A date in the past makes the maintenance due, so the cycle asks the service for it and
        // moves the date to today.
        config().set("maintenance", "date", "2025-01-01");
        auto worker = start_worker();
        QTRY_COMPARE_WITH_TIMEOUT(m_complete, 1, 30000);
        // The request may still be on its way when the completion arrives, so the status is waited
        // for and not read at once.
        QTRY_VERIFY_WITH_TIMEOUT(get_current_status() == "Your backup is under maintenance - try again later",
                                 15000);
        finish(*worker);
        QCOMPARE(get_last_backed_up().value(), QStringLiteral("You are backed up as of earlier"));
        QCOMPARE(config().value("maintenance", "date"), QDate::currentDate().toString(Qt::ISODate));
    }

    // The service refuses the maintenance. The status must not claim one, yet the date moves on,
    // so the request is not due again at once.
    void a_failed_maintenance_request_leaves_idle_and_the_new_date()
    {
        script("backup",
               "echo "
               "'{\"message_type\":\"summary\",\"total_files_processed\":2,\"total_bytes_processed\":9}'\n");
        config().set("maintenance", "date", "2025-01-01");
        m_cloud.fault("^/api/v1/backups/maintenance/", 500, "{}");
        auto worker = start_worker();
        // Waits for the log entry of the refused request, because the completion signal alone
        // would not show that the request was made.
        QTRY_VERIFY_WITH_TIMEOUT(log_has(" ERROR The request /backups/maintenance/"), 30000);
        finish(*worker);
        QCOMPARE(get_current_status().value(), QStringLiteral("Idle"));
        QCOMPARE(config().value("maintenance", "date"), QDate::currentDate().toString(Qt::ISODate));
    }

    // The two rows differ in whether the engine has printed its summary before it is stopped,
    // which decides whether maintenance is asked for afterwards.
    void stop_during_the_run_data()
    {
        QTest::addColumn<QByteArray>("engine");
        QTest::addColumn<bool>("maintenance_asked");
        // exec puts sleep in the shell's place, so ending the child ends the sleep too. Otherwise
        // the sleep could live on and hold the output pipe open.
        QTest::newRow("while counting")
            << QByteArray("echo '{\"files_done\":5,\"bytes_done\":50}'\nexec /bin/sleep 60\n") << false;
        QTest::newRow("after the summary")
            << QByteArray(
                   "echo "
                   "'{\"message_type\":\"summary\",\"total_files_processed\":5,\"total_bytes_processed\":"
                   "50}'\nexec /bin/sleep 60\n")
            << true;
    }
    // A stopped run must leave the texts and the service's record as they were, while the clean-up
    // commands still run.
    void stop_during_the_run()
    {
        QFETCH(QByteArray, engine);
        QFETCH(bool, maintenance_asked);
        script("backup", engine);
        config().set("maintenance", "date", "2025-01-01");
        // Read from the service instead of assumed, because the tests share this computer and
        // earlier ones have changed its number.
        const int files_before =
            get_computer(m_computer.id).computer->json.value("last_backed_up_num_files").toInt();
        auto worker = start_worker();
        // Both conditions are needed: the worker may call itself running a moment before the
        // engine has recorded its call.
        QTRY_VERIFY_WITH_TIMEOUT(worker->backup_running() && commands().contains("backup"), 30000);
        QTest::qWait(300); // let the engine print its line
        QElapsedTimer stopped;
        stopped.start();
        worker->stop_backup();
        // Read directly after the call, without a wait, so the old text must be in place when
        // stop_backup returns.
        QCOMPARE(get_selected_files().value(), QStringLiteral("12 files / 1.00 KB"));
        QTRY_COMPARE_WITH_TIMEOUT(m_complete, 1, 30000);
        // The engine would sleep for 60 seconds, so less than 10 shows that it was ended and not
        // waited for.
        QVERIFY2(stopped.elapsed() < 10000, "the engine child did not end promptly");
        // The worker clears this state a little after it signals completion, hence the short wait.
        QTRY_VERIFY_WITH_TIMEOUT(!worker->backup_running(), 5000);
        finish(*worker);
        // After a stop the repository is still unlocked and tidied. The listing is empty, so no
        // tag command appears between snapshots and forget.
        QCOMPARE(commands(), (QStringList{"backup", "unlock", "snapshots", "forget", "cache"}));
        QCOMPARE(get_last_backed_up().value(), QStringLiteral("You are backed up as of earlier"));
        QCOMPARE(get_selected_files().value(), QStringLiteral("12 files / 1.00 KB"));
        QCOMPARE(get_computer(m_computer.id).computer->json.value("last_backed_up_num_files").toInt(),
                 files_before);
        QVERIFY(log_has("backup_terminated=True"));
        // A changed date is the trace of the request: expected after the summary, and not while
        // the engine was still counting.
        QCOMPARE(config().value("maintenance", "date") != "2025-01-01", maintenance_asked);
    }

    // A failure ends the cycle, not the worker: the status says so and when the next try is, no
    // completion is recorded, and the next try (after the back-off) succeeds once the fault is gone.
    void failures_end_the_cycle_and_it_is_tried_again_data()
    {
        // The first column picks the branch that sets up the fault, the second is the word that
        // must follow " ERROR " in the log.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("logged");
        QTest::newRow("snapshot list not JSON") << "snapshots"
                                                << "JSONDecodeError";
        QTest::newRow("engine missing") << "missing"
                                        << "EngineError";
        QTest::newRow("engine backup fails") << "backup"
                                             << "EngineError";
        QTest::newRow("space usage 502") << "space"
                                         << "SpaceUsageError";
        QTest::newRow("inclusion list unwritable") << "inclusions"
                                                   << "SelectionError";
    }
    void failures_end_the_cycle_and_it_is_tried_again()
    {
        QFETCH(QString, fault);
        QFETCH(QString, logged);
        const QString engine = m_engine.folder() + "/bin/stowvane.exe";
        const QString inclusions = m_home.data("inclusions.txt");
        const auto summary = QByteArray(
            "{\"message_type\":\"summary\",\"total_files_processed\":2,\"total_bytes_processed\":20}\n");
        // The service fault has a count of 1 and is spent on the first cycle. The renamed engine,
        // the replaced answers and the folder have to be undone further down.
        if (fault == "missing")
            QFile::rename(engine, m_engine.folder() + "/bin/gone.exe");
        else if (fault == "snapshots")
            answer("snapshots", "Fatal: unable to open", 1);
        else if (fault == "backup")
            answer("backup", "Fatal: invalid value for --limit-upload\n", 1);
        else if (fault == "space")
            m_cloud.fault("^/api/v1/user/space-usage$", 502, "{}", 1);
        else if (fault == "inclusions") {
            QFile::remove(inclusions);
            QDir().mkpath(inclusions); // a folder in its place: the list cannot be written
        }
        // In the other rows the engine itself would succeed, so the cycle can fail only through
        // the fault under test.
        if (fault != "backup")
            answer("backup", summary);

        // Built here and not by start_worker(), because the first retry has to come after 1.5
        // seconds and must be set before the thread starts.
        auto worker = std::make_unique<BackupThread>(true);
        worker->set_sleep_ms(10 * 60 * 1000);
        worker->set_first_retry_ms(1500);
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(worker->failures_in_a_row() == 1, 30000);
        QVERIFY(log_has(" ERROR " + logged));
        // The failure must end the cycle only; the thread stays alive, or nobody would try again.
        QVERIFY(!worker->isFinished());
        // The status follows the failure count, so it gets a short wait of its own.
        QTRY_VERIFY_WITH_TIMEOUT(
            get_current_status().value_or("").startsWith("The last backup failed. Next try at "), 5000);
        QCOMPARE(get_last_backed_up().value(), QStringLiteral("You are backed up as of earlier"));
        // The cycle lets go of its engine child as its last step, just after the count above.
        QTRY_VERIFY_WITH_TIMEOUT(!worker->backup_running(), 5000);
        // The list is written before the engine is called, so a failure there must keep the backup
        // command from being run at all.
        if (fault == "inclusions")
            QVERIFY(!commands().contains("backup"));

        // The fault goes; the worker tries again by itself.
        if (fault == "missing")
            QFile::rename(m_engine.folder() + "/bin/gone.exe", engine);
        else if (fault == "inclusions")
            QDir(inclusions).removeRecursively();
        // Both answers are replaced whatever the row was, which lifts the snapshots and the backup
        // fault.
        answer("snapshots", "[]");
        answer("backup", summary);
        QTRY_VERIFY_WITH_TIMEOUT(get_last_backed_up().value_or("").startsWith("You are backed up as of "),
                                 30000);
        // A successful cycle sets the count of failures back to 0.
        QTRY_COMPARE_WITH_TIMEOUT(worker->failures_in_a_row(), 0, 10000);
        QCOMPARE(get_current_status().value(), QStringLiteral("Idle"));
        finish(*worker);
    }

    // Exit code 3: a snapshot was made, but some files could not be read; never a plain success. The
    // files are counted (each once, though the engine reports a folder twice), listed and logged.
    void unreadable_files_are_counted_and_listed()
    {
        // Three reports name two files: the locked folder comes once from the scan and once from
        // the archiving, x.db once. They go to stderr, the summary to stdout.
        script(
            "backup",
            "echo "
            "'{\"message_type\":\"error\",\"error\":{},\"during\":\"scan\",\"item\":\"/data/a/locked\"}' "
            ">&2\n"
            "echo "
            "'{\"message_type\":\"error\",\"error\":{},\"during\":\"archival\",\"item\":\"/data/a/locked\"}' "
            ">&2\n"
            "echo "
            "'{\"message_type\":\"error\",\"error\":{\"Op\":\"open\",\"Path\":\"/data/b/x.db\",\"Err\":13},"
            "\"during\":\"archival\",\"item\":\"/data/b/x.db\"}' >&2\n"
            "echo 'Warning: at least one source file could not be read' >&2\n"
            "echo '{\"message_type\":\"summary\",\"total_files_processed\":2,\"total_bytes_processed\":20}'\n"
            "exit 3\n");
        // The snapshot already carries the initial tag, so the cycle neither tags it nor records a
        // first backup.
        answer("snapshots", "[{\"id\":\"s1\",\"paths\":[\"/data/a\",\"/data/b\"],\"tags\":[\"initial\"]}]");
        auto worker = start_worker();
        QTRY_COMPARE_WITH_TIMEOUT(m_complete, 1, 30000);
        finish(*worker);
        // The sentence starts with "Backed up" and not "You are backed up", which is kept for a
        // complete backup.
        QVERIFY2(get_last_backed_up().value().startsWith("Backed up as of "),
                 qPrintable(get_last_backed_up().value()));
        QVERIFY(get_last_backed_up().value().endsWith(", but 2 files could not be read (see the list)"));
        // Exit code 3 is no failure for the retry logic: the backup exists, so no back-off starts.
        QCOMPARE(worker->failures_in_a_row(), 0);
        // One path to a line in the order of the reports, with no line end after the last.
        QCOMPARE(read_bytes(UNREADABLE_FILES_PATH()), QByteArray("/data/a/locked\n/data/b/x.db"));
        QVERIFY(log_has("2 files could not be read: /data/a/locked, /data/b/x.db"));
        const HealthRecord record = read_health_record(config().document());
        // The run counts as a success with two unreadable files beside it, not as a failure with a
        // kind.
        QVERIFY(record.last_success);
        QCOMPARE(record.unreadable_files, 2);
        QCOMPARE(record.failure_kind, FailureKind::None);
        // Not this computer's first backup: its first snapshot was tagged long ago.
        QVERIFY(!record.first_backup);
    }

    // A failed engine run is recorded with its plain kind, read from what the engine wrote.
    void engine_failures_are_recorded_with_their_kind()
    {
        // Prints nothing to stdout, so the kind can come only from the text on stderr together
        // with the exit code.
        script("backup", "echo 'Fatal: wrong password or no key found' >&2\nexit 1\n");
        auto worker = start_worker();
        QTRY_VERIFY_WITH_TIMEOUT(worker->failures_in_a_row() == 1, 30000);
        finish(*worker);
        const HealthRecord record = read_health_record(config().document());
        QCOMPARE(record.failure_kind, FailureKind::WrongPassword);
        // init() cleared the last success, so it may be absent; if there is one, the failure must
        // be the later event.
        QVERIFY(record.last_failure && (!record.last_success || *record.last_failure > *record.last_success));
        QVERIFY(log_has("The engine backup ended with exit code 1 (WrongPassword)."));
        QVERIFY(get_current_status().value().startsWith("The last backup failed. Next try at "));
    }

    // The quota is recorded for the notifications; the first snapshot, once tagged, marks the first
    // backup.
    void the_quota_and_the_first_backup_are_recorded()
    {
        // 950 of 1000 are used. The 50 left are enough for the cycle to run, unlike the full quota
        // in quota_exhausted.
        m_cloud.hook("/_test/quota", {{"username", DEVCLOUD_USER}, {"available", 1000}, {"used", 950}});
        config().update([](IniDocument& d) { d.set("health", "first_backup", ""); });
        answer("backup",
               "{\"message_type\":\"summary\",\"total_files_processed\":2,\"total_bytes_processed\":20}\n");
        // An untagged snapshot makes the cycle tag it, and that is the moment at which the first
        // backup is recorded.
        answer("snapshots", "[{\"id\":\"s1\",\"paths\":[\"/data/a\",\"/data/b\"]}]");
        auto worker = start_worker();
        QTRY_COMPARE_WITH_TIMEOUT(m_complete, 1, 30000);
        finish(*worker);
        // Given back before the checks, because a failed check would leave the later tests with a
        // nearly full account.
        m_cloud.hook("/_test/quota", {{"username", DEVCLOUD_USER}, {"available", 5e9}, {"used", 0}});
        const HealthRecord record = read_health_record(config().document());
        // 950 / 1000 = 95 %: the available figure is the whole quota, not what remains of it.
        QCOMPARE(quota_percent(record), 95.0);
        QVERIFY(record.first_backup);
        QCOMPARE(record.unreadable_files, 0);
    }

    // While the engine works the control panel can show how far it is: nothing to trust while it
    // counts, the share done and the time left once it has counted.
    void progress_is_seen_while_the_engine_works()
    {
        // The first line has no remaining time and a total that still grows, from 1000 to 5000
        // bytes; the second brings the estimate. The long sleep at the end keeps the engine
        // running while the progress is read.
        script("backup",
               "echo '{\"message_type\":\"status\",\"percent_done\":0.1,\"total_files\":9,\"files_done\":1,"
               "\"total_bytes\":1000,\"bytes_done\":100}'\n"
               "/usr/bin/sleep 1.2\n"
               "echo '{\"message_type\":\"status\",\"seconds_remaining\":600,\"percent_done\":0.4,"
               "\"total_files\":10,\"files_done\":4,\"total_bytes\":5000,\"bytes_done\":2000}'\n"
               "/usr/bin/sleep 30\n");
        auto worker = start_worker();
        QTRY_VERIFY_WITH_TIMEOUT(worker->live_progress() && worker->live_progress()->counting_done, 20000);
        // Takes a copy, so the values checked below belong together even while the worker goes on.
        const LiveProgress live = *worker->live_progress();
        QCOMPARE(live.bytes_done, 2000);
        QCOMPARE(live.total_bytes, 5000);
        QCOMPARE(live.seconds_remaining, 600);
        // The moment to show is passed in, here 61 seconds after the start, so the test need not
        // wait that long.
        const ProgressView view = progress_view(live, live.started.addSecs(61));
        QVERIFY(view.determinate);
        // 2000 of 5000 bytes are 40 percent.
        QCOMPARE(view.percent, 40);
        worker->stop_backup();
        finish(*worker);
        // Once the run is over there is no progress to show, so a panel cannot go on displaying an
        // old share.
        QVERIFY(!worker->live_progress());
    }

    // A pause holds the scheduled cycles until it ends; "Backup Now" still runs.
    void a_pause_holds_the_schedule_but_not_backup_now()
    {
        // The schedule alone would allow a backup; only the pause, an hour from now, holds it
        // back.
        config().update([](IniDocument& d) {
            d.set("general", "backup_schedule", "Automatic");
            d.set("general", "paused_until", storable_time(QDateTime::currentDateTime().addSecs(3600)));
        });
        answer("backup",
               "{\"message_type\":\"summary\",\"total_files_processed\":2,\"total_bytes_processed\":20}\n");
        // Without force_run the worker obeys the schedule and the pause, as it would in daily use.
        auto scheduled = start_worker(false);
        QTRY_VERIFY_WITH_TIMEOUT(log_has("Skipped backup (paused)."), 10000);
        finish(*scheduled);
        QVERIFY(commands().isEmpty());

        // Same configuration, but forced: the pause does not apply to a backup that the user asked
        // for.
        auto now = start_worker(true);
        QTRY_COMPARE_WITH_TIMEOUT(m_complete, 1, 30000);
        finish(*now);
        QCOMPARE(commands().count("backup"), 1);

        // Ended: the schedule runs again.
        config().set("general", "paused_until", storable_time(QDateTime::currentDateTime().addSecs(-1)));
        auto resumed = start_worker(false);
        // The counter goes on from the forced run, so 2 means one more cycle.
        QTRY_COMPARE_WITH_TIMEOUT(m_complete, 2, 30000);
        finish(*resumed);
        // init() does not touch this key, so the test empties it itself.
        config().update([](IniDocument& d) { d.set("general", "paused_until", ""); });
    }

    // With nothing left of the quota the cycle ends before the engine is called, and space_limit
    // is signalled in place of a completion.
    void quota_exhausted()
    {
        m_cloud.hook("/_test/quota", {{"username", DEVCLOUD_USER}, {"available", 100}, {"used", 100}});
        auto worker = start_worker();
        QTRY_COMPARE_WITH_TIMEOUT(m_space_limit, 1, 30000);
        finish(*worker);
        m_cloud.hook("/_test/quota", {{"username", DEVCLOUD_USER}, {"available", 5e9}, {"used", 0}});
        QCOMPARE(m_complete, 0);
        // The text set at the start of the cycle is still there, since nothing after the quota
        // check replaces it.
        QCOMPARE(get_current_status().value(), QStringLiteral("Preparing for backup"));
        QVERIFY(commands().isEmpty());
        QVERIFY(log_has(" INFO Not enough of space left (quota)."));
    }

    // While the service reports maintenance for this computer, the cycle only shows that in the
    // status.
    void under_maintenance_nothing_runs()
    {
        m_cloud.hook("/_test/maintenance", {{"id", m_computer.id}, {"seconds", 60}});
        auto worker = start_worker();
        QTRY_VERIFY_WITH_TIMEOUT(get_current_status() == "Your backup is under maintenance - try again later",
                                 30000);
        // This line is logged once the checks before the backup are over, so an empty command list
        // after it reflects the worker's decision and not a test that looked too early.
        QTRY_VERIFY_WITH_TIMEOUT(log_has(" INFO After pre_backup"), 5000);
        finish(*worker);
        m_cloud.hook("/_test/maintenance", {{"id", m_computer.id}, {"seconds", 0}});
        QVERIFY(commands().isEmpty());
        QCOMPARE(m_complete, 0);
    }

    // The columns are the answer to the request for the record, its delay, the number of api_error
    // signals expected, the log entry and the start of the status.
    void service_failures_data()
    {
        QTest::addColumn<int>("http_status");
        QTest::addColumn<int>("delay_ms");
        QTest::addColumn<int>("api_errors");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("status");
        // Only a refused sign-in asks for it again; an outage is a failed cycle, tried again later.
        QTest::newRow("sign-in expired") << 401 << 0 << 1 << " ERROR Backup api error."
                                         << "Idle";
        QTest::newRow("record unavailable") << 502 << 0 << 0 << " ERROR Backup connection error."
                                            << "The last backup failed. Next try at ";
        QTest::newRow("record unusable") << 200 << 0 << 0 << " ERROR Backup connection error."
                                         << "The last backup failed. Next try at ";
        QTest::newRow("service unreachable") << 0 << 3000 << 0 << " ERROR Backup connection error."
                                             << "The last backup failed. Next try at ";
    }
    // All rows fail the same request, the one for this computer's record, and in none of them may
    // the engine be called.
    void service_failures()
    {
        QFETCH(int, http_status);
        QFETCH(int, delay_ms);
        QFETCH(int, api_errors);
        QFETCH(QString, logged);
        QFETCH(QString, status);
        // One second is shorter than the 3000 ms delay of the last row, so that request runs into
        // the time limit while the others are answered in time.
        qputenv("STOWVANE_HTTP_TIMEOUT_MS", "1000");
        // The body "{}" is valid JSON without a usable record, which is what makes the row with
        // status 200 a failure.
        m_cloud.fault(QStringLiteral("^/api/v1/backups/%1$").arg(m_computer.id), http_status, "{}", -1,
                      delay_ms, "GET");
        auto worker = start_worker();
        // Unlike the full quota, these failures do signal completion, so the counter can be waited
        // for.
        QTRY_COMPARE_WITH_TIMEOUT(m_complete, 1, 30000);
        finish(*worker);
        // Removed before the checks, so a failed one does not leave the short limit to the
        // following tests.
        qunsetenv("STOWVANE_HTTP_TIMEOUT_MS");
        QCOMPARE(m_api_error, api_errors);
        QVERIFY(log_has(logged));
        // Compares the start only, because the time of the next try follows it.
        QVERIFY2(get_current_status().value().startsWith(status), qPrintable(get_current_status().value()));
        QVERIFY(commands().isEmpty());
    }

    void a_lost_computer_is_registered_again_in_the_same_cycle()
    {
        // A computer made for this test alone, so the one that the other tests share is not
        // dropped.
        const Computer lost =
            *create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "lost-box", "Linux").computer;
        config().set("meta", "computer_id", QString::number(lost.id));
        m_cloud.hook("/_test/drop_computer", {{"id", lost.id}});
        script("backup",
               "echo "
               "'{\"message_type\":\"summary\",\"total_files_processed\":1,\"total_bytes_processed\":1}'\n");
        auto worker = start_worker();
        QTRY_COMPARE_WITH_TIMEOUT(m_complete, 1, 30000);
        finish(*worker);
        const QString new_id = config().value("meta", "computer_id");
        QVERIFY(new_id != QString::number(lost.id));
        QVERIFY(read_bytes(CONFIG_PATH()).contains("computer_id = " + new_id.toUtf8() + "\n"));
        // init creates the repository of the new computer, and that has to happen before the
        // backup can write to it.
        QCOMPARE(commands().mid(0, 2), (QStringList{"init", "backup"}));
        // Asks for the new id, so the numbers must have gone to the new record and not to the lost
        // one.
        QCOMPARE(get_computer(new_id).computer->json.value("last_backed_up_num_files").toInt(), 1);
    }

    // The stuck-backup restart: the running worker is stopped and replaced at once. Its engine runs
    // and the new worker's never overlap.
    void a_replaced_worker_never_runs_beside_its_successor()
    {
        // The engine needs two seconds, long enough for the second worker to start while the first
        // run could still be going on.
        script("backup",
               "echo '{\"files_done\":1,\"bytes_done\":1}'\n/bin/sleep 2\n"
               "echo "
               "'{\"message_type\":\"summary\",\"total_files_processed\":1,\"total_bytes_processed\":1}'\n");
        auto old_worker = start_worker();
        QTRY_VERIFY_WITH_TIMEOUT(old_worker->backup_running() && commands().contains("backup"), 30000);
        old_worker->stop_backup();
        // Not waited for, so the old thread may still be winding down when its successor starts;
        // keeping the two apart is up to the workers.
        old_worker->request_end();
        auto new_worker = start_worker();
        QTRY_VERIFY_WITH_TIMEOUT(m_complete >= 1 && commands().count("cache") >= 1, 30000);
        QVERIFY(old_worker->wait(20000));
        finish(*new_worker);
        const QStringList turns =
            QString::fromUtf8(read_bytes(fake("turns.log"))).split('\n', Qt::SkipEmptyParts);
        // Reads the lines in pairs. Runs one after the other give "begin A, end A, begin B, end
        // B"; an overlap gives "begin A, begin B" and fails at the first pair.
        for (int i = 0; i + 1 < turns.size(); i += 2) {
            QVERIFY2(turns.at(i).startsWith("begin ") && turns.at(i + 1).startsWith("end "),
                     qPrintable(turns.join(", ")));
            // Cuts off "begin " (6 characters) and "end " (4), so what is left must name the same
            // call.
            QCOMPARE(turns.at(i).mid(6), turns.at(i + 1).mid(4));
        }
        // Both workers did start their backup, so the order above was tested with two real runs.
        QCOMPARE(commands().count("backup"), 2);
    }

    // init() has set the schedule to Manual, and without force_run the worker skips the cycle and
    // goes into its pause.
    void manual_schedule_skips_and_the_pause_can_be_interrupted()
    {
        auto worker = start_worker(false);
        QTRY_VERIFY_WITH_TIMEOUT(log_has("Skipped backup (on 'Manual')."), 10000);
        QElapsedTimer ending;
        ending.start();
        finish(*worker);
        // The pause would last ten minutes, so an end within five seconds shows that the request
        // woke the worker.
        QVERIFY(ending.elapsed() < 5000);
        QVERIFY(commands().isEmpty());
        QCOMPARE(m_complete, 0);
    }
};

// No display is needed, but an event loop is, for the queued signals that raise the counters.
QTEST_GUILESS_MAIN(TestBackupWorker)
#include "test_backup_worker.moc"
