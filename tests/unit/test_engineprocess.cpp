#include "support/testenv.h"

#include "engine/engineprocess.h"
#include "engine/turn.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>

namespace {
// A child that writes its pid to `pid_file`, then waits for five minutes.
EngineCommand sleeper(const QString& pid_file)
{
    EngineCommand command;
    command.program = QStringLiteral("/bin/sh");
    command.arguments = {QStringLiteral("-c"),
                         QStringLiteral("echo $$ > '%1'; exec sleep 300").arg(pid_file)};
    command.environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    return command;
}

// Alive, and not a zombie waiting to be reaped.
bool running(qint64 pid)
{
    const QByteArray stat = read_bytes(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return false;
    return stat.mid(stat.lastIndexOf(')') + 2, 1) != "Z";
}

qint64 pid_in(const QString& file)
{
    return read_bytes(file).trimmed().toLongLong();
}

const char* const PARENT_MODE = "STOWVANE_TEST_ENGINE_PARENT";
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
        EngineCommand command;
        command.program = QStringLiteral("/bin/sh");
        command.arguments = {QStringLiteral("-c"), QStringLiteral("echo oops >&2")};
        const QString log = m_dir.filePath("backup-2026-12-16.txt");
        EngineChild child;
        QVERIFY(child.start(command, log));
        QByteArray line;
        while (child.read_line(&line, 100) != EngineChild::Read::Ended) {
        }
        QCOMPARE(read_bytes(log), QByteArray("oops\n"));
        COMPARE_PERMISSIONS(log, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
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
