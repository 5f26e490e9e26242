#pragma once

#include "backup/health.h"
#include "foundation/os.h"

#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <optional>

// "Pause backups" (for 1 hour, 4 hours, until tomorrow) and "Resume backups", added to `menu`; each
// entry calls `pause` or `resume` in the context of `receiver`.
struct PauseEntries
{
    QMenu* menu = nullptr;
    QAction* resume = nullptr;
};
PauseEntries add_pause_entries(QMenu* menu, QObject* receiver, const std::function<void(PauseChoice)>& pause,
                               const std::function<void()>& resume);

// The client in the system tray: its menu asks for what the control panel does, by its signals, which
// the control panel connects. On Windows a single click opens the menu after 250 ms unless a double
// click (which asks for the control panel) comes first; on Linux a single click asks for it.
class SystemTrayIcon : public QSystemTrayIcon
{
    Q_OBJECT
public:
    explicit SystemTrayIcon(Os os = current_os());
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

signals:
    void open_requested();
    void backup_now_requested();
    void pause_requested(PauseChoice choice);
    void resume_requested();
    void restore_requested();
    void settings_requested();
    void quit_requested();

private:
    Os m_os;
    bool m_white_logo = false;
    std::optional<QString> m_badge;
    bool m_paused = false;
};
