/*
 * Runs the engine as a child process in two ways. run_engine_wait blocks until the child ends and
 * returns one result, while EngineChild keeps a running child whose output the caller pulls piece
 * by piece. Both build the child alike: prepare before the start, adopt after it, and end it
 * through end_child. Error output is fed line by line to an OutageWatch together with the time
 * since the start, and that decides when a silent storage ends the run. EngineChild has no thread
 * or timer of its own, so its log and its outage check advance only while the caller keeps
 * reading.
 */
#include "engineprocess.h"

#include "platform/childprocess.h"

#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/paths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcessEnvironment>

#include <algorithm>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_LINUX)
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#elif defined(Q_OS_UNIX)
#include <sys/resource.h>
#endif

namespace {
// end_child may wait this long twice, once after the request and once after the kill, so ending a
// child can block for about 3 s.
constexpr int TERMINATE_GRACE_MS = 1500;

QProcessEnvironment environment_of(const EngineCommand& command)
{
    // Starts empty instead of from the system environment, so the client's own variables are not
    // copied in.
    QProcessEnvironment environment;
    for (auto it = command.environment.begin(); it != command.environment.end(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

QString start_failure(const EngineCommand& command, const QProcess& process)
{
    return QStringLiteral("The backup engine could not be started (%1): %2")
        .arg(QDir::toNativeSeparators(command.program), process.errorString());
}

// Notes every complete line of `text` in `watch`.
void note_error_lines(const QByteArray& text, OutageWatch& watch, qint64 now_ms)
{
    // Lines are passed on without their line end. A tail without one counts as a line too: "a\nb"
    // notes "a", then "b". Callers that still expect more text must therefore cut at the last line
    // end first.
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        watch.note(text.mid(start, end - start), now_ms);
        start = end + 1;
    }
}

QString outage_text(FailureKind kind)
{
    return QStringLiteral("the storage did not answer in time (%1), so the engine was ended")
        .arg(failure_kind_name(kind));
}
} // namespace

void prepare_engine_process(QProcess& process, bool low_priority)
{
    prepare_child_process(process, low_priority);
    process.setStandardInputFile(QProcess::nullDevice());
#if defined(Q_OS_LINUX)
    // Taken before the fork, so that the child has a value to compare its own parent with.
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec, so it must keep to plain system calls: no
    // allocation, no Qt, no locks. A QProcess holds one modifier, and setting another replaces it,
    // which is why the priority is set in here as well.
    process.setChildProcessModifier([parent, low_priority] {
        if (low_priority)
            ::setpriority(PRIO_PROCESS, 0, 19);
        // A wider pipe: a listing of hundreds of megabytes then needs far fewer wake-ups to read.
        ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that is already gone sends no death signal any more, so the child would live on
        // unattended. Being handed to another parent shows in the changed id.
        if (::getppid() != parent) // the client died before the line above took effect
            ::_exit(1);
    });
#elif defined(Q_OS_UNIX)
    if (low_priority)
        process.setChildProcessModifier([] { ::setpriority(PRIO_PROCESS, 0, 19); });
#endif
}

#if defined(Q_OS_WIN)
namespace {
// One job object for the client's whole life; it is never closed by the client, so it closes, and
// ends every engine child in it, when the client's process ends in whatever way.
HANDLE engine_job()
{
    // Created on the first call and kept in a static, so later children join the same job. It
    // stays null if the creation failed, and adopt_engine_process then does nothing.
    static const HANDLE job = [] {
        HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
        if (created) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
        }
        return created;
    }();
    return job;
}
} // namespace
#endif

void adopt_engine_process(QProcess& process)
{
#if defined(Q_OS_WIN)
    // The process id is 0 once the child is no longer running, and there is nothing to adopt then.
    // The handle asks for just the two rights that joining a job needs; closing it does not take
    // the child out of the job.
    if (HANDLE job = engine_job(); job && process.processId() != 0) {
        if (HANDLE child =
                ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(process.processId()))) {
            ::AssignProcessToJobObject(job, child);
            ::CloseHandle(child);
        }
    }
#else
    Q_UNUSED(process);
#endif
}

