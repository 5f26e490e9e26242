#include "systemtrayicon.h"

#include "desktop/mainwindow.h"
#include "foundation/assets.h"
#include "foundation/constants.h"
#include "foundation/translator.h"
#include "widgets/messagebox.h"

#include <QApplication>
#include <QCursor>
#include <QFileInfo>

namespace {
QString tr_main(const QString& text, const QVariantHash& placeholders = {})
{
    return translate(QStringLiteral("MainWindow"), text, placeholders);
}
} // namespace

bool SystemTrayIcon::dark_appearance(const QPalette& palette)
{
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    return window.lightness() < 128 && text.lightness() > window.lightness();
}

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

SystemTrayIcon::SystemTrayIcon(MainWindow* main_window, Os os) : main_window(main_window), m_os(os)
{
    m_white_logo = dark_appearance(QApplication::palette());
    setIcon(tray_icon(m_white_logo));
    initialize_context_menu();
    click_timer.setSingleShot(true);
    connect(&click_timer, &QTimer::timeout, this, &SystemTrayIcon::show_context_menu_at_cursor);
    connect(this, &QSystemTrayIcon::activated, this, &SystemTrayIcon::on_tray_activated);
}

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
    restore_action = menu->addAction(tr_main(QStringLiteral("Restore Files")));
    connect(restore_action, &QAction::triggered, main_window, &MainWindow::open_restore_files,
            Qt::QueuedConnection);
    settings_action = menu->addAction(tr_main(QStringLiteral("Settings")));
    connect(settings_action, &QAction::triggered, main_window, &MainWindow::open_settings,
            Qt::QueuedConnection);
    help_action = menu->addAction(tr_main(QStringLiteral("Help")));
    connect(help_action, &QAction::triggered, this, [] { open_url(QUrl(SUPPORT_URL())); });
    quit_action = menu->addAction(tr_main(QStringLiteral("Quit")));
    connect(quit_action, &QAction::triggered, main_window, &MainWindow::quit_application,
            Qt::QueuedConnection);
    setContextMenu(menu);
}

void SystemTrayIcon::show_main_window()
{
    main_window->bring_to_front();
}

void SystemTrayIcon::on_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger) {
        if (m_os == Os::Windows)
            click_timer.start(250);
    } else if (reason == QSystemTrayIcon::DoubleClick) {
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

void SystemTrayIcon::retranslateUi()
{
    menu->clear();
    add_menu_items();
}
