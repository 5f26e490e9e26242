/*
 * Runs one file opening at a time on a worker thread and reports its end in the window. open()
 * asks about a large file, then starts the thread and shows the notice; the thread's ready or
 * failed signal, or abandon(), leads to finished(), which hides the notice and lets go of the
 * thread. m_thread doubles as the busy flag, so each of these ways out has to clear it.
 */
#include "fileopener.h"

#include "foundation/format.h"
#include "foundation/translator.h"
#include "foundation/workers.h"
#include "restore/openfilethread.h"
#include "widgets/loadingdialog.h"
#include "widgets/messagebox.h"

#include <QUrl>

namespace {
QString tr_restore(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("RestoreDialog"), text, placeholders);
}
} // namespace

FileOpener::FileOpener(QWidget* window, QString password, QString computer_id)
    : QObject(window), m_window(window), m_password(std::move(password)),
      m_computer_id(std::move(computer_id)),
      m_notice(new LoadingDialog(window, tr_restore(QStringLiteral("Opening the File. Please Wait..."))))
{
}

FileOpener::~FileOpener()
{
    // Detaches a thread still at work before the QObject destructor deletes the children:
    // destroying a running QThread ends the program.
    abandon();
}

void FileOpener::open(const QString& snapshot_id, const QString& path, qint64 size, const QString& name)
{
    if (m_thread)
        return;
    if (size > open_confirm_bytes()) {
        const auto answer = MessageBox::information(
            m_window, tr_restore(QStringLiteral("Open a Large File?")),
            tr_restore(
                QStringLiteral("%{name} is %{size}. It is downloaded from your backup before it opens, "
                               "which may take a while. Open it?"),
                {{QStringLiteral("name"), name}, {QStringLiteral("size"), pretty_bytes(double(size))}}),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    m_thread = new OpenFileThread(m_password, m_computer_id, snapshot_id, path, this);
    connect(
        m_thread, &OpenFileThread::ready, this,
        [this](const QString& copy) {
            finished();
            open_url(QUrl::fromLocalFile(copy));
        },
        Qt::QueuedConnection);
    connect(
        m_thread, &OpenFileThread::failed, this,
        [this] {
            // Comes before the warning, which waits for the user: by then the notice is hidden and
            // busy() is false again.
            finished();
            MessageBox::warning(
                m_window, tr_restore(QStringLiteral("File Not Opened")),
                tr_restore(QStringLiteral("The file could not be read from your backup. Check "
                                          "your internet connection and try again.")));
        },
        Qt::QueuedConnection);
    m_notice->show();
    m_thread->start();
}

void FileOpener::finished()
{
    if (m_notice)
        m_notice->hide();
    if (m_thread) {
        // The thread may still be running here, so it stops being a child of this object and
        // delete_when_finished takes it over.
        m_thread->setParent(nullptr);
        delete_when_finished(m_thread);
    }
    m_thread = nullptr;
}

void FileOpener::abandon()
{
    if (m_thread) {
        // Disconnected before the thread is told to stop, so that a signal it emits while ending
        // neither opens the copy nor shows the warning.
        disconnect(m_thread, nullptr, this, nullptr);
        m_thread->abandon();
    }
    finished();
}
