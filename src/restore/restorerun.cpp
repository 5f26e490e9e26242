/*
 * Carries one restore from start to its closing box. `start` shows the notice, creates a
 * RestoreThread and connects its signals with queued connections, so the handlers run in this
 * object's thread and not in the worker. Progress goes into the notice's label, and
 * conflicts_found is the handler that answers the worker. A run closes through not_writable,
 * restored, incomplete or failed, and each of them emits `ended` before it opens its box. `start`
 * and `abandon` both drop the current thread through `release`, so at most one worker is attached.
 */
#include "restorerun.h"

#include "foundation/translator.h"
#include "foundation/workers.h"
#include "restore/restoretexts.h"
#include "widgets/messagebox.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QUrl>

namespace {
QString tr_restore(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("RestoreDialog"), text, placeholders);
}
} // namespace

RestoreRun::RestoreRun(QWidget* window, QString password)
    : QObject(window), m_window(window), m_password(std::move(password)),
      m_notice(new LoadingDialog(window, tr_restore(QStringLiteral("Restoring. Please Wait..."))))
{
    // Cancel, and Escape, stop the restore as closing the window does; the notice never hides a
    // running restore.
    m_notice->offer_cancel(tr_restore(QStringLiteral("Cancel")));
    // Relayed as it is: Cancel alone stops nothing here. The run goes on until `abandon` is
    // called.
    connect(m_notice, &LoadingDialog::cancel_requested, this, &RestoreRun::cancel_requested);
}

RestoreRun::~RestoreRun()
{
    abandon();
}

void RestoreRun::start(const RestoreRequest& request)
{
    // Zero done against the known totals, so the notice has text before the worker's first report.
    // Totals that are 0 are left out of it.
    RestoreStatus starting;
    starting.total_files = request.size.files;
    starting.total_bytes = request.size.bytes;
    progressed(starting);
    m_notice->show();
    // The old worker is let go before m_thread is overwritten, otherwise it would stay connected
    // and its progress would mix with the new run's.
    release();
    m_thread = new RestoreThread(request, m_password, this);
    connect(m_thread, &RestoreThread::restored, this, &RestoreRun::restored, Qt::QueuedConnection);
    connect(m_thread, &RestoreThread::incomplete, this, &RestoreRun::incomplete, Qt::QueuedConnection);
    connect(m_thread, &RestoreThread::failed, this, &RestoreRun::failed, Qt::QueuedConnection);
    connect(m_thread, &RestoreThread::not_writable, this, &RestoreRun::not_writable, Qt::QueuedConnection);
    connect(m_thread, &RestoreThread::conflicts_found, this, &RestoreRun::conflicts_found,
            Qt::QueuedConnection);
    connect(m_thread, &RestoreThread::progressed, this, &RestoreRun::progressed, Qt::QueuedConnection);
    m_thread->start();
}

void RestoreRun::release()
{
    if (!m_thread)
        return;
    // What the worker emits from here on no longer reaches this object.
    disconnect(m_thread, nullptr, this, nullptr);
    m_thread->abandon();
    // A child is deleted with its parent, and destroying a QThread that still runs is fatal. So
    // the thread is detached before it is handed to delete_when_finished, and nothing here waits
    // for it.
    m_thread->setParent(nullptr);
    delete_when_finished(m_thread);
    // With the pointer null, running() is false, and conflicts_found can tell that its run is
    // gone.
    m_thread = nullptr;
}

void RestoreRun::abandon()
{
    release();
    // The notice belongs to the window, not to this object, so it may already be gone when the
    // destructor comes through here.
    if (m_notice)
        m_notice->hide();
}

void RestoreRun::progressed(const RestoreStatus& status)
{
    // The label is found by its object name, which must stay the same in LoadingDialog: the result
    // is used directly.
    m_notice->findChild<QLabel*>(QStringLiteral("message_label"))->setText(restore_status_text(status));
}

