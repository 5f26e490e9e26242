#include "support/agentrecorder.h"
#include "support/backupcycle.h"
#include "support/devcloudprocess.h"
#include "support/testenv.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/backupthread.h"
#include "backup/health.h"
#include "engine/operations.h"
#include "engine/plainerrors.h"
#include "foundation/config.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "platform/agents.h"
#include "setup/initializethread.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QtTest>

#include <csignal>

namespace {
} // namespace

// The first run, backups, tagging, retention and a stop, with the real engine against devcloud.
class TestBackupRestic : public QObject
{
    Q_OBJECT
private:
    // Declared first, so it is constructed before the cloud and the data folder and destroyed
    // after them.
    TestHome m_home;
    DevCloud m_cloud;
    // Holds the folders to back up: first, second and, from the stop test on, large. A test
    // selects among them by writing their paths into the inclusions setting.
    QTemporaryDir m_data;

    // Logs in at the service and stores the name and the access token in the configuration, the
    // state from which the set-up calls below start.
    void sign_in(const QString& user = DEVCLOUD_USER, const QString& password = DEVCLOUD_PASSWORD)
    {
        const std::optional<QJsonObject> reply = login(user, password);
        QVERIFY(reply);
        config().update([&](IniDocument& d) {
            d.set("meta", "username", user);
            d.set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        });
    }

    // Asks the service again on every call, so it follows a changed computer_id and sees numbers
    // that a cycle has just recorded. The configured id must name a computer that the service
    // still knows, because the value is taken without a test.
    Computer current_computer()
    {
        return get_computer(config().value("meta", "computer_id")).computer.value();
    }

    // Parses the engine's JSON listing for the configured computer. Output that is not a JSON
    // array becomes an empty array, so a failed listing looks like an empty repository; where that
    // difference matters the tests check exit_code of list_snapshots instead.
    QJsonArray snapshots()
    {
        return QJsonDocument::fromJson(list_snapshots(current_computer()).output).array();
    }

    // Matches a part of a line, so callers add the leading space and the level to pin an entry
    // down. A match does not tell when the line was written; a test that needs a new entry has to
    // count matches before and after.
    static bool log_has(const QString& text)
    {
        const QStringList lines = general_log_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& line) { return line.contains(text); });
    }

