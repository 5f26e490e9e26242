#include "statusthread.h"

#include "foundation/constants.h"

#include <QDeadlineTimer>

StatusThread::~StatusThread()
{
    request_end();
    wait();
}

void StatusThread::request_end()
{
    QMutexLocker lock(&m_mutex);
    m_end = true;
    m_wake.wakeAll();
}

void StatusThread::run()
{
    QMutexLocker lock(&m_mutex);
    while (!m_end) {
        lock.unlock();
        emit update_status();
        lock.relock();
        // Sleeps the whole period unless ended; a spurious wake-up only shortens one period.
        const QDeadlineTimer period(HEARTBEAT_SECONDS * 1000);
        while (!m_end && !period.hasExpired())
            m_wake.wait(&m_mutex, period);
    }
}
