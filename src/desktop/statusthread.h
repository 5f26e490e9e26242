#pragma once

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

// The one-second tick: emits update_status, sleeps a heartbeat period, forever. It wakes only for the
// tick or for request_end, so an idle client costs next to nothing between ticks.
class StatusThread : public QThread
{
    Q_OBJECT
public:
    using QThread::QThread;
    ~StatusThread() override;
    void request_end();

signals:
    void update_status();

protected:
    void run() override;

private:
    QMutex m_mutex;
    QWaitCondition m_wake;
    bool m_end = false;
};
