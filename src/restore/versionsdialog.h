#pragma once

#include "snapshots/history.h"

#include <QDialog>

#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;

// Every version of one file in the computer's backups, newest first, each with the backups that hold
// it folded into one row. The user picks one and restores or opens it; the dialog only says which.
class VersionsDialog : public QDialog
{
    Q_OBJECT
public:
    enum class Action
    {
        Restore,
        Open,
    };
    VersionsDialog(const QString& path, std::vector<FileVersion> versions, const QStringList& gaps,
                   QWidget* parent = nullptr);

    // The version of the selected row; nothing when none is.
    const FileVersion* selected() const;
    QTreeWidget* list() const { return m_list; }
    QPushButton* restore_button() const { return m_restore; }
    QPushButton* open_button() const { return m_open; }

signals:
    void chosen(VersionsDialog::Action action, const FileVersion& version);

private:
    void choose(Action action);

    std::vector<FileVersion> m_versions;
    QTreeWidget* m_list = nullptr;
    QPushButton* m_restore = nullptr;
    QPushButton* m_open = nullptr;
};

// How a version's size and modification time are shown.
QString version_size_text(const FileVersion& version);
QString version_time_text(const FileVersion& version);
