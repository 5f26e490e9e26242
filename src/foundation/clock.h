#pragma once

#include <QDateTime>

// The one clock of the program. Tests move it to check rules that depend on time (the day's log
// file, the stuck-backup watchdog, the single-instance threshold) without waiting.
QDateTime clock_now();
// Seconds since the epoch with the fractional part.
double clock_unix_seconds();

// Test seams: a fixed instant (an invalid QDateTime lets the real time flow again) or an offset.
void set_clock_fixed(const QDateTime& instant);
void set_clock_offset_ms(qint64 offset_ms);
