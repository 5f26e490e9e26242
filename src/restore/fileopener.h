#pragma once

#include "restore/openfilethread.h"
#include "widgets/loadingdialog.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

// Opening one file of a backup from the restore window: it asks first about a large file, shows its
// notice while the engine reads the file into a private copy, and hands the copy to the desktop's
// program for it, or says that it could not be read.
class FileOpener : public QObject
{
    Q_OBJECT
public:
    FileOpener(QWidget* window, QString password, QString computer_id);
    ~FileOpener() override;

    // Opens `path` of `snapshot_id` (`size` bytes, shown as `name`); nothing while a file opens.
    void open(const QString& snapshot_id, const QString& path, qint64 size, const QString& name);
    bool busy() const { return m_thread != nullptr; }
    // Ends the opening under way: its engine child ends and nothing more is said of it.
    void abandon();

private:
    void finished();

    QWidget* m_window;
    QString m_password;
    QString m_computer_id;
    QPointer<LoadingDialog> m_notice; // the window's child, as this is
    QPointer<OpenFileThread> m_thread;
};
