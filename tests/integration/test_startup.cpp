/*
 * These tests launch the built client as a child process with HOME pointed at a temporary folder,
 * then judge it from outside by exit code, standard error, the files it leaves and the lines in
 * its log. The log doubles as the clock: a test polls until an expected line appears and only then
 * looks at files or sends a signal. Tests about a copy that is already running prepare the
 * heartbeat file, the instance socket or both in the test process before the child starts, so the
 * child meets them during startup.
 */
#include "support/testenv.h"
#include "support/testpaths.h"

#include "foundation/clock.h"
#include "foundation/heartbeat.h"
#include "foundation/paths.h"
#include "platform/instancechannel.h"

#include <QLocalSocket>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

#include <csignal>

// The real program, started as a child process on a private HOME.
class TestStartup : public QObject
{
    Q_OBJECT
private:
    // The child inherits the whole system environment and only two entries are replaced. The
    // offscreen platform lets its windows open on a machine without a display.
    static QProcessEnvironment environment_for(const QString& home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    // QVERIFY leaves by a plain return when it fails, so a helper that uses it has to return void.
    // Success here means only that the process exists, not that its startup has got anywhere;
    // callers wait for a log line or for the exit.
    static void start(QProcess& process, const QString& home, const QStringList& arguments)
    {
        process.setProcessEnvironment(environment_for(home));
        process.start(test_path(QStringLiteral("client")), arguments);
        QVERIFY(process.waitForStarted(10000));
    }

    // Each call reads the log again, so this can be polled. The text must close the line: callers
    // pass the level and the full message with a leading space, and whatever stands before that is
    // ignored.
    static bool log_contains(const QString& text)
    {
        const QStringList lines = general_log_lines(QDate::currentDate());
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& line) { return line.endsWith(text); });
    }

