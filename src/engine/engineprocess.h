#pragma once

#include "engine/apirestic.h"
#include "engine/outage.h"
#include "foundation/result.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>

#include <functional>
#include <memory>

// Running the engine: the thin layer that starts children. Children get exactly the environment of
// their command, never a console window on Windows, and are started directly, without a shell.

struct FinishedProcess
{
    bool started = false;
    int exit_code = -1;
    QByteArray output;
    QByteArray errors;
    // Why the engine could not be started or did not end normally.
    QString error;
    // Ended because its caller was asked to stop.
    bool stopped = false;
    // Ended because it ran past its command's time limit.
    bool timed_out = false;
    // Ended because the storage did not answer (or is full) for longer than the command may wait;
    // None otherwise.
    FailureKind outage = FailureKind::None;
    // Started and ended normally with exit code 0.
    bool succeeded() const { return started && exit_code == 0; }
    QString describe() const;
};

// Why a finished run failed: the outage that ended it, else what its exit code and its error output
// say (plainerrors.h).
FailureKind failure_of(const FinishedProcess& finished);

enum EngineCapture
{
    CaptureNothing = 0,
    CaptureOutput = 1,
    CaptureErrors = 2,
};

// Asked about every 100 ms while an engine child runs; once it says yes the child is ended.
using StopRequested = std::function<bool()>;

// The wait mode: start, wait for the end, return the finished process. A stop, the command's time
// limit, or an outage longer than the command's patience ends the child (a polite request, then a
// kill) and the result says so. The error output is read as it comes, whether captured or not.
FinishedProcess run_engine_wait(const EngineCommand& command, int capture, const StopRequested& stop = {});

// The pipe mode: a running child whose output is read line by line as it comes; its error output
// is appended to a log file. Owned and used by one thread.
class EngineChild
{
public:
    EngineChild();
    ~EngineChild();

    Status start(const EngineCommand& command, const QString& error_log_path);

    enum class Read
    {
        Line,
        Waiting, // nothing within the wait; ask again
        Ended,
    };
    // One line without its line end; waits at most `wait_ms` for it.
    Read read_line(QByteArray* line, int wait_ms);
    // Whatever output has arrived (waiting at most `wait_ms` for some), appended to `buffer`; Ended
    // once the child has ended and everything was read.
    Read read_available(QByteArray* buffer, int wait_ms);
    // Hands every output line to `on_line` until the output ends. `stop_requested` is asked about
    // every 100 ms; once it says yes the child is ended (once) and what it still wrote is drained.
    // True when the run was stopped that way.
    bool read_lines(const std::function<bool()>& stop_requested,
                    const std::function<void(const QByteArray&)>& on_line);
    // Ends the child: a polite request, then, after a short grace, a kill.
    void terminate();
    int exit_code() const;
    bool running() const;
    // Whether the engine has been retrying a storage that does not answer of late.
    bool storage_not_answering() const { return m_watch.retrying(m_clock.elapsed()); }
    // The outage that ended the run (see run_engine_wait); None otherwise.
    FailureKind outage() const { return m_outage; }

private:
    // Moves what the child wrote to its error output into the log, line by line with every address's
    // user part removed; `all` also writes an unfinished last line.
    void drain_errors(bool all);

    // Ends the child once an outage has lasted longer than its command's patience.
    void end_on_outage();

    std::unique_ptr<QProcess> m_process;
    OutageWatch m_watch;
    QElapsedTimer m_clock;
    FailureKind m_outage = FailureKind::None;
    bool m_drained = false;
    std::unique_ptr<QFile> m_error_log;
    QByteArray m_error_line;
};

// Prepares a QProcess for an engine child: as above, with its input the null device (an engine that
// asks for a password must fail, not wait for an answer that never comes), and the child ends with the client
// even when the client dies (on Linux it is signalled when the thread that started it ends; on Windows it
// joins a job object that ends it when the client's last handle closes).
void prepare_engine_process(QProcess& process, bool low_priority = false);
// Call once the engine child has started.
void adopt_engine_process(QProcess& process);

// Whether the engine's cache folder holds at least one entry.
bool restic_cache_ready();
