// The engine's output lines: backup progress, and restore progress, one line at a time.
#include "backup/progress.h"
#include "restore/restorethread.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

// Splits arbitrary bytes at newlines and runs every line through both progress readers. The backup
// reader takes each line once per Os value, and one progress record and timestamp carry over from
// line to line, so backup_outcome judges the accumulated state. The fixed clock keeps runs
// repeatable.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray output(reinterpret_cast<const char*>(data), qsizetype(size));
    BackupProgress progress;
    QDateTime status_updated_at;
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1765795977, Qt::UTC);
    for (const QByteArray& line : output.split('\n')) {
        for (const Os os : {Os::Other, Os::Windows})
            (void)handle_backup_line(line, progress, status_updated_at, now, os);
        const QJsonDocument json = QJsonDocument::fromJson(line);
        if (json.isObject())
            if (const std::optional<double> percent = restore_percent(json.object()))
                (void)restore_progress_text(0, 3, *percent);
    }
    (void)backup_outcome(progress, false);
    return 0;
}
