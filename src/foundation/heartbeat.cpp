#include "heartbeat.h"

#include "clock.h"
#include "constants.h"
#include "util.h"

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
    // Strictly below the threshold; a time in the future counts as alive.
    return now_seconds - stored_seconds < 2.0 * HEARTBEAT_SECONDS;
}

bool is_alive()
{
    const QString path = HEARTBEAT_PATH();
    if (!QFileInfo::exists(path))
        return false;
    // An unreadable file reads as garbage: the start is refused once and the file is rewritten.
    const std::optional<double> stored = parse_heartbeat(get_generic(path).value_or(QString()));
    if (!stored) {
        heartbeat();
        return true;
    }
    return heartbeat_is_fresh(*stored, clock_unix_seconds());
}
