#include "appexit.h"

#include "foundation/logger.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <optional>

#if defined(Q_OS_UNIX)
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {
std::function<void(int)> g_handler;
std::optional<int> g_requested;
} // namespace

void exit_application(int code)
{
    if (g_handler) {
        g_handler(code);
        return;
    }
    // QCoreApplication::exit ends the loops that run now; a loop started later must still see it.
    g_requested = code;
    QCoreApplication::exit(code);
}

void set_exit_handler(std::function<void(int)> handler)
{
    g_handler = std::move(handler);
}

int run_event_loop()
{
    // A request that came early ends the loop at once with its code. The loop still runs once, so
    // Qt is ready again for the short loops of the ending program (the error-report sender's).
    if (const std::optional<int> requested = std::exchange(g_requested, std::nullopt))
        QTimer::singleShot(0, QCoreApplication::instance(),
                           [code = *requested] { QCoreApplication::exit(code); });
    const int code = QCoreApplication::exec();
    g_requested.reset();
    return code;
}

#if defined(Q_OS_UNIX)
namespace {
int g_signal_pipe[2] = {-1, -1};

void on_quit_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe[1], &byte, 1);
}
} // namespace

void install_quit_signal_handlers()
{
    if (g_signal_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0)
        return;
    // The handler only writes a byte; the quit itself runs on the GUI thread's event loop.
    auto* notifier =
        new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(g_signal_pipe[0], &byte, 1);
        get_logger().info("Quit application (signal).");
        exit_application(0);
    });
    struct sigaction action = {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}
#else
void install_quit_signal_handlers() {}
#endif