FailureKind failure_of(const FinishedProcess& finished)
{
    // The outage goes first because run_engine_wait sets the exit code to -1 in that case, which
    // says nothing about the storage.
    if (finished.outage != FailureKind::None)
        return finished.outage;
    return classify_engine_failure(finished.exit_code, finished.errors);
}

QString FinishedProcess::describe() const
{
    // Without a start there is no exit code to report; the error then holds the refusal or the
    // start failure.
    if (!started)
        return error;
    return QStringLiteral("finished process, exit code %1%2")
        .arg(exit_code)
        .arg(error.isEmpty() ? QString() : QStringLiteral(", ") + error);
}

namespace {
// Ends a child: a polite request, then, after a short grace, a kill.
void end_child(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
#if defined(Q_OS_WIN)
    process.kill(); // a console program without a window cannot be asked politely
#else
    // Returns as soon as the child ends, so a child that obeys costs only the time it needs.
    process.terminate();
    if (!process.waitForFinished(TERMINATE_GRACE_MS))
        process.kill();
#endif
    // Collects the killed child, so that its exit status and last output are there for the caller.
    // After a polite end it returns at once.
    process.waitForFinished(TERMINATE_GRACE_MS);
}
} // namespace

FinishedProcess run_engine_wait(const EngineCommand& command, int capture, const StopRequested& stop)
{
    // A refused command never reaches QProcess. `started` stays false, so succeeded() is false as
    // well.
    if (!command.refusal.isEmpty()) {
        get_logger().error(command.refusal);
        FinishedProcess refused;
        refused.error = command.refusal;
        return refused;
    }
    QProcess process;
    prepare_engine_process(process, command.low_priority);
    process.setProcessEnvironment(environment_of(command));
    if (!command.working_directory.isEmpty())
        process.setWorkingDirectory(command.working_directory);
    // Output nobody wants goes to the null device; otherwise QProcess would collect it in memory
    // for the whole run.
    if (!(capture & CaptureOutput))
        process.setStandardOutputFile(QProcess::nullDevice());
    process.start(command.program, command.command_line());

    FinishedProcess finished;
    // -1 means no timeout: this returns when the child runs or has failed to start.
    if (!process.waitForStarted(-1)) {
        finished.error = start_failure(command, process);
        return finished;
    }
    finished.started = true;
    adopt_engine_process(process);
    // Zero or a negative limit means no limit at all.
    const QDeadlineTimer limit = command.time_limit_ms > 0 ? QDeadlineTimer(command.time_limit_ms)
                                                           : QDeadlineTimer(QDeadlineTimer::Forever);
    // The error output, read as it comes: its lines say when the storage does not answer.
    QByteArray errors;
    // How many bytes at the front of `errors` the watch has already seen.
    qsizetype noted = 0;
    OutageWatch watch(command.outage_patience_ms);
    QElapsedTimer clock;
    clock.start();
    // Only whole lines reach the watch. With "a\nb" read, `complete` is 2, "a" is noted and "b"
    // waits for its line end. Without any line end lastIndexOf gives -1, so `complete` is 0 and
    // nothing happens.
    const auto read_errors = [&] {
        errors += process.readAllStandardError();
        const qsizetype complete = errors.lastIndexOf('\n') + 1;
        if (complete > noted) {
            note_error_lines(errors.mid(noted, complete - noted), watch, clock.elapsed());
            noted = complete;
        }
        // Uncaptured error output only needs its last unfinished line.
        if (!(capture & CaptureErrors)) {
            // The noted part is cut off, so the count must restart at 0 to match the shortened
            // text.
            errors.remove(0, noted);
            noted = 0;
        }
    };
    // Waits in slices of 100 ms, so that stop, time limit and outage are checked in between. It
    // also returns false for a child that is no longer running, hence the state check, without
    // which the loop could go on with no child. The first check that holds ends the run, so at
    // most one of the three reasons is set.
    while (!process.waitForFinished(100)) {
        if (process.state() == QProcess::NotRunning)
            break;
        read_errors();
        if (stop && stop()) {
            end_child(process);
            finished.stopped = true;
            break;
        }
        if (limit.hasExpired()) {
            end_child(process);
            finished.timed_out = true;
            break;
        }
        if (watch.due(clock.elapsed())) {
            end_child(process);
            finished.outage = watch.kind();
            break;
        }
    }
    // Fetches what the child wrote after the last round, including its words while it was being
    // ended.
    read_errors();
    finished.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // A child may answer the polite request with exit code 0. Forcing -1 keeps succeeded() false
    // for a run that was cut short.
    if (finished.timed_out || finished.outage != FailureKind::None)
        finished.exit_code = -1;
    // The known reasons come before the abnormal end, because a child ended by a signal also
    // counts as abnormal and would hide why it was ended.
    if (finished.stopped)
        finished.error = QStringLiteral("the engine was stopped");
    else if (finished.outage != FailureKind::None)
        finished.error = outage_text(finished.outage);
    else if (finished.timed_out)
        finished.error = QStringLiteral("the engine did not end within %1 s and was ended")
                             .arg(command.time_limit_ms / 1000.0);
    else if (process.exitStatus() != QProcess::NormalExit)
        finished.error = QStringLiteral("the engine ended abnormally");
    if (capture & CaptureOutput)
        finished.output = process.readAllStandardOutput();
    // Cleaned as one whole text after the end, so no address is split between two reads.
    if (capture & CaptureErrors)
        finished.errors = redact_engine_text(errors);
    return finished;
}

