/*
 * Coordinates engine runs within this process through shared state that scoped objects change on
 * construction and restore on destruction. Only EngineTurn makes anyone wait; the other two just
 * keep counts that callers query through running().
 */
#include "turn.h"

#include <QHash>
#include <QMutex>

#include <atomic>

namespace {
QMutex& turn_mutex()
{
    static QMutex mutex;
    return mutex;
}

std::atomic<int> g_maintenance{0};

// The repositories that people wait on, each with the number of its runs.
QMutex& user_runs_mutex()
{
    static QMutex mutex;
    return mutex;
}
QHash<qint64, int>& user_runs()
{
    static QHash<qint64, int> runs;
    return runs;
}
} // namespace

EngineTurn::EngineTurn(const std::function<bool()>& cancelled)
{
    // The cancellation is asked about only after a failed try, so a free turn is taken even if
    // already cancelled.
    while (!(m_held = turn_mutex().tryLock(100)))
        if (cancelled && cancelled())
            return;
}

EngineTurn::~EngineTurn()
{
    if (m_held)
        turn_mutex().unlock();
}

RepositoryMaintenance::RepositoryMaintenance()
{
    ++g_maintenance;
}

RepositoryMaintenance::~RepositoryMaintenance()
{
    --g_maintenance;
}

bool RepositoryMaintenance::running()
{
    return g_maintenance.load() > 0;
}

UserEngineRun::UserEngineRun(qint64 computer_id) : m_computer_id(computer_id)
{
    const QMutexLocker lock(&user_runs_mutex());
    ++user_runs()[computer_id];
}

UserEngineRun::~UserEngineRun()
{
    const QMutexLocker lock(&user_runs_mutex());
    // The entry goes with its last run, since running() tests only for presence: two runs count 2,
    // 1, then nothing.
    if (--user_runs()[m_computer_id] <= 0)
        user_runs().remove(m_computer_id);
}

bool UserEngineRun::running(qint64 computer_id)
{
    const QMutexLocker lock(&user_runs_mutex());
    return user_runs().contains(computer_id);
}
