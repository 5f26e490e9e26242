/*
 * Puts the program in the system tray and turns clicks and menu entries into signals, leaving the
 * work to whoever connects them. The constructor picks the picture from the palette, builds the
 * menu and connects the clicks. The badge colour and the paused flag are remembered apart from the
 * icon and menu entries they affect, so rebuilding the menu for a new language keeps the paused
 * state. Repeated calls with an unchanged health colour or paused state do nothing.
 */
#include "systemtrayicon.h"

#include "foundation/assets.h"
#include "foundation/constants.h"
#include "foundation/translator.h"
#include "widgets/messagebox.h"

#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QPainter>

namespace {
QString tr_main(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("MainWindow"), text, placeholders);
}
} // namespace

// The callbacks arrive by reference, so each connected lambda keeps its own copy: the entries are
// clicked long after this call has returned. With `receiver` as context, Qt drops the connections
// when it is destroyed. Both entries start out visible; the caller hides the one that does not
// apply.
PauseEntries add_pause_entries(QMenu* menu, QObject* receiver, const std::function<void(PauseChoice)>& pause,
                               const std::function<void()>& resume)
{
    PauseEntries entries;
    entries.menu = menu->addMenu(tr_main(QStringLiteral("Pause backups")));
    const std::pair<QString, PauseChoice> pauses[] = {
        {tr_main(QStringLiteral("For 1 hour")), PauseChoice::OneHour},
        {tr_main(QStringLiteral("For 4 hours")), PauseChoice::FourHours},
        {tr_main(QStringLiteral("Until tomorrow")), PauseChoice::UntilTomorrow},
    };
    for (const auto& [text, choice] : pauses)
        QObject::connect(entries.menu->addAction(text), &QAction::triggered, receiver,
                         [pause, choice = choice] { pause(choice); });
    entries.resume = menu->addAction(tr_main(QStringLiteral("Resume backups")));
    QObject::connect(entries.resume, &QAction::triggered, receiver, [resume] { resume(); });
    return entries;
}

// Both tests must hold: a window of lightness 40 with text of 220 is dark, but the same window
// with text of 20 is not.
bool SystemTrayIcon::dark_appearance(const QPalette& palette)
{
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    return window.lightness() < 128 && text.lightness() > window.lightness();
}

// The logo asset serves just to find the folder; for white at 16 px the file added is
// "tray/white-16.png" beside it.
QIcon SystemTrayIcon::tray_icon(bool white)
{
    const QString base = QFileInfo(white ? LOGO_PADDED_WHITE() : LOGO_PADDED_BLACK()).absolutePath();
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64})
        icon.addFile(QStringLiteral("%1/tray/%2-%3.png")
                         .arg(base, white ? QStringLiteral("white") : QStringLiteral("black"))
                         .arg(size),
                     QSize(size, size));
    return icon;
}

// The logo's colour is settled here, before the first icon is set, and later icons reuse it.
SystemTrayIcon::SystemTrayIcon(Os os) : m_os(os)
{
    m_white_logo = dark_appearance(QApplication::palette());
    setIcon(tray_icon(m_white_logo));
    initialize_context_menu();
    click_timer.setSingleShot(true);
    connect(&click_timer, &QTimer::timeout, this, &SystemTrayIcon::show_context_menu_at_cursor);
    connect(this, &QSystemTrayIcon::activated, this, &SystemTrayIcon::on_tray_activated);
}

// The menu has no parent and setContextMenu does not take ownership, so it is deleted here.
SystemTrayIcon::~SystemTrayIcon()
{
    delete menu;
}

void SystemTrayIcon::initialize_context_menu()
{
    menu = new QMenu;
    add_menu_items();
}

