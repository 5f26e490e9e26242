// What the client adds to the engine's own time: one backup cycle of BackupThread and one
// RestoreThread run against the bare engine started with the same command line and environment, on
// the same data set and the same devcloud storage. Runs alternate which side goes first; each run
// restores twice a side, in the order ABBA.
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
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "restore/restorethread.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <cstdlib>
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

double wall_seconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// With STOWVANE_BENCH_ENGINE_TIMES naming the log of bench/engine_timer (which then stands in for the
// engine): the seconds the engine children of `computer` ran within [from, to], wall clock. What is
// left of the window is the time of the side that started them. Without it: nothing.
std::optional<double> engine_time(const Computer& computer, double from, double to)
{
    const QString path = qEnvironmentVariable("STOWVANE_BENCH_ENGINE_TIMES");
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0.0;
    // The last part of the repository's address, as the timer writes it.
    QString repository = restic_repository(computer);
    while (repository.endsWith(QLatin1Char('/')))
        repository.chop(1);
    repository = repository.mid(repository.lastIndexOf(QLatin1Char('/')) + 1);
    double seconds = 0;
    while (!file.atEnd()) {
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        if (fields.size() != 4 || QString::fromLatin1(fields[0]) != repository)
            continue;
        const double start = fields[2].toDouble(), end = fields[3].toDouble();
        if (start >= from - 0.001 && end <= to + 0.001)
            seconds += end - start;
    }
    return seconds;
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
    double started = 0, cleaned = 0; // the engine's start, the end of the housekeeping (wall clock)
    double engine_phase = 0;         // from the one to the other
    double cpu = 0;                  // this process, which is the client here
    double engine_cpu = 0;           // the engine children it waited for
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
    cycle.started = logged_at(log, "Starting the engine backup.");
    cycle.cleaned = logged_at(log, "Snapshots cleaned.");
    cycle.engine_phase = cycle.cleaned - cycle.started;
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

// The client's and the bare side's own time, when the engine children were timed: what each side's
// window holds beyond its children.
QString own_times(double client_own, double bare_own)
{
    return QStringLiteral(" client_own=%1 bare_own=%2").arg(client_own, 0, 'f', 3).arg(bare_own, 0, 'f', 3);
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
    // One backup folder, nothing excluded, and no maintenance request after the cycle.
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
            double housekeeping = 0, bare_from = 0, bare_to = 0;
            for (int side = 0; side < 2; ++side) {
                ::sync(); // the other side's writes reach the disk before this side is timed
                if ((side == 0) == client_first) {
                    client = client_cycle(client_computer);
                } else {
                    const EngineSettings settings = engine_settings_from_config();
                    const EngineContext context = engine_context();
                    bare_from = wall_seconds();
                    bare = run_bare(engine_command(bare_computer, EngineOperation::Backup,
                                                   backup_arguments(settings, context.os, INCLUSIONS_PATH(),
                                                                    EXCLUSIONS_PATH()),
                                                   settings, context),
                                    errors);
                    require(bare, "backup");
                    housekeeping = bare_housekeeping(bare_computer, work.path());
                    bare_to = wall_seconds();
                }
            }
            const double engine_phase = client.engine_phase - housekeeping;
            QString line =
                QStringLiteral("backup %1 bare=%2 client=%3 housekeeping=%4 ratio=%5 client_cpu=%6 "
                               "engine_cpu=%7")
                    .arg(QLatin1String(kind))
                    .arg(bare.seconds, 0, 'f', 3)
                    .arg(engine_phase, 0, 'f', 3)
                    .arg(housekeeping, 0, 'f', 3)
                    .arg(engine_phase / bare.seconds, 0, 'f', 4)
                    .arg(client.cpu, 0, 'f', 3)
                    .arg(client.engine_cpu, 0, 'f', 3);
            const std::optional<double> client_engine =
                engine_time(client_computer, client.started, client.cleaned);
            const std::optional<double> bare_engine = engine_time(bare_computer, bare_from, bare_to);
            if (client_engine && bare_engine)
                line += own_times(client.engine_phase - *client_engine, (bare_to - bare_from) - *bare_engine);
            std::printf("%s\n", qPrintable(line));
            std::fflush(stdout);
        }

        // Two restores a side in the order ABBA, which cancels a drift of the disk's speed over the run.
        const QString snapshot_bare = latest_snapshot(bare_computer);
        const QString snapshot_client = latest_snapshot(client_computer);
        double bare_seconds = 0, client_own = 0, bare_own = 0;
        ClientRestore client;
        bool timed = true;
        for (int turn = 0; turn < 4; ++turn) {
            const bool client_turn = (turn == 0 || turn == 3) == client_first;
            const QString target = work.filePath(client_turn ? QStringLiteral("restored-client")
                                                             : QStringLiteral("restored-bare"));
            QDir(target).removeRecursively();
            ::sync();
            const double from = wall_seconds();
            if (client_turn) {
                const ClientRestore restored =
                    client_restore(client_computer, snapshot_client, target, dataset);
                client.seconds += restored.seconds;
                client.cpu += restored.cpu;
            } else {
                const EngineSettings settings = engine_settings_from_config();
                const BareRun bare = run_bare(command(bare_computer, EngineOperation::Restore,
                                                      restore_arguments(snapshot_bare, target, {}, settings)),
                                              errors);
                require(bare, "restore");
                bare_seconds += bare.seconds;
            }
            const double to = wall_seconds();
            const std::optional<double> engine =
                engine_time(client_turn ? client_computer : bare_computer, from, to);
            timed = timed && engine;
            (client_turn ? client_own : bare_own) += (to - from) - engine.value_or(0);
            QDir(target).removeRecursively();
        }
        QString line = QStringLiteral("restore bare=%1 client=%2 ratio=%3 client_cpu=%4")
                           .arg(bare_seconds / 2, 0, 'f', 3)
                           .arg(client.seconds / 2, 0, 'f', 3)
                           .arg(client.seconds / bare_seconds, 0, 'f', 4)
                           .arg(client.cpu / 2, 0, 'f', 3);
        if (timed)
            line += own_times(client_own / 2, bare_own / 2);
        std::printf("%s\n", qPrintable(line));
        std::fflush(stdout);
    }
    return 0;
}