private slots:
    void unknown_argument_prints_usage_and_exits_2()
    {
        TestHome home;
        QProcess process;
        start(process, home.path(), {QStringLiteral("--bogus")});
        QVERIFY(process.waitForFinished(20000));
        // The exit code means something only after a normal exit, so a crash is ruled out first.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 2);
        const QString error = QString::fromLocal8Bit(process.readAllStandardError());
        QVERIFY2(error.contains(QStringLiteral("--bogus")), qPrintable(error));
        QVERIFY(error.contains(QStringLiteral("usage: stowvane [--open-minimized] [--no-reload-scripts]")));
        QVERIFY(!QFileInfo::exists(home.data(QStringLiteral("heartbeat.txt"))));
    }

    void first_start_sets_up_the_data_directory_and_asks_to_sign_in()
    {
        // The home is declared before the processes, so it is destroyed after them. If a check
        // fails and returns early, the QProcess destructor kills the child while its folder still
        // exists.
        TestHome home;
        QProcess first;
        start(first, home.path(),
              {QStringLiteral("--open-minimized"), QStringLiteral("--no-reload-scripts")});
        // No data directory was prepared, so everything checked below is the child's own work.
        // Waiting for the dialog line first keeps these checks from racing with the setup.
        QTRY_VERIFY_WITH_TIMEOUT(log_contains(QStringLiteral(" INFO Login dialog displayed.")), 20000);

        for (const char* folder : {"logs", "cache", "tmp"})
            QVERIFY2(QFileInfo(home.data(QString::fromLatin1(folder))).isDir(), folder);
        QCOMPARE(read_bytes(home.data(QStringLiteral("version.txt"))), QByteArray("1.5.1"));
        const QByteArray config = read_bytes(home.data(QStringLiteral("config.ini")));
        // The comparison is with the start of the file, so the meta section must also come first
        // in it.
        QVERIFY(config.startsWith("[meta]\ninitialized = no\n"));
        QVERIFY(config.contains(
            QStringLiteral("date = %1\n").arg(QDate::currentDate().toString(Qt::ISODate)).toUtf8()));
        QVERIFY(log_contains(QStringLiteral(" INFO Application started.")));
        // With no heartbeat on disk, the refusal of the second start below has to rest on
        // something else.
        QVERIFY(!QFileInfo::exists(home.data(QStringLiteral("heartbeat.txt"))));

        // Only the control panel writes the heartbeat, but a second start while signing in would be a
        // second client with a second first run: it ends.
        QProcess second;
        start(second, home.path(), {});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(log_contains(QStringLiteral(" INFO Application not started (already running).")));
        // A count of exactly one shows that the second process ended before it got as far as a
        // dialog of its own.
        QCOMPARE(
            general_log_lines(QDate::currentDate()).filter(QStringLiteral("Login dialog displayed.")).size(),
            1);
        first.terminate();
        QVERIFY(first.waitForFinished(10000));
    }

    void a_second_start_asks_the_running_copy_to_show_itself_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("asked");
        // A plain start must deliver one show request, while one with --open-minimized must end
        // just as quietly but deliver none.
        QTest::newRow("started by the user") << QStringList{} << true;
        QTest::newRow("the agents' keep-alive start") << QStringList{"--open-minimized"} << false;
    }
    // The running copy is stood in for by its channel, listening here.
    void a_second_start_asks_the_running_copy_to_show_itself()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, asked);
        TestHome home;
        QVERIFY(setup_data_directory());
        InstanceServer running;
        int requests = 0;
        connect(&running, &InstanceServer::show_requested, this, [&] { ++requests; });
        // The socket name is derived from the data path, so the test and a child with the same
        // home have to arrive at the same name.
        QVERIFY(running.listen(instance_server_name(HOME_PATH())));
        // Now both signs of a running copy exist, a fresh heartbeat and a listener. With the
        // heartbeat alone the program starts, as a later test shows.
        heartbeat();
        QProcess process;
        start(process, home.path(), arguments);
        // The polling macro runs this thread's event loop, which the server needs to accept and
        // answer the child. A blocking waitForFinished() would leave the request unanswered.
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20000);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(requests, asked ? 1 : 0);
        QCOMPARE(log_contains(QStringLiteral(" INFO The running copy was asked to show its control panel.")),
                 asked);
    }

    // Two starts at the same instant (the user's and the agents'): one runs, the other ends.
    void two_starts_at_once_give_one_copy()
    {
        TestHome home;
        // The directory is made beforehand, so the two children compete only over which of them
        // runs.
        QVERIFY(setup_data_directory());
        QProcess first;
        QProcess second;
        start(first, home.path(), {QStringLiteral("--open-minimized")});
        start(second, home.path(), {QStringLiteral("--open-minimized")});
        // Either process may win, so the conditions here are symmetric. One has stopped at this
        // point, and the later check for a running one then proves that exactly one is left.
        QTRY_VERIFY_WITH_TIMEOUT(
            first.state() == QProcess::NotRunning || second.state() == QProcess::NotRunning, 20000);
        // The loser can end before the winner has reached its dialog, so this needs a wait of its
        // own.
        QTRY_VERIFY_WITH_TIMEOUT(log_contains(QStringLiteral(" INFO Login dialog displayed.")), 20000);
        QVERIFY(log_contains(QStringLiteral(" INFO Application not started (already running).")));
        QVERIFY(first.state() == QProcess::Running || second.state() == QProcess::Running);
        for (QProcess* process : {&first, &second}) {
            // For the process that has already ended, terminate() does nothing and the wait passes
            // at once.
            process->terminate();
            QTRY_VERIFY_WITH_TIMEOUT(process->state() == QProcess::NotRunning, 10000);
        }
    }

    // The copy that wrote this heartbeat has just quit: nobody listens, so the start goes ahead.
    void a_fresh_heartbeat_without_a_listener_lets_the_program_start()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        heartbeat();
        QProcess process;
        start(process, home.path(), {QStringLiteral("--open-minimized")});
        QTRY_VERIFY_WITH_TIMEOUT(log_contains(QStringLiteral(" INFO Login dialog displayed.")), 20000);
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
    }

    // A socket that still answers is never taken over, and idle peers cannot shut out a real one.
    void the_instance_socket_is_kept_and_shared_fairly()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        const QString name = instance_server_name(HOME_PATH());
        InstanceServer running;
        int requests = 0;
        connect(&running, &InstanceServer::show_requested, this, [&] { ++requests; });
        QVERIFY(running.listen(name));
        InstanceServer second;
        QString error;
        // The first server is still listening under this name, so the attempt has to fail and give
        // its reason through the error argument.
        QVERIFY(!second.listen(name, &error));
        QVERIFY2(error.contains("another copy listens"), qPrintable(error));

        std::vector<std::unique_ptr<QLocalSocket>> idle;
        // Three times the limit goes past it whatever its value is. The vector keeps the sockets
        // open together, and none of them sends anything.
        for (int i = 0; i < 3 * InstanceServer::MAX_PEERS; ++i) {
            idle.push_back(std::make_unique<QLocalSocket>());
            idle.back()->connectToServer(name);
        }
        // The wait runs the event loop, so the server can meet the connections while they are
        // open; clearing the vector then closes them.
        QTest::qWait(200);
        idle.clear();
        bool taken = false;
        // The request may block for up to 5000 ms, and the server answering it lives in this
        // thread. A second thread keeps the event loop here free. The result is read only once
        // that thread has finished.
        std::unique_ptr<QThread> asker(QThread::create(
            [&] { taken = send_instance_request(name, InstanceRequest::ShowControlPanel, 5000); }));
        asker->start();
        QTRY_VERIFY_WITH_TIMEOUT(asker->isFinished(), 10000);
        QVERIFY(taken);
        // Exactly one request also shows that the silent connections were not counted as requests.
        QCOMPARE(requests, 1);
    }

    void an_old_heartbeat_lets_the_program_start()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        // The heartbeat holds seconds since the epoch with a fraction. If the clock reads 1000,
        // the file says 990.5, about ten seconds old.
        write_bytes(HEARTBEAT_PATH(), QByteArray::number(QDateTime::currentSecsSinceEpoch() - 10) + ".5");
        QProcess process;
        start(process, home.path(), {QStringLiteral("--open-minimized")});
        QTRY_VERIFY_WITH_TIMEOUT(log_contains(QStringLiteral(" INFO Login dialog displayed.")), 20000);
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
    }

    // Bad local state never locks the user out: a heartbeat from before the clock was stepped back,
    // or something that is not a file in its place, lets the program start.
    void stale_heartbeats_let_the_program_start_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("an hour in the future") << "future";
        QTest::newRow("a folder") << "folder";
    }
    void stale_heartbeats_let_the_program_start()
    {
        QFETCH(QString, kind);
        TestHome home;
        QVERIFY(setup_data_directory());
        // With the clock at 1000 the future row writes 4600.5. The other row writes a file below
        // the heartbeat path, which turns that path into a folder.
        if (kind == "future")
            write_bytes(HEARTBEAT_PATH(),
                        QByteArray::number(QDateTime::currentSecsSinceEpoch() + 3600) + ".5");
        else
            write_bytes(HEARTBEAT_PATH() + "/x", "x");
        QProcess process;
        start(process, home.path(), {QStringLiteral("--open-minimized")});
        QTRY_VERIFY_WITH_TIMEOUT(log_contains(QStringLiteral(" INFO Login dialog displayed.")), 20000);
        // This absence proves something only because the dialog line has already been seen.
        QVERIFY(!log_contains(QStringLiteral(" INFO Application not started (already running).")));
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
    }

    // A broken configuration is moved aside with its sign-in kept; one that cannot be read is left
    // alone, and the error names it.
    void broken_and_unreadable_configurations()
    {
        {
            TestHome home;
            QVERIFY(setup_data_directory());
            // The key language stands twice. The rewritten file is expected to keep the first
            // value, de, along with the three sign-in lines in their order.
            write_bytes(CONFIG_PATH(), "[meta]\ninitialized = no\nusername = ann@example.com\n"
                                       "computer_id = 7\nauth_token = tok\n[general]\nlanguage = de\n"
                                       "language = fr\n");
            QProcess process;
            start(process, home.path(), {QStringLiteral("--open-minimized")});
            // The notice that the settings were reset is up now, before anything else.
            QTRY_VERIFY_WITH_TIMEOUT(
                log_contains(
                    QStringLiteral("exclusions/paths, general/computer_name, general/max_upload_kibs") +
                    QStringLiteral(
                        ", general/backup_connected_file_systems, general/num_backup_threads, "
                        "general/use_cache, general/cache_ttl_in_days, general/notifications, "
                        "general/overdue_notice_days, general/paused_until, general/prepare_restore_index, "
                        "general/restore_index_budget_mb, general/history_backfill_per_day, "
                        "maintenance/interval_days, maintenance/date, verification/restore_check_days, "
                        "verification/restore_check_files, verification/restore_check_mb, "
                        "verification/storage_check_days, verification/storage_check_parts, "
                        "verification/storage_check_next.")),
                20000);
            // An absence needs time to be believable: the half second gives a dialog that did not
            // wait for the notice a chance to show up in the log.
            QTest::qWait(500);
            QVERIFY(!log_contains(QStringLiteral(" INFO Login dialog displayed.")));
            process.terminate();
            QVERIFY(process.waitForFinished(10000));
            const QByteArray config = read_bytes(CONFIG_PATH());
            QVERIFY2(config.contains("username = ann@example.com\ncomputer_id = 7\nauth_token = tok\n"),
                     config.constData());
            QVERIFY2(config.contains("[general]\nlanguage = de\n"), config.constData());
            QCOMPARE(QDir(HOME_PATH()).entryList({"config.ini.damaged-*"}).size(), 1);
        }
        TestHome home;
        QVERIFY(setup_data_directory());
        // A folder in place of the file makes reading fail for every user, even root, which
        // permission bits would not.
        QVERIFY(QDir().mkpath(CONFIG_PATH()));
        QProcess process;
        start(process, home.path(), {});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 1);
        const QString error = QString::fromLocal8Bit(process.readAllStandardError());
        QVERIFY2(error.contains(CONFIG_PATH() + " cannot be read"), qPrintable(error));
        // Still being a folder shows that it was neither moved aside nor replaced.
        QVERIFY(QFileInfo(CONFIG_PATH()).isDir());
    }

    void quit_signals_end_the_program_cleanly_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void quit_signals_end_the_program_cleanly()
    {
        QFETCH(int, signal);
        TestHome home;
        QProcess process;
        start(process, home.path(), {QStringLiteral("--open-minimized")});
        // A signal sent too early could arrive before the program handles it, and its default
        // action would then kill the process.
        QTRY_VERIFY_WITH_TIMEOUT(log_contains(QStringLiteral(" INFO Login dialog displayed.")), 20000);
        // QProcess::terminate() could send only SIGTERM, so kill() is called directly to cover
        // both rows.
        QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
        QVERIFY(process.waitForFinished(10000));
        // Death by an unhandled signal would be reported as CrashExit, so a normal exit with code
        // 0 proves that the program handled it and quit by itself.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(log_contains(QStringLiteral(" INFO Quit application (signal).")));
    }

    void an_unusable_data_directory_is_a_clear_error()
    {
        TestHome home;
        // Nothing can be created below a regular file, so the data folder cannot be made whatever
        // rights the user has.
        const QString not_a_folder = home.path() + QStringLiteral("/home-is-a-file");
        write_bytes(not_a_folder, "x");
        QProcess process;
        start(process, not_a_folder, {});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QString error = QString::fromLocal8Bit(process.readAllStandardError());
        QVERIFY2(error.contains(QStringLiteral("Stowvane cannot use its data folder")), qPrintable(error));
    }
};

// The test process needs an event loop for its sockets and polling but no windows of its own, so
// it runs without a GUI application.
QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
