// What the client adds to the engine's own time: one backup cycle of BackupThread and one
// RestoreThread run against the bare engine started with the same command line and environment, on
// the same data set and the same devcloud storage. Runs alternate which side goes first.
//
//   engine_overhead_bench DATASET [RUNS]
//
// Needs a session bus with an unlocked keyring (bench/run provides one). Prints one line per run:
//   backup fresh|unchanged bare=S client=S housekeeping=S ratio=R client_cpu=S engine_cpu=S
//   restore bare=S client=S ratio=R client_cpu=S

#include "support/devcloudprocess.h"

#include "account/api.h"
#include "backup/backupthread.h"
#include "backup/progress.h"
#include "engine/operations.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/util.h"
#include "restore/restorethread.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

double now_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double cpu_seconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct BareRun
{
    double seconds = 0;
    int exit_code = -1;
};

// The engine started directly with exactly the command's arguments and environment; its output goes
// to `output_path` (by default nowhere, the fastest reader there is), its errors to `errors_path`.
BareRun run_bare(const EngineCommand& command, const QString& errors_path,
                 const QString& output_path = QStringLiteral("/dev/null"))
{
    std::vector<QByteArray> strings;
    strings.push_back(command.program.toLocal8Bit());
    for (const QString& argument : command.arguments)
        strings.push_back(argument.toLocal8Bit());
    const size_t argc = strings.size();
    for (auto it = command.environment.begin(); it != command.environment.end(); ++it)
        strings.push_back((it.key() + QLatin1Char('=') + it.value()).toLocal8Bit());
    std::vector<char*> argv, envp;
    for (size_t i = 0; i < strings.size(); ++i)
        (i < argc ? argv : envp).push_back(strings[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray out = output_path.toLocal8Bit(), err = errors_path.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    BareRun run;
    const double start = now_seconds();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    run.seconds = now_seconds() - start;
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

EngineCommand command(const Computer& computer, EngineOperation operation, const QStringList& arguments)
{
    return engine_command(computer, operation, arguments, engine_settings_from_config(), engine_context());
}

[[noreturn]] void fail(const QString& what)
{
    std::fprintf(stderr, "engine_overhead_bench: %s\n", qPrintable(what));
    std::exit(1);
}

void require(const BareRun& run, const char* what)
{
    if (run.exit_code != 0)
        fail(QStringLiteral("the bare %1 failed (exit code %2)").arg(QLatin1String(what)).arg(run.exit_code));
}

Computer new_computer(const QString& name)
{
    const std::optional<Computer> computer =
        create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, name, QStringLiteral("Linux")).computer;
    if (!computer)
        fail(QStringLiteral("cannot create the computer ") + name);
    if (init_repo(*computer).exit_code != 0)
        fail(QStringLiteral("cannot initialise the repository of ") + name);
    return *computer;
}

// What a cycle runs after the backup, bare: unlock, the snapshot list, the tags it plans, forget
// and the cache clean-up. Returns the seconds they took together.
double bare_housekeeping(const Computer& computer, const QString& work)
{
    const QString errors = work + QStringLiteral("/bare-errors.txt");
    const QString listing = work + QStringLiteral("/snapshots.json");
    const EngineSettings settings = engine_settings_from_config();
    double seconds = 0;
    const auto timed = [&](const EngineCommand& step, const char* what, const QString& output) {
        const BareRun run = output.isEmpty() ? run_bare(step, errors) : run_bare(step, errors, output);
        require(run, what);
        seconds += run.seconds;
    };
    timed(command(computer, EngineOperation::Unlock, unlock_arguments()), "unlock", {});
    timed(command(computer, EngineOperation::Snapshots, snapshots_arguments(settings)), "snapshots", listing);
    QFile file(listing);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("no snapshot list"));
    for (const auto& [id, tag] : plan_snapshot_tags(QJsonDocument::fromJson(file.readAll()).array()))
        timed(command(computer, EngineOperation::Tag, tag_arguments(tag, id)), "tag", {});
    timed(command(computer, EngineOperation::Forget, forget_arguments()), "forget", {});
    timed(command(computer, EngineOperation::CacheCleanup, cache_cleanup_arguments(settings)), "cache", {});
    return seconds;
}

struct ClientCycle
{
    double engine_phase = 0; // from the engine's start to the end of the cycle
    double cpu = 0;          // this process, which is the client here
    double engine_cpu = 0;   // the engine children it waited for
};

// The general log's time of the last line that contains `text`, in seconds since the epoch.
double logged_at(const QByteArray& log, const QByteArray& text)
{
    const qsizetype at = log.lastIndexOf(text);
    if (at < 0)
        fail(QStringLiteral("the log lacks ") + QString::fromUtf8(text));
    const qsizetype line = log.lastIndexOf('\n', at) + 1;
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(log.mid(line, 23)),
                                                 QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    return double(when.toMSecsSinceEpoch()) / 1000.0;
}

ClientCycle client_cycle(const Computer& computer)
{
    config().set(QStringLiteral("meta"), QStringLiteral("computer_id"), QString::number(computer.id));
    const QString log_path = general_log_path(clock_now().date());
    const qint64 log_start = QFileInfo(log_path).size();
    const double cpu_before = cpu_seconds(RUSAGE_SELF), children_before = cpu_seconds(RUSAGE_CHILDREN);

    BackupThread worker(true);
    worker.set_sleep_ms(qint64(3600) * 1000);
    QEventLoop loop;
    QObject::connect(&worker, &BackupThread::backup_complete, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    worker.start();
    loop.exec();
    worker.request_end();
    worker.wait();

    ClientCycle cycle;
    cycle.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    cycle.engine_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
    QFile file(log_path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(log_start))
        fail(QStringLiteral("cannot read the general log"));
    const QByteArray log = file.readAll();
    if (!log.contains("backup_finished=True"))
        fail(QStringLiteral("the client's backup did not finish:\n") + QString::fromUtf8(log));
    cycle.engine_phase =
        logged_at(log, "Backup process finished") - logged_at(log, "Starting the engine backup.");
    return cycle;
}

struct ClientRestore
{
    double seconds = 0;
    double cpu = 0;
};

ClientRestore client_restore(const Computer& computer, const QString& snapshot, const QString& target,
                             const QString& dataset)
{
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const double start = now_seconds();
    RestoreThread worker(DEVCLOUD_PASSWORD, QString::number(computer.id), snapshot, target, {dataset});
    bool restored = false;
    QEventLoop loop;
    QObject::connect(&worker, &RestoreThread::restored, &loop, [&] { restored = true; });
    QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    worker.start();
    loop.exec();
    worker.wait();
    if (!restored)
        fail(QStringLiteral("the client's restore failed"));
    return {now_seconds() - start, cpu_seconds(RUSAGE_SELF) - cpu_before};
}

QString latest_snapshot(const Computer& computer)
{
    const QJsonArray snapshots = QJsonDocument::fromJson(list_snapshots(computer).output).array();
    if (snapshots.isEmpty())
        fail(QStringLiteral("no snapshot to restore"));
    return snapshots.last().toObject().value(QStringLiteral("id")).toString();
}

void print_backup(const char* kind, double bare, const ClientCycle& client, double housekeeping)
{
    const double engine_phase = client.engine_phase - housekeeping;
    std::printf("backup %s bare=%.3f client=%.3f housekeeping=%.3f ratio=%.4f client_cpu=%.3f "
                "engine_cpu=%.3f\n",
                kind, bare, engine_phase, housekeeping, engine_phase / bare, client.cpu, client.engine_cpu);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        fail(QStringLiteral("usage: engine_overhead_bench DATASET [RUNS]"));
    const QString dataset = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;

    DevCloud cloud;
    if (!setup_data_directory() || !init_config())
        fail(QStringLiteral("cannot prepare the data directory"));
    init_translator();
    if (!cloud.start(QJsonObject{{"accounts", QJsonArray{QJsonObject{{"username", DEVCLOUD_USER},
                                                                     {"password", DEVCLOUD_PASSWORD},
                                                                     {"available", 1e13},
                                                                     {"used", 0}}}}}))
        fail(QStringLiteral("devcloud did not start"));
    if (!sign_in_with_computer(QStringLiteral("bench-first")))
        fail(QStringLiteral("cannot sign in"));
    // One backup folder, nothing excluded, hourly, and no maintenance request after the cycle.
    config().update([&](IniDocument& d) {
        d.set(QStringLiteral("inclusions"), QStringLiteral("paths"), dataset);
        d.set(QStringLiteral("exclusions"), QStringLiteral("paths"), QString());
        d.set(QStringLiteral("maintenance"), QStringLiteral("date"),
              clock_now().date().toString(QStringLiteral("yyyy-MM-dd")));
    });
    QDir work(QDir::home().filePath(QStringLiteral("bench")));
    work.mkpath(QStringLiteral("."));
    const QString errors = work.filePath(QStringLiteral("bare-errors.txt"));
    // The lists a cycle writes before its backup, so a bare run that goes first reads the same files.
    save_generic(INCLUSIONS_PATH(), dataset + QLatin1Char('\n'));
    save_generic(EXCLUSIONS_PATH(), QStringLiteral("\n"));

    for (int run = 0; run < runs; ++run) {
        const Computer bare_computer = new_computer(QStringLiteral("bench-bare-%1").arg(run));
        const Computer client_computer = new_computer(QStringLiteral("bench-client-%1").arg(run));
        const bool client_first = run % 2 == 1;
        for (const char* kind : {"fresh", "unchanged"}) {
            ClientCycle client;
            BareRun bare;
            double housekeeping = 0;
            for (int side = 0; side < 2; ++side) {
                ::sync(); // the other side's writes reach the disk before this side is timed
                if ((side == 0) == client_first) {
                    client = client_cycle(client_computer);
                } else {
                    const EngineSettings settings = engine_settings_from_config();
                    const EngineContext context = engine_context();
                    bare = run_bare(engine_command(bare_computer, EngineOperation::Backup,
                                                   backup_arguments(settings, context.os, INCLUSIONS_PATH(),
                                                                    EXCLUSIONS_PATH()),
                                                   settings, context),
                                    errors);
                    require(bare, "backup");
                    housekeeping = bare_housekeeping(bare_computer, work.path());
                }
            }
            print_backup(kind, bare.seconds, client, housekeeping);
        }

        const QString snapshot_bare = latest_snapshot(bare_computer);
        const QString snapshot_client = latest_snapshot(client_computer);
        const QString target_bare = work.filePath(QStringLiteral("restored-bare"));
        const QString target_client = work.filePath(QStringLiteral("restored-client"));
        BareRun bare;
        ClientRestore client;
        for (int side = 0; side < 2; ++side) {
            ::sync();
            if ((side == 0) == client_first) {
                client = client_restore(client_computer, snapshot_client, target_client, dataset);
            } else {
                const EngineSettings settings = engine_settings_from_config();
                bare = run_bare(command(bare_computer, EngineOperation::Restore,
                                        restore_arguments(snapshot_bare, target_bare, {dataset}, settings)),
                                errors);
                require(bare, "restore");
            }
        }
        std::printf("restore bare=%.3f client=%.3f ratio=%.4f client_cpu=%.3f\n", bare.seconds,
                    client.seconds, client.seconds / bare.seconds, client.cpu);
        std::fflush(stdout);
        QDir(target_bare).removeRecursively();
        QDir(target_client).removeRecursively();
    }
    return 0;
}