EngineChild::EngineChild() = default;

EngineChild::~EngineChild()
{
    // Ending the child here, before the members go, still allows the polite request and writes its
    // last error lines to the log.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        terminate();
    }
}

Status EngineChild::start(const EngineCommand& command, const QString& error_log_path)
{
    // Not logged here, unlike in run_engine_wait; the caller gets the text in the status.
    if (!command.refusal.isEmpty())
        return Status::fail(command.refusal);
    m_process = std::make_unique<QProcess>();
    m_watch = OutageWatch(command.outage_patience_ms);
    m_clock.start();
    prepare_engine_process(*m_process, command.low_priority);
    m_process->setProcessEnvironment(environment_of(command));
    if (!command.working_directory.isEmpty())
        m_process->setWorkingDirectory(command.working_directory);
    if (!error_log_path.isEmpty()) {
        // The engine's log is as private as the rest of the data folder.
        create_private_file(error_log_path);
        // Opened after the file was made, since opening for append would itself create a missing
        // file with default permissions.
        m_error_log = std::make_unique<QFile>(error_log_path);
        if (!m_error_log->open(QIODevice::Append)) {
            get_logger().error(QStringLiteral("The engine log %1 cannot be written: %2")
                                   .arg(error_log_path, m_error_log->errorString()));
            // The run goes on without a log; drain_errors still feeds the watch.
            m_error_log.reset();
        }
    }
    m_process->start(command.program, command.command_line(), QIODevice::ReadOnly);
    if (!m_process->waitForStarted(-1)) {
        const QString error = start_failure(command, *m_process);
        // With the process gone, running() is false, exit_code() gives -1 and both read methods
        // return Ended.
        m_process.reset();
        return Status::fail(error);
    }
    adopt_engine_process(*m_process);
    return Status::ok();
}

void EngineChild::drain_errors(bool all)
{
    if (!m_process)
        return;
    m_error_line += m_process->readAllStandardError();
    // The part after the last line end stays in m_error_line for the next call, unless `all` is
    // set. With "a\nb", `end` is 2 and "b" is kept. Whole lines matter because the cleaning below
    // must see an address in one piece.
    const qsizetype end = all ? m_error_line.size() : m_error_line.lastIndexOf('\n') + 1;
    if (end <= 0)
        return;
    const QByteArray lines = m_error_line.left(end);
    note_error_lines(lines, m_watch, m_clock.elapsed());
    if (m_error_log) {
        m_error_log->write(redact_engine_text(lines));
        // Flushed at once, so the log is up to date while the engine still runs.
        m_error_log->flush();
    }
    m_error_line.remove(0, end);
}

