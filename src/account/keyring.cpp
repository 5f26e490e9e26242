#include "keyring.h"

#include "foundation/logger.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutex>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>
#include <qt6keychain/keychain.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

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

// How long a caller waits for the store, in milliseconds; 0 waits as long as the store takes (an
// unlock prompt waits for the user).
std::atomic<int> g_time_limit_ms{0};

// Runs `work` on the keyring thread and waits for its result. A caller with an event loop (the GUI
// thread) keeps it running without user input meanwhile, so the control panel still ticks. Past the
// time limit the caller gets nothing and goes on; the work still ends on the keyring thread later,
// into state it shares with no caller.
template <typename T>
std::optional<T> run_on_keyring_thread(std::function<T()> work)
{
    KeyringThread& thread = keyring_thread();
    if (QThread::currentThread() == &thread)
        return work();

    struct Call
    {
        QMutex mutex;
        QWaitCondition finished;
        std::optional<T> result;
        QEventLoop* loop = nullptr; // the waiting caller's loop, while it runs
    };
    const auto call = std::make_shared<Call>();
    QMetaObject::invokeMethod(
        thread.context(),
        [call, work = std::move(work)] {
            T value = work();
            QMutexLocker lock(&call->mutex);
            call->result = std::move(value);
            call->finished.wakeAll();
            if (call->loop)
                QMetaObject::invokeMethod(call->loop, &QEventLoop::quit, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);

    const int limit = g_time_limit_ms.load();
    QDeadlineTimer deadline = limit > 0 ? QDeadlineTimer(limit) : QDeadlineTimer(QDeadlineTimer::Forever);
    if (QThread::currentThread()->eventDispatcher() != nullptr) {
        QEventLoop loop;
        QTimer timer;
        if (limit > 0) {
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            timer.start(limit);
        }
        {
            QMutexLocker lock(&call->mutex);
            if (call->result)
                return call->result;
            call->loop = &loop;
        }
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        QMutexLocker lock(&call->mutex);
        call->loop = nullptr; // from here on the work posts no quit to this loop
    }
    QMutexLocker lock(&call->mutex);
    while (!call->result && call->finished.wait(&call->mutex, deadline)) {
    }
    if (!call->result)
        get_logger().error(
            QStringLiteral("The keyring did not answer within %1 s.").arg(limit / 1000.0, 0, 'g', 3));
    return call->result;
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

void set_keyring_time_limit_ms(int milliseconds)
{
    g_time_limit_ms = std::max(0, milliseconds);
}

Status save_password_in_keyring(const QString& password)
{
    const std::optional<QString> error = run_on_keyring_thread<QString>([password] {
        QKeychain::WritePasswordJob job(SERVICE);
        job.setTextData(password);
        run(job);
        return job.error() != QKeychain::NoError ? failure(job, "write") : QString();
    });
    if (!error)
        return Status::fail(KEYRING_UNAVAILABLE);
    return error->isEmpty() ? Status::ok() : Status::fail(*error);
}

Result<std::optional<QString>> get_password_from_keyring()
{
    using R = Result<std::optional<QString>>;
    const std::optional<R> result = run_on_keyring_thread<R>([]() -> R {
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
                return R::ok(old.textData());
            }
        }
#endif
        if (job.error() == QKeychain::EntryNotFound)
            return R::ok(std::nullopt);
        if (job.error() != QKeychain::NoError)
            return R::fail(failure(job, "read"));
        return R::ok(job.textData());
    });
    return result ? *result : R::fail(KEYRING_UNAVAILABLE);
}

Status delete_password_from_keyring()
{
    const std::optional<QString> error = run_on_keyring_thread<QString>([] {
        QKeychain::DeletePasswordJob job(SERVICE);
        run(job);
        QString failed;
        if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
            failed = failure(job, "delete");
#if defined(Q_OS_WIN)
        QKeychain::DeletePasswordJob old(SERVICE);
        run(old, OLD_ENTRY);
#endif
        return failed;
    });
    if (!error)
        return Status::fail(KEYRING_UNAVAILABLE);
    return error->isEmpty() ? Status::ok() : Status::fail(*error);
}

Status check_keyring_writable()
{
    const std::optional<QString> error = run_on_keyring_thread<QString>([] {
        const QString probe = QStringLiteral("keyring-check");
        QKeychain::WritePasswordJob job(SERVICE);
        job.setTextData(QStringLiteral("-"));
        run(job, probe);
        if (job.error() != QKeychain::NoError)
            return failure(job, "check");
        QKeychain::DeletePasswordJob gone(SERVICE);
        run(gone, probe);
        return QString();
    });
    if (!error)
        return Status::fail(KEYRING_UNAVAILABLE);
    return error->isEmpty() ? Status::ok() : Status::fail(*error);
}

bool same_secret(const QString& a, const QString& b)
{
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    unsigned char difference = left.size() == right.size() ? 0 : 1;
    const qsizetype length = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < length; ++i)
        difference |=
            static_cast<unsigned char>((i < left.size() ? left[i] : 0) ^ (i < right.size() ? right[i] : 0));
    return difference == 0;
}
