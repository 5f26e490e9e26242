#pragma once

#include "engine/plainerrors.h"
#include "restore/restoreprogress.h"
#include "restore/restorethread.h"

#include <QString>
#include <QStringList>

// What a restore says while it runs and when it ends, in the user's language.

// A count as the user's language writes it ("1,234").
QString restore_count_text(qint64 count);
// The warning's text when chosen paths did not arrive: how many, and the first few.
QString missing_files_text(const QString& target, const QStringList& missing);
// The result box's text: what was restored where, what was kept beside, skipped or already there,
// and what could not be put in place.
QString restore_report_text(const RestoreReport& report);
// The notice's text: the share done, then the bytes, the files and the time left once they are known;
// or that the restore waits for the storage to be free.
QString restore_status_text(const RestoreStatus& status);
// The failure box's text, with the engine's reason where the restore has one (restore_failure).
QString restore_failed_text(FailureKind why);
