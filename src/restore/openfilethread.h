#pragma once

#include <QString>
#include <QThread>

#include <atomic>

// Opening one file of a backup without restoring it: the engine writes it into a private folder of
// the data directory (the owner's only), where it is marked read-only and handed to the desktop's
// program for it. The copies are removed when the client ends and at its next start.

// The folder of the opened copies.
QString opened_copies_folder();
// Removes every opened copy.
void remove_opened_copies();
// The size (in bytes) above which the user is asked before a file is opened: the setting
// general/open_confirm_mb, 200 MB by default.
qint64 open_confirm_bytes();

class OpenFileThread : public QThread
{
    Q_OBJECT
public:
    OpenFileThread(QString password, QString computer_id, QString snapshot_id, QString path,
                   QObject* parent = nullptr);
    // Ends the engine child; nothing is reported after.
    void abandon() { m_abandoned = true; }

signals:
    // The copy is ready at `copy`.
    void ready(const QString& copy);
    void failed();

protected:
    void run() override;

private:
    QString m_password;
    QString m_computer_id;
    QString m_snapshot_id;
    QString m_path;
    std::atomic<bool> m_abandoned{false};
};
