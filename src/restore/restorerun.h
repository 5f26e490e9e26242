#pragma once

#include "restore/restorethread.h"
#include "widgets/loadingdialog.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

// One restore from the restore window, once its destination is chosen: the worker, its notice (with
// Cancel), the question when files are already there, and the box that says how it ended. The
// window only disables its controls meanwhile (`ended` gives them back).
class RestoreRun : public QObject
{
    Q_OBJECT
public:
    RestoreRun(QWidget* window, QString password);
    ~RestoreRun() override;

    // Starts `request`, replacing any run before it.
    void start(const RestoreRequest& request);
    bool running() const { return m_thread && m_thread->isRunning(); }
    // Ends the run under way: its engine child ends and nothing more is said of it.
    void abandon();
    LoadingDialog* notice() const { return m_notice; }

signals:
    // Cancel (or Escape) on the notice: the window asks, as when it is closed.
    void cancel_requested();
    // The run has ended; its result box follows.
    void ended();

private:
    void release();
    void progressed(const RestoreStatus& status);
    void conflicts_found(const Conflicts& conflicts);
    void not_writable(const QString& folder);
    void restored(const RestoreReport& report);
    void incomplete(const QString& target, const QStringList& missing);
    void failed();

    QWidget* m_window;
    QString m_password;
    QPointer<LoadingDialog> m_notice; // the window's child, as this is
    QPointer<RestoreThread> m_thread;
};
