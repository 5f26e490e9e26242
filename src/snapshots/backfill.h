#pragma once

#include <QDate>
#include <QString>

// Filling in the history of snapshots made before it was kept: a few listings a day, so that an old
// computer's history grows back without weighing on it.

constexpr int DEFAULT_BACKFILL_PER_DAY = 12;

// How many older snapshots may be listed for the history in one day, from
// `[general] history_backfill_per_day` (0 switches filling in off).
int backfill_per_day();

// How many were listed on `day`, as kept beside the history.
int backfilled_on(const QDate& day);
// Counts one more listing on `day`.
void count_backfill(const QDate& day);
