// The engine's output lines: backup progress, restore progress and the error lines that say the
// engine retries the storage, one line at a time.
#include "backup/progress.h"
#include "engine/outage.h"
#include "restore/restoreprogress.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

// Splits the input at newlines and passes each line to the backup, restore and retry parsers in
// turn, while the progress, meter and outage watch live on across lines. No result is compared, so
// only a crash or a sanitizer report fails an input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray output(reinterpret_cast<const char*>(data), qsizetype(size));
    BackupProgress progress;
    QDateTime status_updated_at;
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1765795977, Qt::UTC);
    RestoreMeter meter(ChosenSize{10, 1000, 2});
    meter.start_run(0, 2);
    OutageWatch watch(1000);
    qint64 at = 0;
    for (const QByteArray& line : output.split('\n')) {
        for (const Os os : {Os::Other, Os::Windows})
            (void)handle_backup_line(line, progress, status_updated_at, now, os);
        const QJsonDocument json = QJsonDocument::fromJson(line);
        // A line that is not valid JSON parses to a null document, so it skips the meter just as
        // an array does.
        if (json.isObject())
            if (const std::optional<EngineRestoreStatus> status = engine_restore_status(json.object()))
                meter.engine_status(*status, at);
        (void)retry_delay_ms(line);
        watch.note(line, at);
        (void)watch.due(at);
        (void)watch.retrying(at);
        // Time is counted in lines, not read from a clock, so an input replays identically: the
        // third line is seen at 200.
        at += 100;
    }
    (void)restore_percent_text(meter.status().percent);
    (void)backup_outcome(progress, false);
    return 0;
}
