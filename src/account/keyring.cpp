#include "keyring.h"

#include "foundation/logger.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <qt6keychain/keychain.h>

#include <functional>

namespace {
const QString SERVICE = QStringLiteral("stowvane");
#if defined(Q_OS_WIN)
// The Credential Manager names an entry by its key alone, and a bare "account" could be another
// program's. Clients before this one wrote that name: it is read once and moved.
const QString ENTRY = QStringLiteral("Stowvane/account");
const QString OLD_ENTRY = QStringLiteral("account");
#else
const QString ENTRY = QStringLiteral("account");
#endif

// QtKeychain queues its jobs through one object that lives in the thread of the first job and
// assumes every job lives there too. All jobs therefore run on this one thread, whose own event
// loop also receives the Secret Service's answers; callers on any thread wait for the result.
class KeyringThread : public QThread
{
public:
    KeyringThread()
    {
        setObjectName(QStringLiteral("keyring"));
        m_context.moveToThread(this);
        start();
    }
    QObject* context() { return &m_context; }

private:
    QObject m_context;
};

KeyringThread& keyring_thread()
{
    static KeyringThread* const thread = new KeyringThread; // never destroyed: calls may come until the end
    return *thread;
}

// Runs `work` on the keyring thread and waits for it. A caller with an event loop (the GUI thread)
// keeps it running without user input meanwhile, so the control panel still ticks.
void run_on_keyring_thread(const std::function<void()>& work)
{
    KeyringThread& thread = keyring_thread();
    if (QThread::currentThread() == &thread) {
        work();
        return;
    }
    QMutex mutex;
    QWaitCondition finished;
    bool done = false;
    QEventLoop loop;
    QObject relay; // lives in the caller's thread; the keyring thread posts the loop's end to it
    const bool caller_has_loop = QThread::currentThread()->eventDispatcher() != nullptr;

    QMetaObject::invokeMethod(
        thread.context(),
        [&] {
            work();
            if (caller_has_loop)
                QMetaObject::invokeMethod(
                    &relay, [&loop] { loop.quit(); }, Qt::QueuedConnection);
            QMutexLocker lock(&mutex);
            done = true;
            finished.wakeAll();
        },
        Qt::QueuedConnection);
    if (caller_has_loop)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    QMutexLocker lock(&mutex);
    while (!done)
        finished.wait(&mutex);
}

// Runs a job to its end on the keyring thread.
void run(QKeychain::Job& job, const QString& key = ENTRY)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
}

QString failure(const QKeychain::Job& job, const char* what)
{
    get_logger().error(QStringLiteral("Keyring %1 failed: %2").arg(QLatin1String(what), job.errorString()));
    return KEYRING_UNAVAILABLE;
}
} // namespace

Status save_password_in_keyring(const QString& password)
{
    QString error;
    run_on_keyring_thread([&] {
        QKeychain::WritePasswordJob job(SERVICE);
        job.setTextData(password);
        run(job);
        if (job.error() != QKeychain::NoError)
            error = failure(job, "write");
    });
    return error.isEmpty() ? Status::ok() : Status::fail(error);
}

Result<std::optional<QString>> get_password_from_keyring()
{
    using R = Result<std::optional<QString>>;
    R result = R::ok(std::nullopt);
    run_on_keyring_thread([&] {
        QKeychain::ReadPasswordJob job(SERVICE);
        run(job);
#if defined(Q_OS_WIN)
        if (job.error() == QKeychain::EntryNotFound) {
            QKeychain::ReadPasswordJob old(SERVICE);
            run(old, OLD_ENTRY);
            if (old.error() == QKeychain::NoError) {
                QKeychain::WritePasswordJob moved(SERVICE);
                moved.setTextData(old.textData());
                run(moved);
                if (moved.error() == QKeychain::NoError) {
                    QKeychain::DeletePasswordJob gone(SERVICE);
                    run(gone, OLD_ENTRY);
                    get_logger().info("The keyring entry was moved to its new name.");
                }
                result = R::ok(old.textData());
                return;
            }
        }
#endif
        if (job.error() == QKeychain::EntryNotFound)
            result = R::ok(std::nullopt);
        else if (job.error() != QKeychain::NoError)
            result = R::fail(failure(job, "read"));
        else
            result = R::ok(job.textData());
    });
    return result;
}

Status delete_password_from_keyring()
{
    QString error;
    run_on_keyring_thread([&] {
        QKeychain::DeletePasswordJob job(SERVICE);
        run(job);
        if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
            error = failure(job, "delete");
#if defined(Q_OS_WIN)
        QKeychain::DeletePasswordJob old(SERVICE);
        run(old, OLD_ENTRY);
#endif
    });
    return error.isEmpty() ? Status::ok() : Status::fail(error);
}
