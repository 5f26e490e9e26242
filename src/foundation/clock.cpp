/*
 * Gives the current time, which can be pinned to an instant or shifted by an offset. Both
 * overrides are atomics, so threads may read the clock while it is being set, and a fixed instant
 * wins over an offset.
 */
#include "clock.h"

#include <atomic>
#include <limits>

namespace {
// Zero and negative values are real times (1970 and before), so the lowest number marks "not
// fixed".
constexpr qint64 NOT_FIXED = std::numeric_limits<qint64>::min();
std::atomic<qint64> g_fixed_ms{NOT_FIXED};
std::atomic<qint64> g_offset_ms{0};
} // namespace

QDateTime clock_now()
{
    const qint64 fixed = g_fixed_ms.load(std::memory_order_relaxed);
    if (fixed != NOT_FIXED)
        return QDateTime::fromMSecsSinceEpoch(fixed);
    const qint64 offset = g_offset_ms.load(std::memory_order_relaxed);
    const QDateTime now = QDateTime::currentDateTime();
    return offset == 0 ? now : now.addMSecs(offset);
}

double clock_unix_seconds()
{
    return static_cast<double>(clock_now().toMSecsSinceEpoch()) / 1000.0;
}

void set_clock_fixed(const QDateTime& instant)
{
    g_fixed_ms.store(instant.isValid() ? instant.toMSecsSinceEpoch() : NOT_FIXED);
}

void set_clock_offset_ms(qint64 offset_ms)
{
    g_offset_ms.store(offset_ms);
}
