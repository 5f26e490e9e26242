#pragma once

#include "ui_mainwindow.h"

#include <QDeadlineTimer>
#include <QMainWindow>
#include <QPointer>
#include <QShortcut>

#include <optional>

class BackupThread;
class StatusThread;
class SystemTrayIcon;

// The control panel. Ticks once a second (configuration, status files, heartbeat, the stuck-backup
// watchdog), owns the tick and the backup worker, and creates the tray icon.
class MainWindow : public QMainWindow, private Ui_MainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(bool first_time = false, QWidget* parent = nullptr);
    ~MainWindow() override;

    void retranslateUi(QMainWindow* window);

    void update_status();
    void update_selected_files();
    bool backup_stuck() const;
    void reset_backup_stuck_variables();
    void toggle_backup();
    void stop_backup();
    void restart_backup();
    void launch_status_thread();
    void launch_backup_thread(bool force_run = false);
    void open_settings();
    void open_restore_files();
    void open_developer_dialog();
    void quit_application();
    void logout();
    void api_error();
    void space_limit();
    // Stops the status tick and the backup worker (its engine child too), waiting for them until
    // `deadline`; a worker still inside a service call then is left to the ending process.
    void end_workers(const QDeadlineTimer& deadline);

    SystemTrayIcon* tray = nullptr;
    BackupThread* backup_thread() const { return m_backup_thread; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void retire_backup_thread();
    void set_arrow(bool running);

    StatusThread* m_status_thread = nullptr;
    BackupThread* m_backup_thread = nullptr;
    QShortcut* developer_dialog_shortcut = nullptr;
    std::optional<QString> last_selected_files;
    std::optional<double> selected_files_updated_at;
    std::optional<bool> m_arrow_running;
};
