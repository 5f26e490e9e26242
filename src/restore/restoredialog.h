#pragma once

#include "restore/backupchooser.h"
#include "restore/historyview.h"
#include "restore/restorethread.h"
#include "restore/snapshotworkers.h"
#include "ui_restoredialog.h"

#include <QDialog>
#include <QJsonArray>
#include <QPointer>

#include <optional>

class FileOpener;
class RestoreRun;
class LoadingDialog;
class QAbstractItemView;
class QCheckBox;
class QComboBox;
class OpenableRows;
class QLabel;
class QRadioButton;
class QLazyTreeWidget;
class QLineEdit;
class QTreeView;
class OpenFileThread;
class RestoreThread;
class SearchResultsModel;

// Lists one computer's snapshots, shows the chosen one as a lazily filled check-box tree, and
// restores the ticked paths into a folder the user picks. Typing in the search field shows the
// whole snapshot's matching files and folders as a flat list with the same check boxes.
//
// Closing it while a worker runs: a running restore first asks "Stop the restore?" (No keeps the
// dialog open); a list or tree load is abandoned. Abandoned workers end their engine child, report
// nothing, and delete themselves once finished.
class RestoreDialog : public QDialog, private Ui_RestoreDialog
{
    Q_OBJECT
public:
    RestoreDialog(QString username, QString password, QString computer_id, QWidget* parent = nullptr);
    ~RestoreDialog() override;

    void retranslateUi(QDialog* dialog);

    void snapshots_loaded(const std::optional<QJsonArray>& snapshots);
    void load_current_snapshot();
    void snapshot_loaded(const SharedSnapshotIndex& tree);
    // The file history has been read: the backups' change counts, the views and versions follow it.
    void history_loaded(const SharedFileHistory& history);
    // The versions of one file of the backups, in a dialog of their own.
    void show_versions(const QString& path);
    void search_changed(const QString& query);
    void search_progressed(int found, bool finished);
    void snapshot_load_failed(bool offline);
    void restore();
    // Restores these paths (as get_selected_nodes gives them) to the place chosen in the dialog.
    void restore_paths(const QStringList& paths);
    // Opens one file of the snapshot with the desktop's program for it, from a private copy.
    void open_file(const QString& path);
    void loading_backups_gui_state();
    void restoring_gui_state();
    void reset_gui_state();
    void reset_loading_dialogs();
    void reset_loading_backup_dialog();
    void set_elements_enabled(bool enabled);

    QLazyTreeWidget* snapshot_tree_widget = nullptr;
    QLineEdit* search_field = nullptr;
    QTreeView* search_results_view = nullptr;
    SearchResultsModel* search_results = nullptr;
    QLabel* search_status_label = nullptr;
    // Where the files go: back to their original place, or into a folder the user picks, with or
    // without their whole original path.
    QRadioButton* original_place_radio = nullptr;
    QRadioButton* folder_radio = nullptr;
    QCheckBox* full_path_check = nullptr;
    QLabel* backup_caption = nullptr;
    // What the tree shows: the chosen backup's files, what that backup changed, or the files the
    // newest backup no longer has.
    using View = HistoryView;
    QComboBox* view_combo_box = nullptr;
    QLabel* view_caption = nullptr;
    // Where the file history is incomplete.
    QLabel* history_label = nullptr;
    QPushButton* versions_button = nullptr;
    // Says that the list is the one kept here, while neither the service nor the storage answers.
    QLabel* offline_label = nullptr;
    LoadingDialog* loading_backup_dialog = nullptr;
    LoadingDialog* restoring_dialog = nullptr;

    void reject() override;

protected:
    // Return in the search field searches; it never presses the dialog's default button.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void start_snapshots_thread();
    void start_history_thread();
    // Puts the chosen view's tree into the tree widget.
    void show_view();
    View current_view() const;
    // The file or folder of the current row of the tree or the search results; empty for none.
    QString current_row_path(bool* folder = nullptr) const;
    // In a view of changes or deleted files: the snapshot a path of it comes from.
    QString source_of(const QString& path) const;
    void start_restore(const QStringList& paths, const QList<RestoreSource>& sources,
                       const QString& snapshot_id, const QString& snapshot_time, ChosenSize size);
    void open_from(const QString& snapshot_id, const QString& path, qint64 size, const QString& name);
    // Offers the original place only for this computer's own backups whose paths can exist here.
    void update_place_choice();
    // The menu of a row of the tree or the search results: Open for a file, Restore for a folder.
    void show_row_menu(QAbstractItemView* view, OpenableRows* rows, const QPoint& at);
    void release(QThread* worker);

    QString m_username;
    QString m_password;
    QString m_computer_id;
    // The root's label; the id until the service has named the computer.
    QString m_computer_name;
    QPointer<SnapshotsThread> snapshots_thread;
    QPointer<SnapshotThread> snapshot_thread;
    RestoreRun* m_run = nullptr;    // the restore under way: its worker, notice, question and result
    FileOpener* m_opener = nullptr; // Open: its question, notice and worker
    QPointer<HistoryThread> history_thread;
    SharedFileHistory m_history;
    // The tree the widget shows: the snapshot's, or that of the chosen view.
    SharedSnapshotIndex m_shown;
    // In a view of changes or deleted files, per path: the backup it comes from, and what the note
    // column sorts by (the kind of change, or the backup's time).
    std::shared_ptr<const QHash<QString, ViewEntry>> m_view_entries;
    bool m_history_again = false;
    // The view shows what it is to show (not a wait for the history).
    bool m_view_complete = false;
    QPushButton* close_button = nullptr;
    SharedSnapshotIndex m_index;
    // The original place can take every path of the loaded snapshot.
    bool m_original_possible = false;
};
