// What proving that a backup restores costs, against the backups it proves: an hourly backup of a
// data set in which 1 % of the files changed, the daily restore check (20 files, 50 MB at most) and
// the weekly storage check (one part of 12), each through the client's own code against devcloud.
//
//   verification_bench DATASET [RUNS]
//
// Needs a session bus with an unlocked keyring (bench/run provides one). Prints one line per run:
//   hourly_backup=S restore_check=S restore_files=N restore_bytes=B storage_check=S stored_bytes=B

#include "support/devcloudprocess.h"

#include "backup/backupthread.h"
#include "backup/verifier.h"
#include "engine/operations.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "snapshots/snapshotloading.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void fail(const QString& what)
{
    std::fprintf(stderr, "verification_bench: %s\n", qPrintable(what));
    std::exit(1);
}

// One backup cycle of the worker, told to back up now; its seconds.
double backup_cycle()
{
    QElapsedTimer timer;
    timer.start();
    BackupThread worker(true);
    worker.set_sleep_ms(600000);
    QEventLoop loop;
    QObject::connect(&worker, &BackupThread::backup_complete, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (worker.failures_in_a_row() > 0)
            fail(QStringLiteral("a backup failed"));
    });
    poll.start(200);
    worker.start();
    loop.exec();
    const double seconds = double(timer.elapsed()) / 1000.0;
    worker.request_end();
    worker.wait();
    return seconds;
}

// Rewrites every hundredth file of the data set with new bytes of the same size.
void change_one_percent(const QString& dataset, int run)
{
    QStringList files;
    QDirIterator it(dataset, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    QRandomGenerator random(quint32(run + 1));
    for (qsizetype i = run % 100; i < files.size(); i += 100) {
        QByteArray bytes(QFileInfo(files[i]).size(), Qt::Uninitialized);
        for (char& byte : bytes)
            byte = char(random.generate());
        if (!write_bytes(files[i], bytes))
            fail(QStringLiteral("cannot rewrite ") + files[i]);
    }
}

qint64 stored_bytes(const QString& folder)
{
    qint64 bytes = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        bytes += it.fileInfo().size();
    }
    return bytes;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        fail(QStringLiteral("usage: verification_bench DATASET [RUNS]"));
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
    const std::optional<Computer> computer = sign_in_with_computer(QStringLiteral("bench-verify"));
    if (!computer)
        fail(QStringLiteral("cannot sign in"));
    // The checks are run by hand here, not after the backups.
    only_the_backup_runs();
    config().update([&](IniDocument& d) {
        d.set(QStringLiteral("inclusions"), QStringLiteral("paths"), dataset);
        d.set(QStringLiteral("exclusions"), QStringLiteral("paths"), QString());
        d.set(QStringLiteral("maintenance"), QStringLiteral("date"),
              clock_now().date().toString(QStringLiteral("yyyy-MM-dd")));
    });
    backup_cycle(); // the first backup, which the others build on
    for (int run = 0; run < runs; ++run) {
        change_one_percent(dataset, run);
        const double hourly = backup_cycle();
        // The snapshot's index, which the client makes after every backup anyway (for the restore
        // dialog), is there before the check, as it is when the check comes after the indexer.
        const QJsonArray listing = QJsonDocument::fromJson(list_snapshots(*computer).output).array();
        const QString newest =
            listing.isEmpty() ? QString() : listing.last().toObject().value("id").toString();
        if (newest.isEmpty() || !list_snapshot(
                                     *computer, newest, [] { return false; }, true)
                                     .index)
            fail(QStringLiteral("cannot list the newest snapshot"));
        QElapsedTimer timer;
        timer.start();
        const VerificationResult restored = Verifier(*computer, {}).run(newest, DueChecks{true, false});
        const double restore_check = double(timer.elapsed()) / 1000.0;
        if (restored.failure != FailureKind::None || restored.files_compared == 0)
            fail(QStringLiteral("the restore check did not pass"));
        timer.restart();
        const VerificationResult checked = Verifier(*computer, {}).run({}, DueChecks{false, true});
        const double storage_check = double(timer.elapsed()) / 1000.0;
        if (!checked.storage_checked)
            fail(QStringLiteral("the storage check did not pass"));
        std::printf("hourly_backup=%.2f restore_check=%.2f restore_files=%d restore_bytes=%lld "
                    "storage_check=%.2f stored_bytes=%lld\n",
                    hourly, restore_check, restored.files_compared,
                    static_cast<long long>(restored.bytes_compared), storage_check,
                    static_cast<long long>(stored_bytes(cloud.data_folder())));
        std::fflush(stdout);
    }
    return 0;
}
