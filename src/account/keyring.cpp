#include "keyring.h"

#include "foundation/logger.h"

#include <QEventLoop>
#include <qt6keychain/keychain.h>

#include <memory>

namespace {
const QString SERVICE = QStringLiteral("stowvane");
const QString ENTRY = QStringLiteral("account");

// Runs a job to its end on the calling thread.
void run(QKeychain::Job& job)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(ENTRY);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

Status failure(const QKeychain::Job& job, const char* what)
{
    get_logger().error(QStringLiteral("Keyring %1 failed: %2").arg(QLatin1String(what), job.errorString()));
    return Status::fail(KEYRING_UNAVAILABLE);
}
} // namespace

Status save_password_in_keyring(const QString& password)
{
    QKeychain::WritePasswordJob job(SERVICE);
    job.setTextData(password);
    run(job);
    if (job.error() != QKeychain::NoError)
        return failure(job, "write");
    return Status::ok();
}

Result<std::optional<QString>> get_password_from_keyring()
{
    using R = Result<std::optional<QString>>;
    QKeychain::ReadPasswordJob job(SERVICE);
    run(job);
    if (job.error() == QKeychain::EntryNotFound)
        return R::ok(std::nullopt);
    if (job.error() != QKeychain::NoError)
        return R::fail(failure(job, "read").error());
    return R::ok(job.textData());
}

Status delete_password_from_keyring()
{
    QKeychain::DeletePasswordJob job(SERVICE);
    run(job);
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        return failure(job, "delete");
    return Status::ok();
}
