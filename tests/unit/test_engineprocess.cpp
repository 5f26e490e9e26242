#include "support/enginechild.h"
#include "support/testenv.h"

#include "engine/engineprocess.h"
#include "engine/turn.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstdio>

#if defined(Q_OS_WIN)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {
// This program also plays the children of its cases, as these variables ask.
const char* const PARENT_MODE = "STOWVANE_TEST_ENGINE_PARENT";       // a client waiting for a sleeper
const char* const SLEEPER_MODE = "STOWVANE_TEST_ENGINE_SLEEPER";     // writes its pid, then sleeps
const char* const COMPLAINER_MODE = "STOWVANE_TEST_ENGINE_COMPLAIN"; // says "oops" on its errors
const char* const READER_MODE = "STOWVANE_TEST_ENGINE_READER";       // reads its input to the end

// This program as a child in `mode`, with this process's environment (which on Windows holds the
// way to its libraries).
EngineCommand this_program(const char* mode, const QString& value)
{
    EngineCommand command;
    command.program = QCoreApplication::applicationFilePath();
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : environment.keys())
        if (name != QLatin1String(PARENT_MODE))
            command.environment.insert(name, environment.value(name));
    command.environment.insert(QString::fromLatin1(mode), value);
    return command;
}

// A child that writes its pid to `pid_file`, then waits for five minutes.
EngineCommand sleeper(const QString& pid_file)
{
    return this_program(SLEEPER_MODE, pid_file);
}

// Alive, and not a zombie waiting to be reaped.
bool running(qint64 pid)
{
#if defined(Q_OS_WIN)
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return false;
    const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return alive;
#else
    const QByteArray stat = read_bytes(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return false;
    return stat.mid(stat.lastIndexOf(')') + 2, 1) != "Z";
#endif
}

qint64 pid_in(const QString& file)
{
    return read_bytes(file).trimmed().toLongLong();
}
} // namespace

