#pragma once

#include "backup/backupthread.h"

#include <QtTest>

#include <functional>

// Runs one cycle of a backup worker told to back up now, with the real engine, and ends the worker:
// true when the cycle completed, false when it failed or did not end within four minutes. `during`
// runs while the cycle works.
inline bool run_backup_cycle(const std::function<void(BackupThread&)>& during = {})
{
    int complete = 0;
    BackupThread worker(true);
    worker.set_sleep_ms(600000);
    QObject receiver;
    QObject::connect(
        &worker, &BackupThread::backup_complete, &receiver, [&] { ++complete; }, Qt::QueuedConnection);
    worker.start();
    if (during)
        during(worker);
    const bool ended =
        QTest::qWaitFor([&] { return complete > 0 || worker.failures_in_a_row() > 0; }, 240000);
    worker.request_end();
    worker.wait();
    return ended && worker.failures_in_a_row() == 0;
}
