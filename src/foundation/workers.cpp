#include "workers.h"

#include <QThread>

void delete_when_finished(QThread* worker)
{
    if (!worker)
        return;
    // Connected first: a `finished` emitted from now on deletes it. One emitted before the connection
    // has already stopped isRunning() (it turns false before `finished` is emitted, while isFinished()
    // turns true only after), and QThread's destructor waits for such an ending thread.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (!worker->isRunning())
        delete worker;
}