// Engine children never outlive the one who waits for them: a stop ends them, and so does the
// death of the client.
class TestEngineProcess : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void a_stop_ends_a_waited_child()
    {
        const QString pid_file = m_dir.filePath("stopped.pid");
        std::atomic<bool> stop{false};
        FinishedProcess finished;
        QThread* waiter = QThread::create([&] {
            finished = run_engine_wait(sleeper(pid_file), CaptureOutput, [&] { return stop.load(); });
        });
        waiter->start();
        QTRY_VERIFY_WITH_TIMEOUT(pid_in(pid_file) > 0, 10000);
        const qint64 pid = pid_in(pid_file);
        QVERIFY(running(pid));
        stop = true;
        QVERIFY(waiter->wait(10000));
        delete waiter;
        QVERIFY(finished.started);
        QVERIFY(finished.stopped);
        QVERIFY(!finished.succeeded());
        QVERIFY(!running(pid));
    }

    // A refused command starts nothing, in either mode.
    void a_refused_command_never_starts()
    {
        const QString pid_file = m_dir.filePath("refused.pid");
        EngineCommand command = sleeper(pid_file);
        command.refusal =
            QStringLiteral("Refused to use the storage at http://store.example:8000: only https");
        const FinishedProcess finished = run_engine_wait(command, CaptureOutput);
        QVERIFY(!finished.started);
        QCOMPARE(finished.error, command.refusal);
        EngineChild child;
        const Status started = child.start(command, m_dir.filePath("refused-log.txt"));
        QVERIFY(!started);
        QCOMPARE(started.error(), command.refusal);
        QTest::qWait(300);
        QVERIFY(!QFileInfo::exists(pid_file));
    }

    // The engine's own log is as private as every other file of the data folder.
    void the_engine_log_is_private()
    {
        const EngineCommand command = this_program(COMPLAINER_MODE, QStringLiteral("1"));
        const QString log = m_dir.filePath("backup-2026-12-16.txt");
        EngineChild child;
        QVERIFY(child.start(command, log));
        run_to_end(child);
        QCOMPARE(read_bytes(log), QByteArray("oops\n"));
        COMPARE_PERMISSIONS(log, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // An engine that asks for a password on its input gets the end of it at once, not a wait for ever.
    void a_child_reading_its_input_gets_nothing()
    {
        EngineCommand command = this_program(READER_MODE, QStringLiteral("1"));
        command.time_limit_ms = 60000;
        const FinishedProcess finished = run_engine_wait(command, CaptureOutput);
        QVERIFY(!finished.timed_out);
        QCOMPARE(finished.exit_code, 0);
        QCOMPARE(finished.output.trimmed(), QByteArray("read 0 bytes"));
    }

    // Nothing the worker waits for holds the engine turn for ever.
    void a_child_past_its_time_limit_is_ended()
    {
        const QString pid_file = m_dir.filePath("slow.pid");
        EngineCommand command = sleeper(pid_file);
        command.time_limit_ms = 1500;
        const FinishedProcess finished = run_engine_wait(command, CaptureOutput);
        QVERIFY(finished.started);
        QVERIFY(finished.timed_out);
        QVERIFY(!finished.succeeded());
        QVERIFY2(finished.error.contains("did not end within 1.5 s"), qPrintable(finished.error));
        QVERIFY(pid_in(pid_file) > 0);
        QVERIFY(!running(pid_in(pid_file)));
    }

    // What the engine writes of an address reaches no log with its user name or password, in either mode.
    void engine_errors_lose_the_user_part_of_addresses()
    {
        const QByteArray redacted = "Fatal: invalid repository location rest:https://store.example:8000/"
                                    "ann@example.com/host/\nsecond line\n";
        const EngineCommand command = this_program(COMPLAINER_MODE, QStringLiteral("address"));
        const QString log = m_dir.filePath("restore-2026-12-16.txt");
        EngineChild child;
        QVERIFY(child.start(command, log));
        run_to_end(child);
        QCOMPARE(read_bytes(log), redacted);
        QCOMPARE(run_engine_wait(command, CaptureErrors).errors, redacted);
    }

    void children_end_with_the_client()
    {
        const QString pid_file = m_dir.filePath("orphan.pid");
        QProcess parent;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(PARENT_MODE), pid_file);
        parent.setProcessEnvironment(environment);
        parent.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(parent.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(pid_in(pid_file) > 0, 10000);
        const qint64 pid = pid_in(pid_file);
        QVERIFY(running(pid));
        parent.kill(); // the client dies without a word to its children
        QVERIFY(parent.waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!running(pid), 10000);
    }

    void the_turn_can_be_given_up_while_waiting()
    {
        const EngineTurn held;
        QVERIFY(held.held());
        std::atomic<bool> cancelled{false};
        bool got = true;
        QThread* other = QThread::create([&] { got = EngineTurn([&] { return cancelled.load(); }).held(); });
        other->start();
        QVERIFY(!other->wait(300));
        cancelled = true;
        QVERIFY(other->wait(5000));
        delete other;
        QVERIFY(!got);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (const QString pid_file = qEnvironmentVariable(SLEEPER_MODE); !pid_file.isEmpty()) {
        write_bytes(pid_file, QByteArray::number(QCoreApplication::applicationPid()));
        QThread::sleep(300);
        return 0;
    }
    if (qEnvironmentVariableIsSet(COMPLAINER_MODE)) {
#if defined(Q_OS_WIN)
        ::_setmode(_fileno(stderr), _O_BINARY); // the bytes as written, no CR added
#endif
        if (qEnvironmentVariable(COMPLAINER_MODE) == QLatin1String("address")) {
            // The password in two pieces, as a pipe may hand them over.
            std::fputs("Fatal: invalid repository location rest:https://ann%40example.com:s3cr", stderr);
            std::fflush(stderr);
            QThread::msleep(200);
            std::fputs("et@store.example:8000/ann@example.com/host/\nsecond line\n", stderr);
            return 0;
        }
        std::fputs("oops\n", stderr);
        return 0;
    }
    if (qEnvironmentVariableIsSet(READER_MODE)) {
        qint64 total = 0;
        char buffer[256];
        while (const size_t read = std::fread(buffer, 1, sizeof buffer, stdin))
            total += qint64(read);
        std::printf("read %lld bytes\n", static_cast<long long>(total));
        return 0;
    }
    // The stand-in client of children_end_with_the_client: an engine child on a worker thread,
    // waited for until this process is killed.
    if (const QString pid_file = qEnvironmentVariable(PARENT_MODE); !pid_file.isEmpty()) {
        QThread* worker = QThread::create([pid_file] { run_engine_wait(sleeper(pid_file), CaptureNothing); });
        worker->start();
        worker->wait();
        return 0;
    }
    TestEngineProcess test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_engineprocess.moc"
