/*
 * Runs a Node.js script as a child process and follows it through two pipes. start() checks what
 * is needed, prepares the arguments and environment before it forks, then blocks until the child
 * prints a line with its port. stop() closes the child's input, signals the child and reaps it.
 * One mutex guards the pid, the pipe ends and the port for the whole of a start or stop, so
 * running() and port() wait until either has finished.
 */
#include "s3server.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace devcloud {

namespace {
constexpr int READY_TIMEOUT_MS = 60000;

// The C strings of a list, kept alive for execve.
struct CStrings
{
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
    explicit CStrings(const QStringList& list)
    {
        for (const QString& item : list)
            storage.push_back(item.toLocal8Bit());
        // Iterates by reference, and only once `storage` is complete, so each pointer leads into a
        // buffer this object owns.
        for (QByteArray& item : storage)
            pointers.push_back(item.data());
        // execve finds the end of both its lists by a null pointer.
        pointers.push_back(nullptr);
    }
};

// Reads from `fd` until a whole line arrives, the child closes it, or the time is up.
QByteArray read_line(int fd, int timeout_ms)
{
    QByteArray line;
    // One deadline for the whole line: a line that arrives in pieces, or a poll cut short by a
    // signal, does not restart the time allowed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!line.contains('\n')) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // Zero means that every write end is closed. start() closes its own copy after the fork,
        // so a child that dies early ends the wait here, not at the timeout.
        if (got <= 0)
            break;
        line.append(buffer, qsizetype(got));
    }
    return line;
}
} // namespace

bool S3Server::start(const S3Settings& settings, QString* error)
{
    std::lock_guard lock(m_mutex);
    // With a child already recorded, the new settings are ignored and the call succeeds.
    if (m_pid > 0)
        return true;
    m_settings = settings;
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        *error = QStringLiteral("the S3 storage needs Node.js (node), which is not installed: run "
                                "scripts/install-deps");
        return false;
    }
    if (!QFileInfo::exists(settings.modules + QStringLiteral("/s3rver/package.json"))) {
        *error = QStringLiteral("the S3 storage needs s3rver, which is not installed in %1: run "
                                "scripts/install-deps with the build folder")
                     .arg(settings.modules);
        return false;
    }
    QDir().mkpath(settings.data);

    // Built before the fork, because allocating memory in the child would not be
    // async-signal-safe. `m_port` is 0 until a first start has succeeded.
    const CStrings arguments({node, settings.launcher, settings.modules, settings.data, settings.address,
                              QString::number(m_port), settings.certificate, settings.private_key});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DEVCLOUD_S3_KEY"), settings.key_id);
    environment.insert(QStringLiteral("DEVCLOUD_S3_SECRET"), settings.secret);
    const CStrings variables(environment.toStringList());

    int input[2];
    int output[2];
    // O_CLOEXEC drops the original pipe ends at execve, while the copies dup2 makes on standard
    // input and output stay open. Without it the child would hold the write end of its own input
    // and never see it close.
    if (::pipe2(input, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here: the parent has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl took effect, no death signal would come; a changed
        // parent pid reveals that case.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::execve(arguments.pointers[0], arguments.pointers.data(), variables.pointers.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    if (pid < 0) {
        ::close(input[1]);
        ::close(output[0]);
        *error = QStringLiteral("the S3 storage could not be started");
        return false;
    }
    // Recorded before the wait, so that stop_locked() can clean up if no ready line comes.
    m_pid = pid;
    m_stdin = input[1];
    m_stdout = output[0];

    const QByteArray line = read_line(m_stdout, READY_TIMEOUT_MS);
    const qsizetype at = line.indexOf("s3 ready port=");
    // The marker is 14 characters long: "s3 ready port=9000" gives 9000. A missing marker or a
    // tail that is not a number gives 0, which counts as a failed start.
    const int port = at < 0 ? 0 : line.mid(at + 14).trimmed().toInt();
    if (port <= 0) {
        // The mutex is already held and is not recursive, so stop() would deadlock here.
        stop_locked();
        *error = QStringLiteral("the S3 storage did not start (its errors are above)");
        return false;
    }
    m_port = port;
    return true;
}

void S3Server::stop()
{
    std::lock_guard lock(m_mutex);
    stop_locked();
}

void S3Server::stop_locked()
{
    if (m_pid <= 0)
        return;
    ::close(m_stdin);
    ::kill(m_pid, SIGTERM);
    int status = 0;
    bool ended = false;
    // Up to 500 polls 10 ms apart give the child about 5 seconds to end by itself.
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }
    ::close(m_stdout);
    // `m_port` keeps its value, so the next start asks for the same port.
    m_pid = -1;
    m_stdin = m_stdout = -1;
}

bool S3Server::running() const
{
    std::lock_guard lock(m_mutex);
    return m_pid > 0;
}

int S3Server::port() const
{
    std::lock_guard lock(m_mutex);
    return m_port;
}

} // namespace devcloud
