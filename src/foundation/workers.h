#pragma once

class QThread;

// Lets a worker that nobody waits for delete itself once its thread has ended, or deletes it now when
// it has already ended (or never started). Safe however close the worker is to its end: it also
// covers a thread that is emitting `finished` while this runs.
void delete_when_finished(QThread* worker);
