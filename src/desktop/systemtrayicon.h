#pragma once

#include "foundation/os.h"

#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>
#include <QTimer>

class MainWindow;

// The client in the system tray: its menu drives the control panel. On Windows a single click opens
// the menu after 250 ms unless a double click (which shows the control panel) comes first.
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

private:
    MainWindow* main_window;
    Os m_os;
    bool m_white_logo = false;
};
