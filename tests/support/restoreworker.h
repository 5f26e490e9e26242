#pragma once

#include "restore/restorethread.h"

#include <QString>

// Runs a restore worker to its end on the calling thread's watch: "restored", "incomplete", "failed"
// or "not writable", as it reported; empty when it reported nothing within `wait_ms`.
inline QString run_restore_worker(RestoreThread& worker, int wait_ms = 120000)
{
    QString result;
    const auto note = [&](const char* what) { return [&result, what] { result = QString::fromLatin1(what); }; };
    QObject::connect(&worker, &RestoreThread::restored, &worker, note("restored"), Qt::DirectConnection);
    QObject::connect(&worker, &RestoreThread::incomplete, &worker, note("incomplete"), Qt::DirectConnection);
    QObject::connect(&worker, &RestoreThread::failed, &worker, note("failed"), Qt::DirectConnection);
    QObject::connect(&worker, &RestoreThread::not_writable, &worker, note("not writable"), Qt::DirectConnection);
    worker.start();
    if (!worker.wait(wait_ms))
        return {};
    return result;
}
