/*
 * Runs the repository tools behind the hidden developer dialog, with the engine work on worker
 * threads so that the window keeps painting. A button disables the dialog, changes its title and
 * starts a worker; the worker looks up this computer's record, takes the engine's turn, runs its
 * command and emits the outcome. A queued slot then restores the dialog and reports. The dialog
 * holds its workers only through guarded pointers, because they delete themselves and may outlive
 * it.
 */
#include "developerdialog.h"

#include "account/api.h"
#include "account/keyring.h"
#include "engine/operations.h"
#include "engine/turn.h"
#include "foundation/assets.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "widgets/messagebox.h"

#include <QDir>

namespace {
const QString IDLE_TITLE = QStringLiteral("Developer - Stowvane");

// The record of this computer, or nothing (service refused, unreachable, or the keyring failed).
std::optional<Computer> this_computer()
{
    // A keyring that cannot be read ends the lookup here, before the service is asked.
    if (!get_password_from_keyring())
        return std::nullopt;
    return get_computer(config().value(QStringLiteral("meta"), QStringLiteral("computer_id"))).computer;
}
} // namespace

void UnlockThread::run()
{
    // The backup schedule waits, and the unlock never runs beside a backup cycle's commands.
    const RepositoryMaintenance maintenance;
    const std::optional<Computer> computer = this_computer();
    // Without a record there is no repository to name, so failure is reported without waiting for
    // the engine.
    if (!computer) {
        emit unlocked(false);
        return;
    }
    // Taken only after the lookup, so that a slow answer from the service does not hold up other
    // engine work.
    const EngineTurn turn;
    // A restore or a listing that someone waits for ends it: its lock would be in their way.
    const qint64 id = computer->id;
    const FinishedProcess unlocked_process =
        unlock_repo(*computer, [id] { return UserEngineRun::running(id); });
    // The exit code counts only if the process started at all.
    emit unlocked(unlocked_process.started && unlocked_process.exit_code == 0);
}

void PruneThread::run()
{
    const RepositoryMaintenance maintenance;
    const std::optional<Computer> computer = this_computer();
    if (!computer) {
        emit pruned(false);
        return;
    }
    // Declared outside the block so that the result outlives the turn: the engine is free again
    // before the outcome is emitted.
    bool success = false;
    {
        // The cache goes in the same turn: a backup may not use it meanwhile.
        const EngineTurn turn;
        const qint64 id = computer->id;
        const FinishedProcess pruned_process =
            run_prune(*computer, [id] { return UserEngineRun::running(id); });
        success = pruned_process.succeeded();
        if (!success)
            get_logger().error(
                QStringLiteral("Prune failed (%1): %2")
                    .arg(pruned_process.describe(), QString::fromUtf8(pruned_process.errors).trimmed()));
        // Reached after a failed prune too; the cache goes either way, and its removal does not
        // alter the reported result.
        QDir cache(CACHE_PATH());
        if (cache.exists())
            cache.removeRecursively();
    }
    emit pruned(success);
}

DeveloperDialog::DeveloperDialog(QWidget* parent) : QDialog(parent)
{
    setupUi(this);
    setWindowIcon(QIcon(LOGO_PATH()));
    // The tools change the repository: Return runs none of them.
    for (QPushButton* button : {unlock_button, prune_button, verify_button}) {
        // Push buttons in a QDialog are auto-default unless told otherwise, so Return would press
        // the focused one.
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    // Queued: a press through the accessibility bus returns before a box's loop starts.
    connect(unlock_button, &QPushButton::pressed, this, &DeveloperDialog::unlock, Qt::QueuedConnection);
    connect(prune_button, &QPushButton::pressed, this, &DeveloperDialog::prune, Qt::QueuedConnection);
    connect(verify_button, &QPushButton::pressed, this, &DeveloperDialog::verify, Qt::QueuedConnection);
    get_logger().info("Developer dialog displayed");
}

DeveloperDialog::~DeveloperDialog()
{
    // The casts give the three pointers one element type, which the list needs. A pointer is null
    // if its tool was not used or its worker has already deleted itself.
    for (QThread* worker :
         {static_cast<QThread*>(unlock_thread.data()), static_cast<QThread*>(prune_thread.data()),
          static_cast<QThread*>(verify_thread.data())}) {
        if (worker && !worker->isFinished()) {
            // Cuts only the connections to this dialog; the worker's own link from finished to
            // deleteLater stays and still frees it.
            disconnect(worker, nullptr, this, nullptr);
            worker->setParent(nullptr);
        }
    }
}

void DeveloperDialog::adopt(QThread* worker)
{
    // The worker deletes itself when it has ended, whether or not this dialog still exists.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
}

void DeveloperDialog::unlock()
{
    // Disabling the whole dialog keeps a second tool from being started until the result slot
    // enables it again.
    setEnabled(false);
    setWindowTitle(QStringLiteral("Unlocking. Please Wait..."));
    unlock_thread = new UnlockThread;
    // The signal is emitted on the worker's thread; queued, the slot runs on the dialog's thread,
    // where widgets may be touched.
    connect(unlock_thread, &UnlockThread::unlocked, this, &DeveloperDialog::unlocked, Qt::QueuedConnection);
    // Connected before the start, so that even a worker that ends at once is deleted.
    adopt(unlock_thread);
    unlock_thread->start();
}

void DeveloperDialog::unlocked(bool success)
{
    setWindowTitle(IDLE_TITLE);
    setEnabled(true);
    // Success opens a box, while a failure goes to the log alone.
    if (success)
        MessageBox::information(this, QStringLiteral("Repository Unlocked"),
                                QStringLiteral("Repository unlocked."));
    else
        get_logger().error("Unlock failed.");
}

void DeveloperDialog::prune()
{
    setEnabled(false);
    setWindowTitle(QStringLiteral("Pruning. Please Wait..."));
    // The box runs its own loop, so pruning starts only once the user has closed it.
    MessageBox::information(this, QStringLiteral("Pruning Repository"),
                            QStringLiteral("Pruning repository. This is likely going to take a while."));
    prune_thread = new PruneThread;
    connect(prune_thread, &PruneThread::pruned, this, &DeveloperDialog::pruned, Qt::QueuedConnection);
    adopt(prune_thread);
    prune_thread->start();
}

void DeveloperDialog::pruned(bool success)
{
    setWindowTitle(IDLE_TITLE);
    setEnabled(true);
    if (success) {
        MessageBox::information(this, QStringLiteral("Repository Pruned"),
                                QStringLiteral("Repository pruned."));
    } else {
        MessageBox::warning(this, QStringLiteral("Prune Failed"), QStringLiteral("Prune failed."));
        // Written after the box is closed. The worker logs a failed command in detail, but not a
        // missing computer record.
        get_logger().error("Prune failed.");
    }
}

void DeveloperDialog::verify()
{
    setEnabled(false);
    setWindowTitle(QStringLiteral("Verifying. Please Wait..."));
    verify_thread = new VerifyThread;
    connect(verify_thread, &VerifyThread::verified, this, &DeveloperDialog::verified, Qt::QueuedConnection);
    adopt(verify_thread);
    verify_thread->start();
}

void DeveloperDialog::verified(bool passed, const QString& summary)
{
    setWindowTitle(IDLE_TITLE);
    setEnabled(true);
    // The worker's summary is the text in both cases; only the title and the kind of box differ.
    if (passed)
        MessageBox::information(this, QStringLiteral("Verification Passed"), summary);
    else
        MessageBox::warning(this, QStringLiteral("Verification Failed"), summary);
}
