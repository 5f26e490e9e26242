/*
 * Limits how many older snapshots are listed a day: the cap comes from the settings, the count
 * from a small JSON file that holds one day.
 */
#include "backfill.h"

#include "foundation/config.h"
#include "foundation/files.h"
#include "snapshots/history.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
QString count_path()
{
    return HISTORY_FOLDER_PATH() + QStringLiteral("/filled-in.json");
}
} // namespace

int backfill_per_day()
{
    bool ok = false;
    const int cap = config()
                        .value(QStringLiteral("general"), QStringLiteral("history_backfill_per_day"),
                               QString::number(DEFAULT_BACKFILL_PER_DAY))
                        .trimmed()
                        .toInt(&ok);
    // Text that is not a whole number gives the default of 12; -5 becomes 0 and 20000 becomes
    // 10000.
    return ok ? std::clamp(cap, 0, 10000) : DEFAULT_BACKFILL_PER_DAY;
}

int backfilled_on(const QDate& day)
{
    QFile file(count_path());
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QJsonObject kept = QJsonDocument::fromJson(file.read(4096)).object();
    // A count kept for another day reads as 0, so a new day needs no reset.
    if (kept.value(QStringLiteral("day")).toString() != day.toString(Qt::ISODate))
        return 0;
    return std::max(kept.value(QStringLiteral("listed")).toInt(), 0);
}

void count_backfill(const QDate& day)
{
    // After 3 on the same day this writes 4; on a new day it writes 1 over the old count.
    const QJsonObject kept{{QStringLiteral("day"), day.toString(Qt::ISODate)},
                           {QStringLiteral("listed"), backfilled_on(day) + 1}};
    if (QDir().mkpath(HISTORY_FOLDER_PATH()))
        replace_file_quickly(count_path(), QJsonDocument(kept).toJson(QJsonDocument::Compact));
}
