#pragma once

#include <QThread>

#include <atomic>

// The one-second tick: emits update_status, sleeps a heartbeat period, forever.
class StatusThread : public QThread
{
    Q_OBJECT
public:
    using QThread::QThread;
    ~StatusThread() override;
    void request_end() { m_end = true; }

signals:
    void update_status();

protected:
    void run() override;

private:
    std::atomic<bool> m_end{false};
};
