#pragma once

#include <QObject>
#include <QThread>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Lets a worker that nobody waits for delete itself once its thread has ended, or deletes it now when
// it has already ended (or never started). Safe however close the worker is to its end: it also
// covers a thread that is emitting `finished` while this runs.
void delete_when_finished(QThread* worker);

// Runs `work` on a thread of its own and hands its result to `done` on `receiver`'s thread, unless
// `receiver` is gone by then. For the service calls that a window shows the answer of but must not
// wait for: the window stays usable meanwhile.
template <typename Work, typename Done>
void run_in_background(QObject* receiver, Work work, Done done)
{
    using Value = std::invoke_result_t<Work>;
    auto result = std::make_shared<std::optional<Value>>();
    QThread* thread = QThread::create([work = std::move(work), result] { result->emplace(work()); });
    QObject::connect(thread, &QThread::finished, receiver, [result, done = std::move(done)] {
        if (*result)
            done(std::move(**result));
    });
    thread->start();
    delete_when_finished(thread);
}