void RestoreRun::conflicts_found(const Conflicts& conflicts)
{
    // A call queued before `release` can still be delivered after it, and then there is no worker
    // to answer.
    if (!m_thread)
        return;
    QStringList listed;
    for (const QString& path : conflicts.first)
        listed.append(QDir::toNativeSeparators(path));
    // `first` may hold fewer paths than `count` says: with 12 conflicts and 10 paths listed, the
    // last line reads "and 2 more".
    if (conflicts.count > conflicts.first.size())
        listed.append(tr_restore(
            QStringLiteral("and %{count} more"),
            {{QStringLiteral("count"), restore_count_text(conflicts.count - conflicts.first.size())}}));
    const QString text =
        (conflicts.count == 1
             ? tr_restore(QStringLiteral("A file you are restoring is already there, with other contents:"))
             : tr_restore(
                   QStringLiteral("%{count} files you are restoring are already there, with other contents:"),
                   {{QStringLiteral("count"), restore_count_text(conflicts.count)}})) +
        QStringLiteral("\n\n") + listed.join(QLatin1Char('\n')) + QStringLiteral("\n\n") +
        tr_restore(
            QStringLiteral("Keep both copies (the restored one named after the backup's time), replace the "
                           "files that are there, or skip them?"));
    // The order is fixed: the index that comes back is compared with 0, 1 and 2 below.
    const QStringList choices{tr_restore(QStringLiteral("Keep Both")), tr_restore(QStringLiteral("Replace")),
                              tr_restore(QStringLiteral("Skip"))};
    // Goes round again only when the user declines to overwrite, which brings back the three
    // choices.
    for (;;) {
        const int choice =
            MessageBox::choose(m_window, tr_restore(QStringLiteral("Files Already There")), text, choices, 0);
        // Events are still handled while the box is open, so the run may have been released
        // meanwhile.
        if (!m_thread)
            return;
        if (choice == 0) {
            m_thread->answer_conflicts(ConflictRule::KeepBoth);
        } else if (choice == 2) {
            m_thread->answer_conflicts(ConflictRule::Skip);
        } else if (choice == 1) {
            // Replacing asks as a restore over existing files always has.
            const QString where =
                conflicts.first.isEmpty() ? QString() : QFileInfo(conflicts.first.first()).path();
            const auto answer = MessageBox::information(
                m_window, tr_restore(QStringLiteral("Start Restore?")),
                tr_restore(QStringLiteral("You are about to restore to %{path}. Stowvane will OVERWRITE any "
                                          "conflicting files. Continue?"),
                           {{QStringLiteral("path"), QDir::toNativeSeparators(where)}}),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes)
                continue;
            m_thread->answer_conflicts(ConflictRule::Replace);
        } else {
            // An index outside the three choices is passed on as no rule at all, so the worker
            // still gets an answer.
            m_thread->answer_conflicts(std::nullopt);
        }
        return;
    }
}

void RestoreRun::not_writable(const QString& folder)
{
    // Sent before the box, which blocks until it is closed; the window would otherwise stay
    // disabled behind it.
    emit ended();
    MessageBox::warning(
        m_window, tr_restore(QStringLiteral("Restore Failed")),
        tr_restore(QStringLiteral("Stowvane cannot write to %{path}. Choose another folder, or check "
                                  "that the disk is connected, writable and has room."),
                   {{QStringLiteral("path"), QDir::toNativeSeparators(folder)}}));
}

void RestoreRun::restored(const RestoreReport& report)
{
    emit ended();
    // Files that could not be put in place still arrive here, in a report with failures, and only
    // change the title. Chosen paths that are not there at all go to `incomplete`.
    const QString title = report.outcome.failures.isEmpty()
                              ? tr_restore(QStringLiteral("Restore Complete"))
                              : tr_restore(QStringLiteral("Restore Incomplete"));
    const bool open = MessageBox::information_offering(m_window, title, restore_report_text(report),
                                                       tr_restore(QStringLiteral("Open Folder")));
    // fromLocalFile escapes the path, so a "#" or "%" in a folder name is not read as URL syntax.
    if (open)
        open_url(QUrl::fromLocalFile(report.folder));
}

void RestoreRun::incomplete(const QString& target, const QStringList& missing)
{
    emit ended();
    MessageBox::warning(m_window, tr_restore(QStringLiteral("Restore Incomplete")),
                        missing_files_text(target, missing));
}

void RestoreRun::failed()
{
    // Read before `ended` is emitted, because whoever receives that signal may release the thread.
    // Without a thread the box gives no reason.
    const FailureKind why = m_thread ? m_thread->failure() : FailureKind::None;
    emit ended();
    MessageBox::information(m_window, tr_restore(QStringLiteral("Restore Failed")), restore_failed_text(why));
}