void EngineChild::end_on_outage()
{
    // m_outage is set before the child is ended and checked here, so an outage is recorded and
    // logged once.
    if (m_outage != FailureKind::None || !m_watch.due(m_clock.elapsed()) || !running())
        return;
    m_outage = m_watch.kind();
    get_logger().error(QStringLiteral("The engine is ended: %1.").arg(outage_text(m_outage)));
    terminate();
}

EngineChild::Read EngineChild::read_line(QByteArray* line, int wait_ms)
{
    if (!m_process)
        return Read::Ended;
    // An ended child writes no more, so its unfinished last error line can be taken now.
    drain_errors(m_process->state() == QProcess::NotRunning);
    end_on_outage();
    const auto take_line = [&]() -> bool {
        if (!m_process->canReadLine())
            return false;
        *line = m_process->readLine();
        while (line->endsWith('\n') || line->endsWith('\r'))
            line->chop(1);
        return true;
    };
    // Lines already buffered are handed out first, one a call and without waiting, also after the
    // child has ended.
    if (take_line())
        return Read::Line;
    if (m_process->state() != QProcess::NotRunning) {
        // May wake for half a line or for the child's end, so both the line and the state are
        // looked at again.
        m_process->waitForReadyRead(wait_ms);
        if (take_line())
            return Read::Line;
        if (m_process->state() != QProcess::NotRunning)
            return Read::Waiting;
    }
    // The child has ended: what is left is the last line, maybe without a line end.
    if (take_line())
        return Read::Line;
    if (!m_drained && m_process->bytesAvailable() > 0) {
        *line = m_process->readAll();
        m_drained = true;
        return Read::Line;
    }
    // Done before Ended is reported, so that the log is complete when the caller sees it.
    drain_errors(true);
    return Read::Ended;
}

bool EngineChild::read_lines(const std::function<bool()>& stop_requested,
                             const std::function<void(const QByteArray&)>& on_line)
{
    // After a stop the loop runs on until Ended, so `on_line` still gets the buffered lines. Both
    // functions must be set, as neither is tested for being empty.
    bool stopped = false;
    QByteArray line;
    for (;;) {
        if (!stopped && stop_requested()) {
            terminate();
            stopped = true;
        }
        const Read read = read_line(&line, 100);
        if (read == Read::Ended)
            return stopped;
        if (read == Read::Line)
            on_line(line);
    }
}

EngineChild::Read EngineChild::read_available(QByteArray* buffer, int wait_ms)
{
    if (!m_process)
        return Read::Ended;
    drain_errors(m_process->state() == QProcess::NotRunning);
    end_on_outage();
    // Waits only when nothing is buffered, so output at hand is returned at once.
    if (m_process->bytesAvailable() == 0 && m_process->state() != QProcess::NotRunning)
        m_process->waitForReadyRead(wait_ms);
    const qint64 available = m_process->bytesAvailable();
    if (available > 0) {
        const qsizetype old_size = buffer->size();
        // Reads straight into the grown buffer and then trims it to what arrived. With 10 bytes
        // held and 4096 available it grows to 4106; a failed read gives -1, counted as 0, and
        // leaves the 10. Line here means some bytes, not a whole line.
        buffer->resize(old_size + available);
        const qint64 read = m_process->read(buffer->data() + old_size, available);
        buffer->resize(old_size + std::max<qint64>(read, 0));
        return Read::Line;
    }
    if (m_process->state() != QProcess::NotRunning)
        return Read::Waiting;
    drain_errors(true);
    return Read::Ended;
}

void EngineChild::terminate()
{
    if (m_process)
        end_child(*m_process);
    // Also runs when the child had already ended, to save its last error text. Output not yet read
    // stays available to the read methods.
    drain_errors(true);
}

int EngineChild::exit_code() const
{
    // -1 stands for no process or an abnormal end. The code means something only once the child
    // has ended.
    if (!m_process || m_process->exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process->exitCode();
}

bool EngineChild::running() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

bool restic_cache_ready()
{
    // The restore indexes share the folder, but they are no cache of the engine's.
    const QStringList entries =
        QDir(CACHE_PATH()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    return std::any_of(entries.begin(), entries.end(),
                       [](const QString& entry) { return entry != QLatin1String("snapshot-index"); });
}