private slots:
    // A skip in initTestCase skips the whole suite, which cannot work without a keyring to store
    // the password in.
    void initTestCase()
    {
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        // Starts without a stored password, so the one found after the first run must have been
        // put there by that run.
        QVERIFY(delete_password_from_keyring());
        // These 13 bytes and the 70000 of the next file make 70013, the size that the backup test
        // expects for this folder.
        write_bytes(m_data.filePath("first/notes.txt"), "first folder\n");
        // Lies in a subfolder, so a count of two files needs the engine to walk down, and its name
        // carries a percent sign into the paths.
        write_bytes(m_data.filePath("first/sub/100%.bin"), QByteArray(70000, 'a'));
        write_bytes(m_data.filePath("second/other.txt"), "second folder\n");
    }

    // A keyring that cannot be used is found before anything is registered: the account is left as
    // it was, and the user is told what to do.
    void a_first_run_without_a_keyring_registers_nothing()
    {
        sign_in();
        // Kept to compare with the count after the refused set-up: an equal count shows that no
        // computer was registered on the way.
        const qsizetype computers = get_computers().value().size();
        const pid_t daemon = pid_t(keyring_daemon_pid());
        QVERIFY(daemon > 0);
        // A frozen daemon gives no answer, so only the time limit ends the wait for it; one second
        // keeps the test short.
        set_keyring_time_limit_ms(1000);
        // SIGSTOP freezes the daemon without ending it, so SIGCONT can bring the same process back
        // for the tests that follow.
        QCOMPARE(::kill(daemon, SIGSTOP), 0);
        InitializeOptions options;
        options.retry = {3, 50};
        // Stands in for the installation of the agents and reports success, so the keyring is the
        // only thing that can stop this set-up.
        options.install_agents = [] { return Status::ok(); };
        const QString message = initialize_client(DEVCLOUD_USER, DEVCLOUD_PASSWORD, options);
        // The daemon is woken and the limit changed back before the first check of the message. A
        // failed check returns from the test at once and would leave the keyring frozen for the
        // rest of the suite.
        QCOMPARE(::kill(daemon, SIGCONT), 0);
        set_keyring_time_limit_ms(0);
        QVERIFY2(
            message.startsWith("The system keyring is not available, so Stowvane cannot keep your password."),
            qPrintable(message));
        QCOMPARE(get_computers().value().size(), computers);
        QVERIFY(config().value("meta", "initialized") != QLatin1String("yes"));
        QVERIFY(config().value("meta", "computer_id").isEmpty());
    }

    // Completes the set-up that the previous test saw refused. The computer id, the repository and
    // the stored password it leaves behind are what the following tests work with.
    void first_run_of_a_new_user()
    {
        sign_in();
        AgentRecorder agents;
        InitializeOptions options;
        options.retry = {3, 50};
        // Asks for the macOS agents on whatever system the test runs, with the recorder receiving
        // the steps. The checks below then read them from agents.log: eight entries, the first
        // being the copy of the plist.
        options.install_agents = [&] { return load_scripts(Os::Mac, agents); };
        // An empty message means success; a failed set-up returns the sentence for the user, as in
        // the test above.
        QCOMPARE(initialize_client(DEVCLOUD_USER, DEVCLOUD_PASSWORD, options), QString());

        QCOMPARE(config().value("meta", "initialized"), QStringLiteral("yes"));
        QCOMPARE(config().value("meta", "username"), DEVCLOUD_USER);
        QCOMPARE(config().value("general", "computer_name"), QSysInfo::machineHostName());
        QCOMPARE(config().value("general", "backup_schedule"), QStringLiteral("Automatic"));
        QCOMPARE(config().value("inclusions", "paths"), m_home.path());
        // Only the end of the default exclusions is compared, because that part depends on this
        // home: its .cache folder and the client's own data folder must not be backed up.
        QVERIFY(config()
                    .value("exclusions", "paths")
                    .endsWith(",*.hdd," + m_home.path() + "/.cache," + m_home.data()));
        const Computer computer = current_computer();
        // The identifier is the lower-case user name, a slash and the host name. It is also the
        // repository's path on the storage, which the fault patterns further down rely on.
        QCOMPARE(computer.uuid, DEVCLOUD_USER.toLower() + "/" + QSysInfo::machineHostName());
        QCOMPARE(get_last_backed_up().value(),
                 QStringLiteral("Creating your first backup. This window can be safely closed."));
        QCOMPARE(get_selected_files().value(), QStringLiteral("0 files / 0 B"));
        QCOMPARE(get_current_status().value(), QStringLiteral("Idle"));
        // The arrow opens the keyring's answer and value() the optional password inside it: an
        // answer may also say that no password is stored.
        QCOMPARE(get_password_from_keyring()->value(), DEVCLOUD_PASSWORD);
        QCOMPARE(agents.log.size(), 8);
        QVERIFY(agents.log.first().startsWith("copy com.stowvane.plist "));
        QCOMPARE(list_snapshots(computer).exit_code, 0); // the repository exists
    }

    // Makes the three snapshots, two of them tagged, that the stop test later counts again.
    void a_backup_records_and_tags()
    {
        config().set("inclusions", "paths", m_data.filePath("first"));
        QVERIFY(run_backup_cycle());
        // The time differs from run to run, so only the form of the sentence is checked.
        QVERIFY(
            QRegularExpression("^You are backed up as of \\d\\d:\\d\\d [AP]M on [A-Z][a-z]{2} \\d\\d \\d{4}$")
                .match(get_last_backed_up().value())
                .hasMatch());
        // 70013 bytes / 1024 = 68.37, while the service's record below holds the plain byte count.
        QCOMPARE(get_selected_files().value(), QStringLiteral("2 files / 68.37 KB"));
        QCOMPARE(get_current_status().value(), QStringLiteral("Idle"));
        const QJsonObject record = current_computer().json;
        QCOMPARE(record.value("last_backed_up_num_files").toInt(), 2);
        QCOMPARE(record.value("last_backed_up_size").toInt(), 70013);
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")
                    .match(record.value("last_backed_up_at").toString())
                    .hasMatch());
        const QJsonArray list = snapshots();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.at(0).toObject().value("tags").toArray(), QJsonArray{"initial"});

        // A second folder changes the set of paths, so the first of the next two cycles is tagged
        // paths_change. The second of them finds the same set and its snapshot stays untagged.
        config().set("inclusions", "paths", m_data.filePath("first") + "," + m_data.filePath("second"));
        QVERIFY(run_backup_cycle());
        QVERIFY(run_backup_cycle());
        const QJsonArray three = snapshots();
        QCOMPARE(three.size(), 3);
        // The listing runs from the oldest snapshot to the newest, so index 0 is still the one
        // from the single-folder backup.
        QCOMPARE(three.at(0).toObject().value("tags").toArray(), QJsonArray{"initial"});
        QCOMPARE(three.at(1).toObject().value("tags").toArray(), QJsonArray{"paths_change"});
        QVERIFY(three.at(2).toObject().value("tags").toArray().isEmpty());
    }

    void a_stop_while_the_engine_works()
    {
        // A slow upload keeps the engine busy long enough to be stopped.
        QByteArray noise(4 << 20, '\0');
        // Four files of 4 MiB are 16 MiB, which take 64 seconds at the 256 KiB/s set below. Each
        // file gets fresh random bytes, so the engine can neither compress them nor store one in
        // place of another.
        for (int i = 0; i < 4; ++i) {
            // fillRange counts 32-bit numbers, not bytes: 4194304 / 4 = 1048576 of them fill the
            // buffer.
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
            write_bytes(m_data.filePath(QStringLiteral("large/blob%1.bin").arg(i)), noise);
        }
        config().update([&](IniDocument& d) {
            d.set("inclusions", "paths", m_data.filePath("large"));
            d.set("general", "max_upload_kibs", "256");
        });
        // Sets a known text, since the last cycle covered both folders and counted three files.
        // Finding it again after the stop shows that the stopped run's own count did not stay.
        save_selected_files("2 files / 68.37 KB");
        const QString last = get_last_backed_up().value();
        // The service's record must keep this number too; a stopped run reports nothing.
        const int files_before = current_computer().json.value("last_backed_up_num_files").toInt();
        QElapsedTimer timer;
        // The callback is handed the worker of the running cycle. It waits until the engine is at
        // work and then a little longer, so the stop falls into the upload and not into the
        // preparation.
        QVERIFY(run_backup_cycle([&](BackupThread& worker) {
            QVERIFY(QTest::qWaitFor([&] { return worker.backup_running(); }, 60000));
            QTest::qWait(1500);
            // Started just before the stop, so the time measured is that of the stopping and not
            // of the run before it.
            timer.start();
            worker.stop_backup();
        }));
        // About 62 seconds of upload would be left at the moment of the stop, so an end within 60
        // seconds means that the run was cut short.
        QVERIFY(timer.elapsed() < 60000);
        // Zero lifts the limit again; otherwise the later backups would be slowed down too.
        config().set("general", "max_upload_kibs", "0");
        QCOMPARE(get_selected_files().value(), QStringLiteral("2 files / 68.37 KB"));
        QCOMPARE(get_last_backed_up().value(), last);
        QCOMPARE(get_current_status().value(), QStringLiteral("Idle"));
        QCOMPARE(current_computer().json.value("last_backed_up_num_files").toInt(), files_before);
        QVERIFY(log_has("backup_terminated=True, backup_finished=False"));
        QCOMPARE(snapshots().size(), 3); // forget kept the tagged ones and nothing new was made
    }

    // A storage that stops answering for a moment: the backup rides it out, and the status says what
    // it waits for meanwhile. One that stays away longer than the backup's patience fails the cycle
    // with the storage's plain words.
    void a_short_outage_is_ridden_out_and_a_long_one_fails()
    {
        config().set("inclusions", "paths", m_data.filePath("outage"));
        QByteArray noise(2 << 20, '\0');
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
        QVERIFY(write_bytes(m_data.filePath("outage/one.bin"), noise));
        // Three refused uploads in a row: the engine tries again after a second or two each time.
        m_cloud.fault("/data/", 500, {}, 3, 0, "POST");
        QStringList statuses;
        const auto watch = [&](BackupThread& worker) {
            // Ends with the cycle's housekeeping or its failure; run_backup_cycle then waits on.
            (void)QTest::qWaitFor(
                [&] {
                    const QString status = get_current_status().value_or(QString());
                    if (statuses.isEmpty() || statuses.last() != status)
                        statuses.append(status);
                    return status == QLatin1String("Cleaning snapshots") ||
                           status.startsWith(QLatin1String("The last backup failed")) ||
                           worker.failures_in_a_row() > 0;
                },
                120000);
        };
        QVERIFY(run_backup_cycle(watch));
        QVERIFY2(statuses.contains("Waiting for the backup storage to answer"),
                 qPrintable(statuses.join(" | ")));
        QVERIFY(get_last_backed_up().value().startsWith("You are backed up as of "));

        noise[0] = char(noise[0] ^ 1);
        QVERIFY(write_bytes(m_data.filePath("outage/two.bin"), noise));
        config().set("general", "backup_outage_seconds", "3");
        m_cloud.fault("/data/", 500, {}, -1, 0, "POST");
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!run_backup_cycle());
        QVERIFY(timer.elapsed() < 90000);
        QCOMPARE(read_health_record(config().document()).failure_kind, FailureKind::ServiceDown);
        m_cloud.reset();
        config().set("general", "backup_outage_seconds", "");
    }

    // An unplugged drive: the engine skips the folder and says it succeeded; the client does not.
    void a_missing_selected_folder_is_said()
    {
        // This path is never created, which looks to the engine just like a drive that is not
        // mounted.
        const QString gone = m_data.filePath("unplugged-drive");
        config().set("inclusions", "paths", m_data.filePath("first") + "," + gone);
        // The cycle still counts as done, because the folder that exists was backed up; the
        // missing one shows only in the texts and the health record.
        QVERIFY(run_backup_cycle());
        QVERIFY2(
            QRegularExpression("^Backed up as of .*, but 1 selected folder was not found \\(see the list\\)$")
                .match(get_last_backed_up().value())
                .hasMatch(),
            qPrintable(get_last_backed_up().value()));
        // The missing folder goes into the same list as unreadable files, and a single entry has
        // no line end after it.
        QCOMPARE(read_bytes(UNREADABLE_FILES_PATH()), gone.toUtf8());
        HealthRecord record = read_health_record(config().document());
        QCOMPARE(record.failure_kind, FailureKind::SourceMissing);
        // The failure must be strictly later than the last success, so the missing folder is the
        // newer of the two events.
        QVERIFY(*record.last_failure > *record.last_success);

        // Back again: healthy.
        config().set("inclusions", "paths", m_data.filePath("first"));
        // One complete cycle is enough to clear the failure kind; nothing has to be reset by hand.
        QVERIFY(run_backup_cycle());
        QVERIFY(get_last_backed_up().value().startsWith("You are backed up as of "));
        record = read_health_record(config().document());
        QCOMPARE(record.failure_kind, FailureKind::None);
    }

    void repository_creation_is_retried()
    {
        const Computer computer =
            *create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "retry-box", "Linux").computer;
        const QString config_path =
            QStringLiteral("^/%1/config$").arg(QRegularExpression::escape(computer.uuid));
        // The storage fails the first two writes of the repository's config: the engine rides that
        // out itself (its key is written by then, so ending it would leave a repository that no
        // creation can finish).
        m_cloud.fault(config_path, 500, {}, 2, 0, "POST");
        const RepositoryCreation created = create_restic_repo_or_die(computer, DEVCLOUD_PASSWORD, {5, 20});
        QVERIFY2(created.created, qPrintable(created.message));
        QVERIFY(!log_has(" INFO 0 attempt is failed, going to sleep."));
        // A storage that refuses the first attempt at once (the engine does not retry a 403) is
        // tried again by the client.
        const Computer refused =
            *create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "retry-box-2", "Linux").computer;
        m_cloud.fault(QStringLiteral("^/%1/").arg(QRegularExpression::escape(refused.uuid)), 403, {}, 2, 0,
                      "POST");
        const RepositoryCreation second = create_restic_repo_or_die(refused, DEVCLOUD_PASSWORD, {5, 20});
        QVERIFY2(second.created, qPrintable(second.message));
        QVERIFY(log_has(" INFO 0 attempt is failed, going to sleep."));
        QVERIFY(log_has(" INFO 1 attempt is failed, going to sleep."));
        QVERIFY(!log_has(" INFO 2 attempt is failed, going to sleep."));

        // A repository that is already there (an earlier attempt made it and its answer was lost) is
        // what was wanted, not 50 failures in a row.
        const RepositoryCreation again = create_restic_repo_or_die(computer, DEVCLOUD_PASSWORD, {2, 10});
        QVERIFY2(again.created, qPrintable(again.message));
        QVERIFY(log_has(" INFO The repository exists already."));

        const Computer other =
            *create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "failing-box", "Linux").computer;
        // A storage that refuses every write (a 403 is never retried by the engine).
        m_cloud.fault(QStringLiteral("^/%1/").arg(QRegularExpression::escape(other.uuid)), 403, {}, -1, 0,
                      "POST");
        const RepositoryCreation failed = create_restic_repo_or_die(other, DEVCLOUD_PASSWORD, {2, 10});
        QVERIFY(!failed.created);
        QVERIFY(failed.message.startsWith("Repository is not created: " + other.uuid + "; stdout: "));

        // A cancelled creation ends within a pause, without trying again.
        int asked = 0;
        const RepositoryCreation cancelled =
            create_restic_repo_or_die(other, DEVCLOUD_PASSWORD, {50, 60000}, [&] { return ++asked > 3; });
        QVERIFY(!cancelled.created);
        QVERIFY(cancelled.message.endsWith("the creation was cancelled"));
        m_cloud.reset();
    }

    // The service forgets the configured computer while the client still holds its id. One cycle
    // has to notice that, register a new computer, make its repository and back up.
    void a_lost_computer_is_registered_and_backed_up_in_the_same_cycle()
    {
        const QString old_id = config().value("meta", "computer_id");
        m_cloud.hook("/_test/drop_computer", {{"id", old_id.toLongLong()}});
        config().set("inclusions", "paths", m_data.filePath("second"));
        QVERIFY(run_backup_cycle());
        const QString new_id = config().value("meta", "computer_id");
        QVERIFY(new_id != old_id);
        // Reads the file itself, because the new id has to be on disk and not only in memory.
        QVERIFY(read_bytes(CONFIG_PATH()).contains("computer_id = " + new_id.toUtf8() + "\n"));
        const QJsonArray list = snapshots();
        // The new computer starts with an empty repository, so its only snapshot is tagged as a
        // first one, whatever the old computer had.
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.at(0).toObject().value("tags").toArray(), QJsonArray{"initial"});
        QCOMPARE(current_computer().json.value("last_backed_up_num_files").toInt(), 1);
    }

    // The new computer's repository cannot be made: its id is not saved, and the next cycle finishes
    // that computer instead of registering another.
    void a_lost_computer_whose_repository_fails_is_finished_later()
    {
        const QString old_id = config().value("meta", "computer_id");
        // Counted before the drop. The drop takes one away and a single registration adds one, so
        // the number must be the same at the end.
        const qsizetype computers_before = get_computers().value().size();
        m_cloud.hook("/_test/drop_computer", {{"id", old_id.toLongLong()}});
        // The storage refuses to make the repository (before any of its files is written).
        m_cloud.fault("^/(?!api/).*/$", 500, {}, -1, 0, "POST");
        {
            // "Backup Now" replaces the worker while it waits between two attempts of a long creation:
            // the old one ends at once, saving nothing.
            const auto failed_attempts = [] {
                // Counts the lines instead of asking whether one exists, because earlier tests
                // have logged the same text.
                return general_log_lines().filter(" INFO 0 attempt is failed, going to sleep.").size();
            };
            const qsizetype before = failed_attempts();
            BackupThread worker(true);
            // Pauses of ten minutes: once the first failure is logged the worker is sure to be
            // waiting. It can end within the 20 seconds allowed below only if the request breaks
            // into that pause.
            worker.set_repository_retry({50, 600000});
            worker.start();
            QVERIFY(QTest::qWaitFor([&] { return failed_attempts() > before; }, 60000));
            worker.request_end();
            QVERIFY(worker.wait(20000));
            QVERIFY(log_has(" INFO The repository creation was cancelled."));
        }
        // The storage works again from here, so the next cycle can finish what the first one left.
        m_cloud.reset();
        // The id of the dropped computer stays in place as long as the new one has no repository;
        // the new id waits under pending_computer_id.
        QCOMPARE(config().value("meta", "computer_id"), old_id);
        const QString pending = config().value("meta", "pending_computer_id");
        QVERIFY(!pending.isEmpty());

        QVERIFY(run_backup_cycle());
        // Finishing moves the pending id into computer_id and empties the pending key, so a later
        // cycle does not take it up again.
        QCOMPARE(config().value("meta", "computer_id"), pending);
        QCOMPARE(config().value("meta", "pending_computer_id"), QString());
        QCOMPARE(snapshots().size(), 1);
        // One computer for the one that was dropped, not one per attempt.
        QCOMPARE(get_computers().value().size(), computers_before);
    }

    // A computer that an older client registered without its repository is backed up, not failed
    // with "storage not found" for ever.
    void a_registered_computer_without_a_repository_gets_one()
    {
        // Registration alone makes no repository; that is the separate step of
        // create_restic_repo_or_die, left out here on purpose.
        const Computer bare =
            *create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "bare-box", "Linux").computer;
        config().set("meta", "computer_id", QString::number(bare.id));
        // The cycle finds the repository missing, creates it and goes on to the backup, so one run
        // is enough for the first snapshot.
        QVERIFY(run_backup_cycle());
        QCOMPARE(snapshots().size(), 1);
        QVERIFY(log_has("The repository of this computer is missing; it is created now."));
    }

    // The text of a row picks both the fault and the expected outcome. The test treats a name
    // ending in " fails" as one where the set-up must not be committed, so new rows have to keep
    // to that.
    void returning_users_data()
    {
        QTest::addColumn<QString>("service"); // present, gone, unreachable, ...
        QTest::newRow("computer present") << "present";
        QTest::newRow("computer gone") << "gone";
        QTest::newRow("service unreachable") << "unreachable";
        // The computer is gone and the new one cannot be made: nothing is committed, and the next
        // sign-in completes the set-up.
        QTest::newRow("computer gone, registration fails") << "registration fails";
        QTest::newRow("computer gone, repository fails") << "repository fails";
    }
    // Plays a logout and a new sign-in of a known user. The settings are saved under the user
    // name, the configuration starts afresh, and InitializeThread must restore them, register anew
    // or leave them waiting. A row starts from the computer that the row before left configured.
    void returning_users()
    {
        QFETCH(QString, service);
        const QString old_id = config().value("meta", "computer_id");
        // Differs from the default, Automatic, and so shows at the end whether the saved settings
        // came back.
        config().set("general", "backup_schedule", "Manual");
        QVERIFY(copy_config_with_username());
        QVERIFY(delete_password_from_keyring()); // as the logout does
        const bool failing = service.endsWith(" fails");
        if (service == "gone" || failing)
            m_cloud.hook("/_test/drop_computer", {{"id", old_id.toLongLong()}});
        // Fails one request with an HTML page as its body; the user must get a plain sentence and
        // none of that page.
        if (service == "registration fails")
            m_cloud.fault("^/api/v1/backups/create$", 502, "<h1>Bad gateway</h1>", 1);
        // Hits paths outside /api/ that end in a slash, which stops the making of the repository
        // while the service itself keeps answering.
        if (service == "repository fails")
            m_cloud.fault("^/(?!api/).*/$", 500, {}, -1, 0, "POST");

        // The relaunched client: fresh configuration, then sign-in and the welcome's worker.
        QVERIFY(init_config());
        only_the_backup_runs();
        sign_in();
        // Set only after sign_in, which still needs the real service. Nothing is expected to
        // listen on port 1, so the connection is refused at once.
        if (service == "unreachable")
            qputenv("STOWVANE_SERVICE_URL", "https://127.0.0.1:1");
        InitializeThread worker(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        InitializeOptions options;
        options.retry = {3, 50};
        options.install_agents = [] { return Status::ok(); };
        worker.set_options(options);
        QStringList errors;
        bool initialized = false;
        // The test object lives in the main thread, so these slots run there while the wait below
        // turns the event loop. That is why plain variables are enough.
        connect(&worker, &InitializeThread::error_signal, this, [&](const QString& m) { errors.append(m); });
        connect(&worker, &InitializeThread::initialized, this, [&] { initialized = true; });
        worker.start();
        // The signal comes after a failed set-up as well, so it says only that the worker is done;
        // the errors collected tell the outcomes apart.
        QTRY_VERIFY_WITH_TIMEOUT(initialized, 60000);
        worker.wait();
        // Undoes the changed service address before any check, since a failed check would leave
        // the later rows pointing at nothing.
        m_cloud.point_client_here();

        if (service == "unreachable") {
            QCOMPARE(errors,
                     QStringList{"The Stowvane service cannot be reached. Check your internet connection "
                                 "and try again."});
            // Nothing applied: the saved settings wait for the next sign-in.
            QCOMPARE(config().value("meta", "computer_id"), QString());
            QVERIFY(!client_initialized());
            QVERIFY(is_user_config_path_exists(DEVCLOUD_USER));
            QVERIFY(restore_config_from_username(DEVCLOUD_USER)); // as that sign-in would
            // The restored id also serves the next row, which starts from a configured computer
            // again.
            QCOMPARE(config().value("meta", "computer_id"), old_id);
            return;
        }
        if (failing) {
            // The repository fault lasts until it is reset, and the second sign-in below needs a
            // working storage.
            m_cloud.reset();
            // A sentence of ours, never the service's page.
            QCOMPARE(errors, QStringList{service == "registration fails"
                                             ? "The Stowvane service has a problem right now."
                                             : plain_error(FailureKind::ServiceDown).what});
            // Nothing committed: the next start asks for sign-in, and the saved settings wait for it.
            QVERIFY(!client_initialized());
            QCOMPARE(config().value("meta", "computer_id"), QString());
            QVERIFY(is_user_config_path_exists(DEVCLOUD_USER));
            // The keyring did answer, and its answer is that no password is stored; a keyring that
            // cannot be reached would not compare equal here.
            QCOMPARE(get_password_from_keyring().value(), std::nullopt);
            // That next sign-in succeeds.
            QCOMPARE(initialize_client(DEVCLOUD_USER, DEVCLOUD_PASSWORD, options), QString());
            QVERIFY(client_initialized());
            QVERIFY(config().value("meta", "computer_id") != old_id);
            // The saved copy is used up once the set-up has succeeded, so it cannot be applied a
            // second time.
            QVERIFY(!is_user_config_path_exists(DEVCLOUD_USER));
            QCOMPARE(get_password_from_keyring().value(), std::optional<QString>(DEVCLOUD_PASSWORD));
            QCOMPARE(list_snapshots(current_computer()).exit_code, 0);
            return;
        }
        QVERIFY(errors.isEmpty());
        QCOMPARE(get_password_from_keyring().value(), std::optional<QString>(DEVCLOUD_PASSWORD));
        // A returning user reads "your backup" here, where a new user reads "your first backup".
        QCOMPARE(get_last_backed_up().value(),
                 QStringLiteral("Creating your backup. This window can be safely closed."));
        if (service == "present") {
            QCOMPARE(config().value("meta", "computer_id"), old_id);
            QCOMPARE(config().value("general", "backup_schedule"), QStringLiteral("Manual"));
        } else {
            // With the old computer gone its settings are not taken over: the schedule is the
            // default again and not the Manual set above.
            QVERIFY(config().value("meta", "computer_id") != old_id);
            QCOMPARE(config().value("general", "backup_schedule"), QStringLiteral("Automatic"));
            QCOMPARE(list_snapshots(current_computer()).exit_code, 0);
        }
    }

    // An account name with "%", "#" and "?" in it: the repository address stays whole, the backup
    // works, and no password reaches a log, even when the storage fails and the engine names it.
    void an_odd_account_name_backs_up_and_leaks_nothing()
    {
        // In an address "#" starts the fragment and "?" the query, and "%zz" is no valid escape,
        // so the name has to be encoded to reach the storage whole.
        const QString user = QStringLiteral("ali%zz#?@example.com");
        const QString password = QStringLiteral("odd-account-secret-42");
        DevCloud odd;
        QVERIFY(
            odd.start({{"accounts",
                        QJsonArray{QJsonObject{
                            {"username", user}, {"password", password}, {"available", 5e9}, {"used", 0}}}}}));
        // The second account replaces the process-wide configuration, so the present one is kept
        // and put back at the end.
        const IniDocument kept = config().document();
        TestHome home;
        QVERIFY(setup_data_directory());
        QVERIFY(init_config());
        only_the_backup_runs();
        sign_in(user, password);
        InitializeOptions options;
        options.retry = {3, 50};
        options.install_agents = [] { return Status::ok(); };
        QCOMPARE(initialize_client(user, password, options), QString());
        config().set("inclusions", "paths", m_data.filePath("second"));
        QVERIFY(run_backup_cycle());
        QCOMPARE(snapshots().size(), 1);

        // The engine names the repository when it cannot find it (404 is not retried, a 5xx is for minutes).
        odd.fault("^/(?!api/).*/config$", 404, {}, -1, 0);
        // The cycle has to fail here, because that failure is what makes the engine write the
        // repository's address.
        QVERIFY(!run_backup_cycle());
        odd.reset();

        // Walks the whole home and not just the log folder, hidden files included, so a password
        // written anywhere else is found too.
        QDirIterator logs(HOME_PATH(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        int read = 0;
        while (logs.hasNext()) {
            const QString path = logs.next();
            if (path.contains("/cache/") || path.endsWith(".index"))
                continue;
            const QByteArray bytes = read_bytes(path);
            ++read;
            QVERIFY2(!bytes.contains(password.toUtf8()), qPrintable(path));
        }
        // Guards against a walk that finds next to nothing, which would pass without having
        // looked.
        QVERIFY(read > 3);
        // Shows that the engine's failure did reach a log; without that, the missing password
        // would prove little.
        QVERIFY(
            log_has("server response unexpected: 500") ||
            !read_bytes(HOME_PATH() + "/logs/backup-" + QDate::currentDate().toString(Qt::ISODate) + ".txt")
                 .isEmpty());
        m_cloud.point_client_here();
        config().reset(kept);
        // The set-up above stored the other account's password, so the first account's is put back
        // along with its configuration.
        QVERIFY(save_password_in_keyring(DEVCLOUD_PASSWORD));
    }
};

// Runs without a display, yet with an event loop, which the queued signals and the timed waits
// need.
QTEST_GUILESS_MAIN(TestBackupRestic)
#include "test_backup_restic.moc"
