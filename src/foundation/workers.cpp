#include "workers.h"

#include <QThread>

void delete_when_finished(QThread* worker)
{
    if (!worker)
        return;
    // Connected before looking: a worker that starts to finish after the look emits `finished` to this
    // connection; one that had started before it is no longer running (its destructor then waits
    // for the rest of its ending). Looking first would leave a moment in which the worker could
    // finish unseen and never be deleted.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (!worker->isRunning())
        delete worker;
}
