#pragma once

#include "foundation/os.h"

#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>
#include <QTimer>

#include <optional>

class MainWindow;

// "Pause backups" (for 1 hour, 4 hours, until tomorrow) and "Resume backups", added to `menu`.
struct PauseEntries
{
    QMenu* menu = nullptr;
    QAction* resume = nullptr;
};
PauseEntries add_pause_entries(QMenu* menu, MainWindow* window);

// The client in the system tray: its menu drives the control panel. On Windows a single click opens
// the menu after 250 ms unless a double click (which shows the control panel) comes first; on Linux a
// single click shows the control panel.
class SystemTrayIcon : public QSystemTrayIcon
{
    Q_OBJECT
public:
    explicit SystemTrayIcon(MainWindow* main_window, Os os = current_os());
    ~SystemTrayIcon() override;

    void initialize_context_menu();
    void add_menu_items();
    void show_main_window();
    void on_tray_activated(QSystemTrayIcon::ActivationReason reason);
    void show_context_menu_at_cursor();
    void retranslateUi();

    QMenu* menu = nullptr;
    QAction* version_action = nullptr;
    QAction* open_action = nullptr;
    QAction* backup_now_action = nullptr;
    QMenu* pause_menu = nullptr;
    QAction* resume_action = nullptr;
    QAction* restore_action = nullptr;
    QAction* settings_action = nullptr;
    QAction* help_action = nullptr;
    QAction* quit_action = nullptr;
    QTimer click_timer;

    // Qt 6.4 has no colour-scheme query: a dark window colour in the palette means a dark appearance.
    static bool dark_appearance(const QPalette& palette);
    // The tray's picture in every size a panel asks for (16 to 64 px). Each variant is outlined in
    // the other colour, so it stays legible whether the panel is light or dark.
    static QIcon tray_icon(bool white);
    bool uses_white_logo() const { return m_white_logo; }
    // A dot of `colour` in the picture's corner (late or failing backups), or the plain picture.
    void show_health(const std::optional<QString>& colour);
    // The menu offers "Resume backups" while paused, "Pause backups" otherwise.
    void show_paused(bool paused);
    static QIcon badged_icon(const QIcon& icon, const QString& colour);

private:
    MainWindow* main_window;
    Os m_os;
    bool m_white_logo = false;
    std::optional<QString> m_badge;
    bool m_paused = false;
};