void SystemTrayIcon::add_menu_items()
{
    version_action = menu->addAction(
        tr_main(QStringLiteral("Version %{version}"), {{QStringLiteral("version"), CLIENT_VERSION}}));
    version_action->setEnabled(false);
    menu->addSeparator();
    open_action = menu->addAction(tr_main(QStringLiteral("Open Control Panel")));
    connect(open_action, &QAction::triggered, this, &SystemTrayIcon::show_main_window);
    backup_now_action = menu->addAction(tr_main(QStringLiteral("Backup Now")));
    connect(backup_now_action, &QAction::triggered, this, &SystemTrayIcon::backup_now_requested);
    const PauseEntries pause = add_pause_entries(
        menu, this, [this](PauseChoice choice) { emit pause_requested(choice); },
        [this] { emit resume_requested(); });
    pause_menu = pause.menu;
    resume_action = pause.resume;
    // The visibility comes from m_paused, not from a fixed start state, because this also runs
    // when the menu is rebuilt.
    pause_menu->menuAction()->setVisible(!m_paused);
    resume_action->setVisible(m_paused);
    menu->addSeparator();
    restore_action = menu->addAction(tr_main(QStringLiteral("Restore Files")));
    connect(restore_action, &QAction::triggered, this, &SystemTrayIcon::restore_requested);
    settings_action = menu->addAction(tr_main(QStringLiteral("Settings")));
    connect(settings_action, &QAction::triggered, this, &SystemTrayIcon::settings_requested);
    help_action = menu->addAction(tr_main(QStringLiteral("Help")));
    connect(help_action, &QAction::triggered, this, [] { open_url(QUrl(SUPPORT_URL())); });
    quit_action = menu->addAction(tr_main(QStringLiteral("Quit")));
    connect(quit_action, &QAction::triggered, this, &SystemTrayIcon::quit_requested);
    setContextMenu(menu);
}

void SystemTrayIcon::show_main_window()
{
    emit open_requested();
}

void SystemTrayIcon::on_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger) {
        if (m_os == Os::Windows)
            click_timer.start(250);
        else if (m_os == Os::Other)
            show_main_window(); // the desktops of Linux open an application on a single click
    } else if (reason == QSystemTrayIcon::DoubleClick) {
        // On Windows the first click of a double click has already started the timer; unless it is
        // stopped, the menu would open over the control panel.
        if (click_timer.isActive())
            click_timer.stop();
        show_main_window();
    }
}

void SystemTrayIcon::show_context_menu_at_cursor()
{
    if (m_os == Os::Windows)
        menu->exec(QCursor::pos());
}

// QMenu::clear does not delete submenus, so the pause submenu is deleted by hand, or one more
// would pile up with each language change. The action pointers dangle after clear until
// add_menu_items sets them again.
void SystemTrayIcon::retranslateUi()
{
    delete pause_menu;
    pause_menu = nullptr;
    menu->clear();
    add_menu_items();
}

QIcon SystemTrayIcon::badged_icon(const QIcon& icon, const QString& colour)
{
    QIcon badged;
    for (const QSize& size : icon.availableSizes()) {
        QPixmap picture = icon.pixmap(size);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        // At 16 px the dot is 7.2 wide with its corner at 8.3, ending half a pixel inside the
        // edge; the white rim is 1 px there and 4 px at 64.
        const qreal diameter = size.width() * 0.45;
        painter.setPen(QPen(QColor(QStringLiteral("#ffffff")), std::max(1.0, size.width() / 16.0)));
        painter.setBrush(QColor(colour));
        painter.drawEllipse(
            QRectF(size.width() - diameter - 0.5, size.height() - diameter - 0.5, diameter, diameter));
        // Painting must end before the pixmap is copied into the icon.
        painter.end();
        badged.addPixmap(picture);
    }
    return badged;
}

void SystemTrayIcon::show_health(const std::optional<QString>& colour)
{
    if (colour == m_badge)
        return;
    m_badge = colour;
    // The badge is painted on a fresh plain icon, so a change of colour replaces the old dot
    // instead of covering it.
    const QIcon plain = tray_icon(m_white_logo);
    setIcon(colour ? badged_icon(plain, *colour) : plain);
}

void SystemTrayIcon::show_paused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    pause_menu->menuAction()->setVisible(!paused);
    resume_action->setVisible(paused);
}
