// Repeats one hot path of the client N times, for valgrind's callgrind, which counts instructions
// the same way on every run. Only the repetitions are instrumented (run callgrind with
// --instr-atstart=no); bench/run divides the count by N.
//
//   hotpaths_bench progress|log|config N
//
//   progress  one line of the engine's backup output, as the backup worker handles it
//   log       one record written by the logger
//   config    one configuration change and the save that follows it

#include "backup/progress.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/paths.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>

namespace {
// A status message as the engine prints it many times a second while it backs up.
QByteArray status_line(int i)
{
    return QStringLiteral("{\"message_type\":\"status\",\"seconds_elapsed\":%1,\"percent_done\":0.%2,"
                          "\"total_files\":20000,\"files_done\":%3,\"total_bytes\":1073741824,"
                          "\"bytes_done\":%4,\"current_files\":[\"/home/ann/Documents/Reports 2026/"
                          "quarter %3.xlsx\",\"/home/ann/Pictures/Holiday/beach %3.jpg\"]}\n")
        .arg(i / 60)
        .arg(i % 100, 2, 10, QLatin1Char('0'))
        .arg(i)
        .arg(qint64(i) * 53687)
        .toUtf8();
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc < 3) {
        std::fputs("usage: hotpaths_bench progress|log|config N\n", stderr);
        return 2;
    }
    const char* path = argv[1];
    const int count = std::atoi(argv[2]);
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    if (!setup_data_directory() || !init_config())
        return 1;
    Logger& logger = get_logger();

    if (std::strcmp(path, "progress") == 0) {
        // The lines are made beforehand: only their handling is instrumented.
        QList<QByteArray> lines;
        for (int i = 0; i < count; ++i)
            lines.append(status_line(i));
        BackupProgress progress;
        QDateTime status_updated_at = clock_now();
        int writes = 0;
        CALLGRIND_START_INSTRUMENTATION;
        for (const QByteArray& line : lines) {
            const std::optional<ProgressUpdate> update =
                handle_backup_line(line, progress, status_updated_at, clock_now(), Os::Other);
            writes += update && update->write;
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        std::printf("%d lines, %d writes\n", count, writes);
    } else if (std::strcmp(path, "log") == 0) {
        CALLGRIND_START_INSTRUMENTATION;
        for (int i = 0; i < count; ++i)
            logger.info(QStringLiteral("Inside get_computer, response: 200"));
        CALLGRIND_STOP_INSTRUMENTATION;
    } else if (std::strcmp(path, "config") == 0) {
        CALLGRIND_START_INSTRUMENTATION;
        for (int i = 0; i < count; ++i)
            config().set(QStringLiteral("general"), QStringLiteral("max_upload_kibs"), QString::number(i));
        CALLGRIND_STOP_INSTRUMENTATION;
    } else {
        return 2;
    }
    return 0;
}
