#pragma once

#include "desktop/verifythread.h"
#include "ui_developerdialog.h"

#include <QDialog>
#include <QPointer>
#include <QThread>

// Removes every lock of this computer's repository.
class UnlockThread : public QThread
{
    Q_OBJECT
signals:
    void unlocked(bool success);

protected:
    void run() override;
};

// Prunes this computer's repository, then empties the engine's cache.
class PruneThread : public QThread
{
    Q_OBJECT
signals:
    void pruned(bool success);

protected:
    void run() override;
};

// The hidden repository tools (Ctrl+Shift+D). Fixed English texts, the standard style.
// Closing it while an operation runs is allowed: the worker finishes on its own, its result is
// dropped, and it deletes itself once it has ended.
class DeveloperDialog : public QDialog, private Ui_DeveloperDialog
{
    Q_OBJECT
public:
    explicit DeveloperDialog(QWidget* parent = nullptr);
    ~DeveloperDialog() override;

    void unlock();
    void unlocked(bool success);
    void prune();
    void pruned(bool success);
    void verify();
    void verified(bool passed, const QString& summary);

private:
    void adopt(QThread* worker);
    QPointer<UnlockThread> unlock_thread;
    QPointer<PruneThread> prune_thread;
    QPointer<VerifyThread> verify_thread;
};
