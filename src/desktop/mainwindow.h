#pragma once

#include "ui_mainwindow.h"

#include "backup/health.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QShortcut>

#include <functional>
#include <optional>

class QMenu;
class QProgressBar;
class QToolButton;

class BackupThread;
class DesktopNotifier;
class StatusThread;
class SystemTrayIcon;

// The control panel. Ticks once a second (configuration, status files, heartbeat, the stuck-backup
// watchdog), owns the tick and the backup worker, and creates the tray icon.
class ConditionMonitor;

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
    // "Backup Now" of the menus: starts a backup unless one runs.
    void backup_now();
    void pause_backups(PauseChoice choice);
    void resume_backups();
    void open_unreadable_files();
    // The health line, the progress bar, the tray's tooltip and picture, and the notifications that
    // are due; part of the tick.
    void show_health();
    // Stops the status tick and the backup worker (its engine child too), waiting for them until
    // `deadline`; a worker still inside a service call then is left to the ending process.
    void end_workers(const QDeadlineTimer& deadline);

    // Shows the control panel in front, also when it was hidden or minimised, together with a
    // dialog of the program that waits for an answer.
    void bring_to_front();
    // Whether the desktop has a system tray, as last seen by the tick. Without one, closing the
    // control panel minimises it, since nothing else would bring it back.
    bool tray_available() const { return m_tray_available; }
    // Asks the desktop whether it has a system tray; tests replace it.
    static std::function<bool()> system_tray_available;
    // How often the tick asks whether a tray is there (a blocking D-Bus call with a StatusNotifier
    // tray); tests ask at every tick.
    static qint64 tray_check_interval_ms;

    SystemTrayIcon* tray = nullptr;
    DesktopNotifier* notifier = nullptr;
    BackupThread* backup_thread() const { return m_backup_thread; }
    QToolButton* menu_button = nullptr;
    QLabel* health_dot = nullptr;
    QLabel* health_label = nullptr;
    QProgressBar* backup_progress = nullptr;
    QLabel* progress_label = nullptr;
    HealthState health() const { return m_health; }

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // What the tray's menu asks for, done here: queued where a dialog may open, so that the menu's
    // action returns before the dialog's loop starts.
    void connect_tray();
    void replace_backup_thread(bool force_run);
    void set_arrow(bool running);
    // The labels that follow the status files, the configuration and the worker, at once.
    void show_status_texts();
    // `now`: asked at once (a close), otherwise at most once per tray_check_interval_ms.
    void update_tray_presence(bool now = false);
    void fill_panel_menu();
    void show_background_notice_once();
    void add_health_rows();
    void show_progress();
    // Makes the window at least as tall as its wrapped texts need at its width.
    void fit_height();
    void send_due_notices(const IniDocument& document, const HealthRecord& record, const QString& waiting);

    StatusThread* m_status_thread = nullptr;
    ConditionMonitor* m_conditions = nullptr;
    BackupThread* m_backup_thread = nullptr;
    QShortcut* developer_dialog_shortcut = nullptr;
    std::optional<QString> last_selected_files;
    std::optional<double> selected_files_updated_at;
    // What the picture between the computer and the cloud shows: "arrow", "tick" or a colour.
    std::optional<QString> m_arrow_picture;
    bool m_tray_available = false;
    QElapsedTimer m_tray_checked;
    QMenu* m_panel_menu = nullptr;
    HealthState m_health = HealthState::NoBackupYet;
    // The colour the health dot shows (the state's, or the quota's warning).
    std::optional<QString> m_dot_colour;
};
