// devcloud: a local stand-in for the account service, its REST and S3 storage and the error-report
// collector, for developers, the demo and the tests. Loopback only by default.

#include "certs.h"
#include "server.h"
#include "store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {
// Carries a signal to the main thread: the handler writes to the end at index 1, and main blocks
// reading the end at index 0.
int g_signal_pipe[2] = {-1, -1};

// Only async-signal-safe calls are allowed in a handler, and write() is one. Stopping the servers
// and saving the store are therefore left to main, which this byte wakes.
void on_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signal_pipe[1], &byte, 1);
}

// Returns the exit code for a wrong command line, so that main can return the call itself;
// failures during start give 1 instead.
int usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s --data DIR [--listen 127.0.0.1] [--port N] [--storage-port M] [--seed FILE] "
                 "[--storage rest|s3] [--s3-modules DIR] [--test-hooks] [--plain-http]\n",
                 program);
    return 2;
}
} // namespace

// Prepares the data folder, certificates and store, then registers the handlers, binds both ports
// and starts a thread for each server. The main thread prints the ready line and sleeps until
// SIGTERM or SIGINT, then shuts down in order and saves the store.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    devcloud::Options options;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        // Takes the option's value and moves i past it. An option at the very end gets an empty
        // string, so a trailing --data leads to the usage text and a trailing --port becomes 0,
        // which means any free port.
        const auto next = [&]() -> QString {
            return i + 1 < argc ? QString::fromLocal8Bit(argv[++i]) : QString();
        };
        if (argument == QLatin1String("--data"))
            options.data = next();
        else if (argument == QLatin1String("--listen"))
            options.listen = next();
        else if (argument == QLatin1String("--port"))
            options.port = next().toInt();
        else if (argument == QLatin1String("--storage-port"))
            options.storage_port = next().toInt();
        else if (argument == QLatin1String("--seed"))
            options.seed = next();
        else if (argument == QLatin1String("--storage"))
            options.storage = next();
        else if (argument == QLatin1String("--s3-modules"))
            options.s3_modules = next();
        else if (argument == QLatin1String("--test-hooks"))
            options.test_hooks = true;
        else if (argument == QLatin1String("--plain-http"))
            options.plain_http = true;
        else
            return usage(argv[0]);
    }
    if (options.data.isEmpty() ||
        (options.storage != devcloud::STORAGE_REST && options.storage != devcloud::STORAGE_S3))
        return usage(argv[0]);
    if (options.plain_http && !options.listen.startsWith(QLatin1String("127.")) &&
        options.listen != QLatin1String("::1") && options.listen != QLatin1String("localhost")) {
        std::fprintf(stderr, "devcloud: --plain-http listens on a loopback address only\n");
        return 2;
    }
    // Made absolute because the paths derived from it are passed on to other code and printed in
    // the ready line, where a relative path would depend on the reader's working directory.
    options.data = QFileInfo(options.data).absoluteFilePath();
    QDir().mkpath(options.data);
    // The owner needs the execute bit as well, since a directory cannot be entered without it.
    QFile::setPermissions(options.data,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QString error;
    // Needed with --plain-http too: the S3 storage is given the server certificate, and the ready
    // line names ca.pem.
    if (!devcloud::ensure_certificates(options.data, &error)) {
        std::fprintf(stderr, "devcloud: %s\n", qPrintable(error));
        return 1;
    }
    devcloud::Store store(options.data);
    if (!store.load_or_seed(options.seed, options.storage, &error)) {
        std::fprintf(stderr, "devcloud: %s\n", qPrintable(error));
        return 1;
    }

    const std::string cert = (options.data + QStringLiteral("/server.pem")).toStdString();
    const std::string key = (options.data + QStringLiteral("/server.key")).toStdString();
    // Held through the base class, so the rest of main is the same with and without TLS.
    std::unique_ptr<httplib::Server> account_server_owner;
    if (options.plain_http)
        account_server_owner = std::make_unique<httplib::Server>();
    else
        account_server_owner = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    httplib::Server& account_server = *account_server_owner;
    httplib::Server storage_server;
    // An SSLServer is invalid when its certificate or key could not be loaded, for example after
    // one of the files was damaged.
    if (!account_server.is_valid()) {
        std::fprintf(stderr, "devcloud: the TLS certificate in %s cannot be used\n",
                     qPrintable(options.data));
        return 1;
    }

    devcloud::Service service(store, options);
    // The S3 storage runs while an account uses it.
    devcloud::S3Server s3;
    // The store is asked as well as the option, because accounts kept from an earlier run may use
    // S3 even when this run was started with REST storage.
    if (options.storage == devcloud::STORAGE_S3 || store.any_s3_account()) {
        service.s3_settings = {options.s3_modules,
                               QStringLiteral(DEVCLOUD_S3_LAUNCHER),
                               store.s3_folder(),
                               options.listen,
                               options.data + QStringLiteral("/server.pem"),
                               options.data + QStringLiteral("/server.key"),
                               store.s3_key(),
                               store.s3_secret()};
        if (!s3.start(service.s3_settings, &error)) {
            std::fprintf(stderr, "devcloud: %s\n", qPrintable(error));
            return 1;
        }
        service.s3 = &s3;
    }
    // Both servers share this hook, which runs ahead of their routes; its return value tells
    // httplib whether the request still has to be routed.
    for (httplib::Server* server : {&account_server, &storage_server}) {
        server->set_pre_routing_handler(
            [&service](const httplib::Request& request, httplib::Response& response) {
                return service.before_routing(request, response);
            });
    }
    account_server.set_post_routing_handler(
        [&service](const httplib::Request& request, httplib::Response& response) {
            service.after_routing(request, response);
        });
    service.register_account_api(account_server);
    service.register_collector(account_server);
    if (options.test_hooks)
        service.register_test_hooks(account_server);
    service.register_storage(storage_server);
    // Flushed after each request, because stdout is buffered in blocks when it goes to a file or
    // pipe and the lines would otherwise show up late.
    account_server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        std::printf("%s %s %d\n", request.method.c_str(), request.path.c_str(), response.status);
        std::fflush(stdout);
    });

    const std::string host = options.listen.toStdString();
    // Binding is separate from listening so that the real port is known before any request is
    // served. With --port 8443 the result is 8443, or -1 if it is taken; with 0 the system picks a
    // free port and its number is returned.
    const int port = options.port > 0 ? (account_server.bind_to_port(host, options.port) ? options.port : -1)
                                      : account_server.bind_to_any_port(host);
    const int storage_port =
        options.storage_port > 0
            ? (storage_server.bind_to_port(host, options.storage_port) ? options.storage_port : -1)
            : storage_server.bind_to_any_port(host);
    if (port <= 0 || storage_port <= 0) {
        std::fprintf(stderr, "devcloud: cannot listen on %s\n", host.c_str());
        return 1;
    }
    const QString shown_host = options.listen.contains(QLatin1Char(':'))
                                   ? QStringLiteral("[%1]").arg(options.listen)
                                   : options.listen;
    // Set after binding, which decides the port, and before the threads start, so no handler can
    // run while it is being changed.
    service.storage_url = QStringLiteral("http://%1:%2").arg(shown_host).arg(storage_port);

    // The pipe has to exist before the handlers are installed, or an early signal would write to
    // descriptor -1 and be lost.
    if (::pipe(g_signal_pipe) != 0)
        return 1;
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    // listen_after_bind() blocks until the server is stopped, so each server needs its own thread.
    std::thread account_thread([&] { account_server.listen_after_bind(); });
    std::thread storage_thread([&] { storage_server.listen_after_bind(); });
    // Holds back the ready line until both servers are running, so a program that waits for that
    // line can connect at once.
    while (!account_server.is_running() || !storage_server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const QString s3_text =
        service.s3 ? QStringLiteral(" s3=https://%1:%2").arg(shown_host).arg(s3.port()) : QString();
    std::printf("devcloud ready base=%s://%s:%d storage=%s ca=%s%s\n", options.plain_http ? "http" : "https",
                qPrintable(shown_host), port, qPrintable(service.storage_url),
                qPrintable(options.data + QStringLiteral("/ca.pem")), qPrintable(s3_text));
    std::fflush(stdout);

    char byte = 0;
    // A signal can interrupt the read itself, which then fails with EINTR; the next round picks up
    // the byte that the handler wrote.
    while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // Stopping makes the listen calls return, which lets the joins finish. The store is saved
    // last, when no server thread is left to change it.
    account_server.stop();
    storage_server.stop();
    account_thread.join();
    storage_thread.join();
    s3.stop();
    store.save();
    return 0;
}
