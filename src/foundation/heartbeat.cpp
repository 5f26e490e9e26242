#include "heartbeat.h"

#include "clock.h"
#include "constants.h"
#include "files.h"
#include "logger.h"
#include "paths.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>

void heartbeat()
{
    // Once a second: replaced atomically, but not flushed to the disk each time.
    replace_file_quickly(HEARTBEAT_PATH(), QString::number(clock_unix_seconds(), 'f', 6).toUtf8());
}

std::optional<double> parse_heartbeat(const QString& text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

bool heartbeat_is_fresh(double stored_seconds, double now_seconds)
{
    // Strictly below the threshold. A time more than a moment ahead was written before the clock was
    // stepped back; no running copy writes such a time, so it is stale.
    constexpr double clock_slack_seconds = 2.0;
    return now_seconds - stored_seconds < 2.0 * HEARTBEAT_SECONDS &&
           stored_seconds - now_seconds <= clock_slack_seconds;
}

bool is_alive()
{
    const QString path = HEARTBEAT_PATH();
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return false;
    if (info.isSymLink() || !info.isFile()) {
        // No copy of the program writes anything but a plain file here: what stands in its place is
        // removed, so that the heartbeat can be written again.
        get_logger().error(QStringLiteral("%1 is not a plain file; it was removed.").arg(path));
        if (info.isDir() && !info.isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
        return false;
    }
    // An unreadable file reads as garbage: the start is refused once and the file is rewritten.
    const std::optional<double> stored = parse_heartbeat(get_generic(path).value_or(QString()));
    if (!stored) {
        heartbeat();
        return true;
    }
    return heartbeat_is_fresh(*stored, clock_unix_seconds());
}
