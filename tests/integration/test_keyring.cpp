/*
 * Exercises saving, reading and deleting a password in the session's running Secret Service, from
 * several threads and with the service missing or stopped. The tests share one stored password and
 * run in the order they are declared: initTestCase empties the store so that the first test finds
 * nothing, and cleanupTestCase deletes what is left. The missing-service case runs in a child
 * process, this same binary with STOWVANE_KEYRING_CHILD set, which makes the other slots skip or
 * return early.
 */
#include "support/testenv.h"

#include "account/keyring.h"

#include <QProcess>
#include <QtTest>

#include <csignal>
#include <thread>

// Runs against the real Secret Service of the test session (gnome-keyring, unlocked by scripts/test).
class TestKeyring : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The child that checks an unavailable store runs this binary with no session bus.
        if (qEnvironmentVariableIsSet("STOWVANE_KEYRING_CHILD"))
            return;
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        // A password left by an earlier run would fail the next test.
        QVERIFY(delete_password_from_keyring());
    }

    void reading_before_any_save_gives_nothing()
    {
        if (qEnvironmentVariableIsSet("STOWVANE_KEYRING_CHILD"))
            QSKIP("child");
        // The Result tells whether the store answered, the optional inside it whether a password
        // was there: an empty store is a success without a value.
        const Result<std::optional<QString>> read = get_password_from_keyring();
        QVERIFY2(read, qPrintable(read.error()));
        QVERIFY(!read->has_value());
    }

    void saves_replace_and_read_back_unchanged_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("ascii") << "first-Password-1";
        // The emoji takes two UTF-16 units in a QString.
        QTest::newRow("beyond ascii") << "Pässwörd ünd 日本語 😀";
        QTest::newRow("spaces inside") << "a b\tc";
    }
    void saves_replace_and_read_back_unchanged()
    {
        if (qEnvironmentVariableIsSet("STOWVANE_KEYRING_CHILD"))
            QSKIP("child");
        QFETCH(QString, password);
        // Saved first so that each row checks replacement and not just a first save.
        QVERIFY(save_password_in_keyring(QStringLiteral("something older")));
        QVERIFY(save_password_in_keyring(password));
        const Result<std::optional<QString>> read = get_password_from_keyring();
        QVERIFY2(read, qPrintable(read.error()));
        QCOMPARE(read->value(), password);
    }

    void usable_from_a_worker_thread()
    {
        if (qEnvironmentVariableIsSet("STOWVANE_KEYRING_CHILD"))
            QSKIP("child");
        QVERIFY(save_password_in_keyring(QStringLiteral("from the main thread")));
        // Compared on the main thread after the wait, since a failing QCOMPARE inside the lambda
        // would only leave the lambda.
        QString seen;
        QThread* worker = QThread::create([&] {
            const Result<std::optional<QString>> read = get_password_from_keyring();
            seen = read && read->has_value() ? read->value() : read.error();
            save_password_in_keyring(QStringLiteral("from a worker"));
        });
        // The main thread blocks meanwhile: nothing may depend on its event loop.
        worker->start();
        // The bound turns a call that waits on this blocked thread into a failure instead of a
        // hang.
        QVERIFY(worker->wait(30000));
        delete worker;
        QCOMPARE(seen, QStringLiteral("from the main thread"));
        QCOMPARE(get_password_from_keyring()->value(), QStringLiteral("from a worker"));
    }

    void an_unavailable_store_is_a_clear_failure()
    {
        if (qEnvironmentVariableIsSet("STOWVANE_KEYRING_CHILD")) {
            TestHome home;
            QVERIFY(setup_data_directory());
            const Status saved = save_password_in_keyring(QStringLiteral("never stored"));
            QVERIFY(!saved);
            QCOMPARE(saved.error(), KEYRING_UNAVAILABLE);
            const Result<std::optional<QString>> read = get_password_from_keyring();
            QVERIFY(!read);
            QCOMPARE(read.error(), KEYRING_UNAVAILABLE);
            // No file anywhere under HOME holds the password.
            QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext())
                QVERIFY(!read_bytes(it.next()).contains("never stored"));
            // Going on from here would make the child start a child of its own.
            return;
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("STOWVANE_KEYRING_CHILD", "1");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        env.remove("DISPLAY");
        child.setProcessEnvironment(env);
        // Naming the slot makes Qt Test run only it, with initTestCase and cleanupTestCase around
        // it.
        child.start(QCoreApplication::applicationFilePath(), {"an_unavailable_store_is_a_clear_failure"});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
        // Qt Test exits with the number of failures, so 0 is a pass; otherwise the child's output
        // becomes the message.
        QVERIFY2(child.exitCode() == 0, output.constData());
    }

    // A store that stops answering fails each call at the time limit, from a thread with an event
    // loop and from one without, and answers again once it runs.
    void a_stalled_store_fails_at_the_time_limit()
    {
        if (qEnvironmentVariableIsSet("STOWVANE_KEYRING_CHILD"))
            QSKIP("child");
        QVERIFY(save_password_in_keyring(QStringLiteral("before the stall")));
        const pid_t daemon = pid_t(keyring_daemon_pid());
        // kill() with 0 would signal this process's own group, and with -1 every process it may
        // signal.
        QVERIFY(daemon > 0);

        set_keyring_time_limit_ms(500);
        // A stopped process still exists but answers nothing, unlike the absent bus above.
        QCOMPARE(::kill(daemon, SIGSTOP), 0);
        const Result<std::optional<QString>> on_main_thread = get_password_from_keyring();
        QString on_plain_thread;
        std::thread([&] { on_plain_thread = get_password_from_keyring().error(); }).join();
        // Resumed before the results are checked, because a failed check returns at once and would
        // leave the daemon stopped for cleanupTestCase.
        QCOMPARE(::kill(daemon, SIGCONT), 0);
        set_keyring_time_limit_ms(0);

        QVERIFY(!on_main_thread);
        QCOMPARE(on_main_thread.error(), KEYRING_UNAVAILABLE);
        QCOMPARE(on_plain_thread, KEYRING_UNAVAILABLE);
        QCOMPARE(get_password_from_keyring()->value(), QStringLiteral("before the stall"));
    }

    void cleanupTestCase()
    {
        if (!qEnvironmentVariableIsSet("STOWVANE_KEYRING_CHILD") &&
            !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            delete_password_from_keyring();
    }
};

// Creates a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestKeyring)
#include "test_keyring.moc"
