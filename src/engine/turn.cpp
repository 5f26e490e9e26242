/*
 * Lets one engine command run at a time through a mutex shared by the whole process, and counts
 * the live RepositoryMaintenance objects, so that overlapping ones keep running() true until the
 * last ends.
 */
#include "turn.h"

#include <QMutex>

#include <atomic>

namespace {
QMutex& turn_mutex()
{
    static QMutex mutex;
    return mutex;
}

std::atomic<int> g_maintenance{0};
} // namespace

EngineTurn::EngineTurn(const std::function<bool()>& cancelled)
{
    while (!(m_held = turn_mutex().tryLock(100)))
        if (cancelled && cancelled())
            return;
}

EngineTurn::~EngineTurn()
{
    // A cancelled wait never got the mutex. A held one must be released on the thread that took
    // it, as QMutex requires.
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
