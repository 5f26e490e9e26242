#include "statusthread.h"

#include "foundation/constants.h"

StatusThread::~StatusThread()
{
    request_end();
    wait();
}

void StatusThread::run()
{
    while (!m_end) {
        emit update_status();
        for (int slept = 0; slept < HEARTBEAT_SECONDS * 1000 && !m_end; slept += 50)
            QThread::msleep(50);
    }
}
