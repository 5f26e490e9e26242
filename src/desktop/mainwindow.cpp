#include "mainwindow.h"

#include "account/keyring.h"
#include "backup/backupthread.h"
#include "backup/conditionmonitor.h"
#include "backup/notices.h"
#include "desktop/appexit.h"
#include "desktop/backupstarteddialog.h"
#include "desktop/desktopnotifier.h"
#include "desktop/developerdialog.h"
#include "desktop/panelpictures.h"
#include "desktop/statusthread.h"
#include "desktop/systemtrayicon.h"
#include "desktop/unreadablefilesdialog.h"
#include "engine/turn.h"
#include "foundation/assets.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/constants.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/heartbeat.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "foundation/workers.h"
#include "platform/agents.h"
#include "restore/restoredialog.h"
#include "settings/settingsdialog.h"
#include "widgets/guiutil.h"
#include "widgets/logindialog.h"
#include "widgets/messagebox.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QResizeEvent>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace {
const QString DOMAIN = QStringLiteral("MainWindow");

QString tr_main(const QString& text)
{
    return translate(DOMAIN, text);
}

void set_text(QLabel* label, const QString& text)
{
    const QString shown = label->textFormat() == Qt::PlainText ? plain_outside_text(text) : text;
    if (label->text() != shown)
        label->setText(shown);
}

// A rich-text label is read out by its words, not its markup.
void set_plain_accessible_name(QLabel* label)
{
    const QString plain = QTextDocumentFragment::fromHtml(label->text()).toPlainText();
    if (label->accessibleName() != plain)
        label->setAccessibleName(plain);
}

const QString PANEL_BUTTON_STYLE =
    QStringLiteral("QToolButton { background: #fff; color: #0b5ed7; border-radius: 5px; padding: 2px 8px; }"
                   "QToolButton:hover { background: #f3f7fb; }"
                   "QToolButton:pressed { background: #cddcee; }"
                   "QToolButton::menu-indicator { image: none; }");
// The buttons draw no focus frame of their own in this style; keyboard users need to see one.
const QString FOCUS_STYLE =
    QStringLiteral("QPushButton:focus, QToolButton:focus { border: 2px solid #ffcc33; }");
} // namespace

std::function<bool()> MainWindow::system_tray_available = [] {
    return QSystemTrayIcon::isSystemTrayAvailable();
};
qint64 MainWindow::tray_check_interval_ms = 60 * 1000;

MainWindow::MainWindow(bool first_time, QWidget* parent) : QMainWindow(parent)
{
    setupUi(this);
    Logger& logger = get_logger();
    logger.info("Inside MainWindow");
    // The status texts carry file names and the engine's words: plain text, whatever they hold.
    for (QLabel* label : {last_backed_up_label, current_status_label, selected_for_backup_label})
        label->setTextFormat(Qt::PlainText);
    // "The last backup failed. Next try at ..." takes two lines in most languages.
    current_status_label->setWordWrap(true);

    setWindowIcon(QIcon(LOGO_PATH()));
    logo_label->setPixmap(get_pixmap(LOGO_PATH(), 20, 20));
    computer_label->setPixmap(get_pixmap(COMPUTER_PATH(), 24, 24));
    arrow_label->setPixmap(get_pixmap(ARROW_PATH(), 50, 50));
    cloud_label->setPixmap(get_pixmap(CLOUD_PATH(), 32, 32));

    menu_button = new QToolButton(this);
    menu_button->setObjectName(QStringLiteral("menu_button"));
    menu_button->setStyleSheet(PANEL_BUTTON_STYLE + FOCUS_STYLE);
    menu_button->setPopupMode(QToolButton::InstantPopup);
    menu_button->setFocusPolicy(Qt::StrongFocus);
    m_panel_menu = new QMenu(this);
    menu_button->setMenu(m_panel_menu);
    // Beside Logout, under the account name, which keeps the whole column's width.
    auto* account_buttons = new QHBoxLayout;
    const int logout_position = account_column->indexOf(logout_button);
    account_column->removeWidget(logout_button);
    account_buttons->addWidget(logout_button);
    account_buttons->addWidget(menu_button);
    account_column->insertLayout(logout_position, account_buttons);
    for (QPushButton* button : {logout_button, backup_now_button, restore_button, settings_button})
        button->setStyleSheet(button->styleSheet() + FOCUS_STYLE);
    add_health_rows();
    retranslateUi(this);
    // Links are reached with Tab and opened with Return, like buttons.
    for (QLabel* link : {login_label, privacy_label, help_label})
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    const QList<QWidget*> reading_order{login_label,    logout_button,   menu_button,   backup_now_button,
                                        restore_button, settings_button, privacy_label, help_label};
    for (qsizetype i = 1; i < reading_order.size(); ++i)
        setTabOrder(reading_order[i - 1], reading_order[i]);

    // Queued: a button pressed through the accessibility bus must answer before the dialog it opens
    // runs its own loop.
    connect(logout_button, &QPushButton::pressed, this, &MainWindow::logout, Qt::QueuedConnection);
    connect(settings_button, &QPushButton::pressed, this, &MainWindow::open_settings, Qt::QueuedConnection);
    connect(backup_now_button, &QPushButton::pressed, this, &MainWindow::toggle_backup, Qt::QueuedConnection);
    connect(restore_button, &QPushButton::pressed, this, &MainWindow::open_restore_files,
            Qt::QueuedConnection);
    connect(privacy_label, &QLabel::linkActivated, this, [] { open_url(QUrl(PRIVACY_URL())); });
    connect(help_label, &QLabel::linkActivated, this, [] { open_url(QUrl(SUPPORT_URL())); });
    connect(login_label, &QLabel::linkActivated, this, [] { open_url(QUrl(STORAGE_LOGIN_URL())); });
    developer_dialog_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+D")), this);
    connect(developer_dialog_shortcut, &QShortcut::activated, this, &MainWindow::open_developer_dialog);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);

    // The battery and the network: a scheduled backup that waits for them decides again when they
    // change, and the health line says what it waits for.
    m_conditions = new ConditionMonitor(system_power_source(), system_network_source(), this);
    connect(m_conditions, &ConditionMonitor::changed, this, [this] {
        if (m_backup_thread)
            m_backup_thread->conditions_changed();
        show_health();
    });

    launch_status_thread();
    launch_backup_thread(false);

    // The tray and the notifications first: the first backup may complete while the notice below
    // waits for its OK, and its notification goes out then.
    tray = new SystemTrayIcon();
    connect_tray();
    tray->setVisible(true);
    notifier = new DesktopNotifier(tray, this);
    connect(notifier, &DesktopNotifier::activated, this, &MainWindow::bring_to_front);
    m_tray_available = system_tray_available();
    m_tray_checked.start();
    if (!m_tray_available)
        logger.info("There is no system tray: closing the control panel minimises it.");
    show_health();

    if (first_time) {
        logger.info("The first backup has started: telling the user.");
        BackupStartedDialog notice;
        notice.exec();
    }
}

void MainWindow::connect_tray()
{
    connect(tray, &SystemTrayIcon::open_requested, this, &MainWindow::bring_to_front);
    connect(tray, &SystemTrayIcon::backup_now_requested, this, &MainWindow::backup_now, Qt::QueuedConnection);
    connect(tray, &SystemTrayIcon::pause_requested, this, &MainWindow::pause_backups);
    connect(tray, &SystemTrayIcon::resume_requested, this, &MainWindow::resume_backups);
    connect(tray, &SystemTrayIcon::restore_requested, this, &MainWindow::open_restore_files,
            Qt::QueuedConnection);
    connect(tray, &SystemTrayIcon::settings_requested, this, &MainWindow::open_settings,
            Qt::QueuedConnection);
    connect(tray, &SystemTrayIcon::quit_requested, this, &MainWindow::quit_application, Qt::QueuedConnection);
}

MainWindow::~MainWindow()
{
    delete tray;
    end_workers(QDeadlineTimer(3000));
}

void MainWindow::end_workers(const QDeadlineTimer& deadline)
{
    if (m_status_thread) {
        m_status_thread->request_end();
        m_status_thread->wait(deadline);
        if (m_status_thread->isFinished())
            delete m_status_thread;
        m_status_thread = nullptr;
    }
    if (m_backup_thread) {
        m_backup_thread->stop_backup();
        m_backup_thread->request_end();
        disconnect(m_backup_thread, nullptr, this, nullptr);
        // The process is ending: a worker still inside a service call is not waited for.
        if (m_backup_thread->wait(deadline))
            delete m_backup_thread;
        m_backup_thread = nullptr;
    }
}

void MainWindow::retranslateUi(QMainWindow* window)
{
    window->setWindowTitle(tr_main(QStringLiteral("Stowvane Control Panel")));
    logout_button->setText(tr_main(QStringLiteral("Logout")));
    last_backed_up_label->setText(tr_main(QStringLiteral("You are backed up as of 5:30 pm on Jan 21, 2021")));
    backup_now_button->setText(tr_main(QStringLiteral("Backup Now")));
    restore_button->setText(tr_main(QStringLiteral("Restore Files")));
    label_3->setText(tr_main(QStringLiteral("Selected Files:")));
    label_4->setText(tr_main(QStringLiteral("Schedule:")));
    backup_schedule_label->setText(tr_main(QStringLiteral("Automatic")));
    label_5->setText(tr_main(QStringLiteral("Current Status:")));
    // The three captions form one column, 110 wide or as wide as the longest translation.
    int caption_width = 110;
    for (const QLabel* caption : {label_3, label_4, label_5})
        caption_width = std::max(caption_width, caption->sizeHint().width());
    for (QLabel* caption : {label_3, label_4, label_5})
        caption->setFixedWidth(caption_width);
    settings_button->setText(tr_main(QStringLiteral("Settings")));
    privacy_label->setText(tr_main(QStringLiteral("<a href=\"#privacy\"><span style=\"text-decoration: "
                                                  "underline; color:#ffffff;\">Privacy</span></a>")));
    help_label->setText(tr_main(QStringLiteral("<a href=\"#support\"><span style=\"text-decoration: "
                                               "underline; color:#ffffff;\">Help &amp; Support</span></a>")));
    set_plain_accessible_name(privacy_label);
    set_plain_accessible_name(help_label);
    logo_label->setAccessibleName(QStringLiteral("Stowvane"));
    computer_label->setAccessibleName(tr_main(QStringLiteral("This computer")));
    cloud_label->setAccessibleName(tr_main(QStringLiteral("Cloud storage")));
    menu_button->setText(tr_main(QStringLiteral("Menu")));
    fill_panel_menu();
    m_arrow_picture.reset();
    // The form's sample texts never reach the screen: the live ones replace them at once.
    show_status_texts();
    m_dot_colour.reset();
    show_health();
    if (last_selected_files)
        selected_for_backup_label->setText(*last_selected_files);
    else if (const std::optional<QString> selected = get_selected_files())
        selected_for_backup_label->setText(*selected);
}

// The tray's entries, for desktops without a tray (and for anyone who looks for Quit here).
void MainWindow::fill_panel_menu()
{
    for (QMenu* submenu : m_panel_menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
        delete submenu;
    m_panel_menu->clear();
    QAction* version = m_panel_menu->addAction(translate(DOMAIN, QStringLiteral("Version %{version}"),
                                                         {{QStringLiteral("version"), CLIENT_VERSION}}));
    version->setEnabled(false);
    m_panel_menu->addSeparator();
    // Queued, like the buttons: the entry's action returns before a dialog's loop starts.
    const PauseEntries pause = add_pause_entries(
        m_panel_menu, this, [this](PauseChoice choice) { pause_backups(choice); },
        [this] { resume_backups(); });
    // The menu offers what fits when it opens: pause while running on schedule, resume while paused.
    connect(m_panel_menu, &QMenu::aboutToShow, pause.menu, [pause] {
        const bool paused_now =
            paused(stored_time(config().value(QStringLiteral("general"), QStringLiteral("paused_until"))),
                   clock_now());
        pause.menu->menuAction()->setVisible(!paused_now);
        pause.resume->setVisible(paused_now);
    });
    m_panel_menu->addSeparator();
    connect(m_panel_menu->addAction(tr_main(QStringLiteral("Restore Files"))), &QAction::triggered, this,
            &MainWindow::open_restore_files, Qt::QueuedConnection);
    connect(m_panel_menu->addAction(tr_main(QStringLiteral("Settings"))), &QAction::triggered, this,
            &MainWindow::open_settings, Qt::QueuedConnection);
    connect(m_panel_menu->addAction(tr_main(QStringLiteral("Help"))), &QAction::triggered, this,
            [] { open_url(QUrl(SUPPORT_URL())); });
    connect(m_panel_menu->addAction(tr_main(QStringLiteral("Quit"))), &QAction::triggered, this,
            &MainWindow::quit_application, Qt::QueuedConnection);
}

void MainWindow::bring_to_front()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
    // A dialog of the program that waits for an answer stays in front of the panel.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this) {
        modal->raise();
        modal->activateWindow();
    }
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    fit_height();
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // Narrower, the wrapped lines need more height.
    if (event->oldSize().width() != event->size().width())
        fit_height();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Asked again now: a tray that appeared since the last look already holds the icon.
    update_tray_presence(true);
    if (m_tray_available) {
        // Hidden: the tray icon brings it back.
        QMainWindow::closeEvent(event);
        return;
    }
    // Nothing would bring a hidden window back on a desktop without a tray.
    event->ignore();
    showMinimized();
    QTimer::singleShot(0, this, &MainWindow::show_background_notice_once);
}

void MainWindow::show_background_notice_once()
{
    if (config().get_bool(QStringLiteral("meta"), QStringLiteral("background_notice_shown")).value_or(false))
        return;
    if (const Status saved = config().set(QStringLiteral("meta"), QStringLiteral("background_notice_shown"),
                                          QStringLiteral("yes"));
        !saved)
        get_logger().error(
            QStringLiteral("The background notice could not be remembered: %1").arg(saved.error()));
    MessageBox::information(
        this, tr_main(QStringLiteral("Stowvane keeps running")),
        tr_main(QStringLiteral("Stowvane goes on backing up in the background. To open the control panel "
                               "again, click Stowvane in the task bar or start Stowvane again.")));
}

void MainWindow::update_tray_presence(bool now)
{
    if (!now && tray_check_interval_ms > 0 && m_tray_checked.isValid() &&
        !m_tray_checked.hasExpired(tray_check_interval_ms))
        return;
    m_tray_checked.start();
    const bool available = system_tray_available();
    if (available == m_tray_available)
        return;
    m_tray_available = available;
    if (available) {
        get_logger().info("A system tray is there now: the tray icon is shown in it.");
        if (tray) {
            tray->setVisible(false);
            tray->setVisible(true);
        }
        return;
    }
    get_logger().info("The system tray has gone: closing the control panel minimises it.");
    // A panel hidden into the tray that just went away would be out of reach.
    if (isHidden())
        showMinimized();
}

void MainWindow::launch_status_thread()
{
    m_status_thread = new StatusThread;
    connect(m_status_thread, &StatusThread::update_status, this, &MainWindow::update_status,
            Qt::QueuedConnection);
    m_status_thread->start();
}

void MainWindow::launch_backup_thread(bool force_run)
{
    reset_backup_stuck_variables();
    get_logger().info("Before BackupThread (MainWindow)");
    m_backup_thread = new BackupThread(force_run);
    get_logger().info("After BackupThread (MainWindow)");
    connect(m_backup_thread, &BackupThread::api_error, this, &MainWindow::api_error);
    connect(m_backup_thread, &BackupThread::space_limit, this, &MainWindow::space_limit);
    connect(m_backup_thread, &BackupThread::backup_complete, this, &MainWindow::reset_backup_stuck_variables);
    m_backup_thread->start();
}

// Asks the current worker to end and starts another; the old one deletes itself once it has
// finished, and is never killed. The new one exists before the old one can go, so that what the
// workers share (the background indexer, busy with the last snapshot) passes from one to the other.
void MainWindow::replace_backup_thread(bool force_run)
{
    BackupThread* old = std::exchange(m_backup_thread, nullptr);
    if (old) {
        disconnect(old, nullptr, this, nullptr);
        old->request_end();
    }
    launch_backup_thread(force_run);
    delete_when_finished(old);
}

void MainWindow::set_arrow(bool running)
{
    // While backups fail or are late the picture between the computer and the cloud is no tick.
    const bool attention = !running && (m_health == HealthState::Failing ||
                                        m_health == HealthState::Damaged || m_health == HealthState::Late);
    const QString picture = running     ? QStringLiteral("arrow")
                            : attention ? health_colour(m_health)
                                        : QStringLiteral("tick");
    if (m_arrow_picture == picture)
        return;
    m_arrow_picture = picture;
    arrow_label->setPixmap(running     ? get_pixmap(ARROW_PATH(), 50, 50)
                           : attention ? attention_pixmap(health_colour(m_health), 20)
                                       : get_pixmap(CHECK_PATH(), 20, 20));
    arrow_label->setAccessibleName(running ? tr_main(QStringLiteral("Backup in progress"))
                                           : tr_main(QStringLiteral("No backup in progress")));
}

void MainWindow::show_status_texts()
{
    // A status file that cannot be read leaves its text as it was.
    if (const std::optional<QString> last = get_last_backed_up())
        set_text(last_backed_up_label, *last);
    set_text(backup_schedule_label,
             tr_main(config().value(QStringLiteral("general"), QStringLiteral("backup_schedule"))));
    const bool running = m_backup_thread && m_backup_thread->backup_running();
    const std::optional<QDateTime> paused_until =
        stored_time(config().value(QStringLiteral("general"), QStringLiteral("paused_until")));
    if (!running && paused(paused_until, clock_now()))
        set_text(current_status_label, paused_status_text(*paused_until, clock_now()));
    else if (const std::optional<QString> current = get_current_status())
        set_text(current_status_label, *current);
    set_text(login_label,
             QStringLiteral(
                 "<a href=\"%1\"><span style=\"text-decoration: underline; color:#ffffff;\">%2%3</span></a>")
                 .arg(STORAGE_LOGIN_URL(), tr_main(QStringLiteral("Account: ")).toHtmlEscaped(),
                      config().value(QStringLiteral("meta"), QStringLiteral("username")).toHtmlEscaped()));
    set_plain_accessible_name(login_label);
    const QString button_text =
        tr_main(running ? QStringLiteral("Stop Backup") : QStringLiteral("Backup Now"));
    if (backup_now_button->text() != button_text)
        backup_now_button->setText(button_text);
}

void MainWindow::update_status()
{
    load_config();
    update_selected_files();
    if (m_backup_thread && m_backup_thread->isFinished()) {
        // A worker never ends on its own; should one do so all the same, backups go on.
        get_logger().error("The backup worker had ended; a new one was started.");
        replace_backup_thread(false);
    }
    show_status_texts();
    show_health();
    const bool running = m_backup_thread && m_backup_thread->backup_running();
    if (running && backup_stuck())
        restart_backup();
    update_tray_presence();
    heartbeat();
}

void MainWindow::update_selected_files()
{
    const std::optional<QString> text = get_selected_files();
    if (!text)
        return;
    if (last_selected_files != *text) {
        last_selected_files = *text;
        selected_files_updated_at = clock_unix_seconds();
        set_text(selected_for_backup_label, *text);
    }
}

bool MainWindow::backup_stuck() const
{
    if (!selected_files_updated_at)
        return false;
    return (clock_unix_seconds() - *selected_files_updated_at) / 3600.0 > BACKUP_STUCK_HOURS;
}

void MainWindow::reset_backup_stuck_variables()
{
    last_selected_files.reset();
    selected_files_updated_at.reset();
}

void MainWindow::toggle_backup()
{
    if (m_backup_thread && m_backup_thread->backup_running()) {
        m_backup_thread->stop_backup();
        reset_backup_stuck_variables();
        return;
    }
    if (RepositoryMaintenance::running()) {
        MessageBox::information(
            this, tr_main(QStringLiteral("Backup Now")),
            tr_main(QStringLiteral(
                "Repository maintenance is running. The backup will start when it has finished.")));
        return;
    }
    replace_backup_thread(true);
}

void MainWindow::stop_backup()
{
    if (m_backup_thread && m_backup_thread->backup_running())
        m_backup_thread->stop_backup();
}

void MainWindow::restart_backup()
{
    if (m_backup_thread)
        m_backup_thread->stop_backup();
    reset_backup_stuck_variables();
    replace_backup_thread(true);
    get_logger().info("Backup restarted.");
}

void MainWindow::open_settings()
{
    SettingsDialog dialog(this);
    dialog.exec();
}

void MainWindow::open_restore_files()
{
    const QString username = config().value(QStringLiteral("meta"), QStringLiteral("username"));
    // While the service is down, the password in the keyring checks the one typed: the backups whose
    // index is here can still be opened.
    if (verify_password(username, this, true) != QDialog::Accepted)
        return;
    const Result<std::optional<QString>> password = get_password_from_keyring();
    if (!password) {
        MessageBox::warning(this, tr_main(QStringLiteral("Restore Files")),
                            tr_main(QStringLiteral("The system keyring is not available.")));
        return;
    }
    RestoreDialog dialog(username, password->value_or(QString()),
                         config().value(QStringLiteral("meta"), QStringLiteral("computer_id")), this);
    dialog.exec();
}

void MainWindow::open_developer_dialog()
{
    stop_backup();
    DeveloperDialog dialog;
    dialog.exec();
}

void MainWindow::quit_application()
{
    const auto answer =
        MessageBox::information(this, tr_main(QStringLiteral("Quit Stowvane?")),
                                tr_main(QStringLiteral("Are you sure you want to quit Stowvane?")),
                                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (m_backup_thread && m_backup_thread->backup_running())
        m_backup_thread->stop_backup();
    get_logger().info("Quit application.");
    exit_application(0);
}

void MainWindow::changeEvent(QEvent* event)
{
    // Sent by the settings dialog when it switches the language.
    if (event->type() == QEvent::LanguageChange) {
        retranslateUi(this);
        if (tray)
            tray->retranslateUi();
    }
    QMainWindow::changeEvent(event);
}

void MainWindow::logout()
{
    const auto answer =
        MessageBox::information(this, tr_main(QStringLiteral("Logout")),
                                tr_main(QStringLiteral("Are you sure you want to logout from your account?")),
                                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (const Status copied = copy_config_with_username(); !copied) {
        get_logger().error(QStringLiteral("Logout did not happen: %1").arg(copied.error()));
        MessageBox::warning(this, tr_main(QStringLiteral("Logout")),
                            tr_main(QStringLiteral("You were not logged out: your settings could not be "
                                                   "saved. Make sure the Stowvane data folder can be "
                                                   "written, then try again.")));
        return;
    }
    stop_backup();
    // The password is also the repository's; nothing needs it until the next sign-in stores it again.
    if (const Status removed = delete_password_from_keyring(); !removed)
        get_logger().error(
            QStringLiteral("The password could not be removed from the keyring: %1").arg(removed.error()));
    get_logger().info("Logout from account.");
    unload_scripts();
    exit_application(APPLICATION_RESTART_CODE);
}

void MainWindow::api_error()
{
    if (reauth_user(this) != QDialog::Accepted)
        exit_application(0);
}

void MainWindow::space_limit()
{
    // The worker recorded the full quota: its notification goes out before the program ends.
    show_health();
    MessageBox::information(
        this, tr_main(QStringLiteral("Free space exhausted")),
        tr_main(QStringLiteral(
            "Unable to start backup because of not enough of space accorging to Your subscription plan.")));
    open_url(QUrl(LOGIN_URL()));
    exit_application(0);
}

void MainWindow::add_health_rows()
{
    // Under "You are backed up as of ...": the health line, then the bar of a running backup.
    const int position = panel2_layout->indexOf(last_backed_up_label);
    panel2_layout->removeWidget(last_backed_up_label);
    auto* column = new QVBoxLayout;
    column->addWidget(last_backed_up_label);

    auto* health_row = new QHBoxLayout;
    health_dot = new QLabel(groupBox);
    health_dot->setObjectName(QStringLiteral("health_dot"));
    health_dot->setFixedSize(12, 12);
    health_dot->setStyleSheet(QStringLiteral("background: none; border:0;"));
    health_label = new QLabel(groupBox);
    health_label->setObjectName(QStringLiteral("health_label"));
    health_label->setWordWrap(true);
    health_label->setTextFormat(Qt::RichText);
    health_label->setStyleSheet(QStringLiteral("background: none; border:0; color: #fff;"));
    connect(health_label, &QLabel::linkActivated, this, &MainWindow::open_unreadable_files,
            Qt::QueuedConnection);
    health_row->addWidget(health_dot, 0, Qt::AlignTop);
    health_row->addWidget(health_label, 1);
    column->addLayout(health_row);

    auto* progress_row = new QVBoxLayout;
    backup_progress = new QProgressBar(groupBox);
    backup_progress->setObjectName(QStringLiteral("backup_progress"));
    backup_progress->setTextVisible(false);
    backup_progress->setFixedHeight(8);
    backup_progress->setStyleSheet(
        QStringLiteral("QProgressBar { background: rgba(255,255,255,0.25); border: 0; border-radius: 4px; }"
                       "QProgressBar::chunk { background: #ffffff; border-radius: 4px; }"));
    progress_label = new QLabel(groupBox);
    progress_label->setObjectName(QStringLiteral("progress_label"));
    progress_label->setStyleSheet(QStringLiteral("background: none; border:0; color: #fff;"));
    progress_row->addWidget(backup_progress);
    progress_row->addWidget(progress_label);
    column->addLayout(progress_row);
    backup_progress->hide();
    progress_label->hide();

    panel2_layout->insertLayout(position, column);
}

void MainWindow::show_health()
{
    if (!health_label)
        return;
    const IniDocument document = config().document();
    const HealthRecord record = read_health_record(document);
    const QDateTime now = clock_now();
    const HealthFacts facts{
        record.last_success,
        record.last_failure,
        BackupThread::backup_recurring(),
        stored_time(
            document.value(QStringLiteral("general"), QStringLiteral("paused_until")).value_or(QString())),
        now,
        record.verification};
    // What a scheduled backup waits for, as the worker decides it; while a backup runs, nothing
    // waits, and a "Backup Now" says what it runs on instead.
    const bool running = m_backup_thread && m_backup_thread->backup_running();
    const QString waiting = !running && facts.automatic && !paused(facts.paused_until, now)
                                ? waiting_text(RunConditions(false, document).decision())
                                : QString();
    m_health = waiting_state(health_state(facts), !waiting.isEmpty());
    QString line = health_line(m_health, facts, record.failure_kind);
    if (m_health == HealthState::Waiting)
        line += QLatin1Char(' ') + waiting + QLatin1Char('.');
    else if (const QString note = running ? m_backup_thread->run_note() : QString(); !note.isEmpty())
        line += QLatin1Char(' ') + note + QLatin1Char('.');
    // A failure, of a backup or of the stored data, says its own: the other notes wait.
    const bool failing = m_health == HealthState::Failing || m_health == HealthState::Damaged;
    // A storage nearly full is said beside any state but a failure, which says its own.
    const std::optional<QuotaWarning> quota = !failing ? quota_warning(record) : std::nullopt;
    QString shown = line.toHtmlEscaped();
    if (quota)
        shown += QLatin1Char(' ') + quota->text.toHtmlEscaped();
    if (record.unreadable_files > 0 && !failing)
        shown +=
            QLatin1Char(' ') +
            (record.unreadable_files == 1
                 ? translate(DOMAIN, QStringLiteral("1 file could not be read (<a href=\"#unreadable\"><span "
                                                    "style=\"color:#ffffff;\">see the list</span></a>)."))
                 : translate(DOMAIN,
                             QStringLiteral("%{count} files could not be read (<a href=\"#unreadable\"><span "
                                            "style=\"color:#ffffff;\">see the list</span></a>)."),
                             {{QStringLiteral("count"), record.unreadable_files}}));
    set_text(health_label, shown);
    set_plain_accessible_name(health_label);
    if (const QString name = health_state_name(m_health, quota.has_value());
        health_dot->accessibleName() != name)
        health_dot->setAccessibleName(name);
    // Tab stops at the line only while it holds the link to the list.
    const Qt::TextInteractionFlags links = record.unreadable_files > 0 && !failing
                                               ? Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard
                                               : Qt::NoTextInteraction;
    if (health_label->textInteractionFlags() != links)
        health_label->setTextInteractionFlags(links);
    const QString dot_colour = quota ? quota->colour : health_colour(m_health);
    if (m_dot_colour != dot_colour) {
        m_dot_colour = dot_colour;
        health_dot->setPixmap(health_dot_pixmap(dot_colour, 12));
        if (tray)
            tray->show_health(m_health == HealthState::Late || m_health == HealthState::Failing ||
                                      m_health == HealthState::Damaged || quota
                                  ? std::optional<QString>(dot_colour)
                                  : std::nullopt);
    }
    if (tray) {
        const QString tip = QStringLiteral("Stowvane\n") + line;
        if (tray->toolTip() != tip)
            tray->setToolTip(tip);
        tray->show_paused(paused(facts.paused_until, now));
    }
    show_progress();
    set_arrow(m_backup_thread && m_backup_thread->backup_running());
    fit_height();
    // Only once the tray is there: what is due counts as said once it has been sent.
    if (tray)
        send_due_notices(document, record, waiting);
}

void MainWindow::fit_height()
{
    // A layout gives a window its minimum size, but not the height its wrapped lines need at the
    // width it has: without this a long failure sentence and the progress bar under it would share
    // the same pixels.
    // Hidden in the tray, the tick spends nothing on it: showing the window fits it again.
    QLayout* layout = centralWidget()->layout();
    if (!isVisible() || !layout || !layout->hasHeightForWidth())
        return;
    const int needed =
        layout->totalHeightForWidth(centralWidget()->width()) + (height() - centralWidget()->height());
    const int minimum = std::max(350, needed);
    if (minimumHeight() != minimum)
        setMinimumHeight(minimum);
}

void MainWindow::show_progress()
{
    const std::optional<LiveProgress> live =
        m_backup_thread ? m_backup_thread->live_progress() : std::nullopt;
    backup_progress->setVisible(live.has_value());
    progress_label->setVisible(live.has_value());
    if (!live)
        return;
    const ProgressView view = progress_view(*live, clock_now());
    if (view.determinate) {
        backup_progress->setRange(0, 100);
        backup_progress->setValue(view.percent);
    } else {
        backup_progress->setRange(0, 0); // moving, without a figure
    }
    set_text(progress_label, view.text);
    backup_progress->setAccessibleName(view.text);
}

void MainWindow::send_due_notices(const IniDocument& document, const HealthRecord& record,
                                  const QString& waiting)
{
    const NoticeMemory memory = read_notice_memory(document);
    const NoticePlan plan =
        plan_notices(record, memory, read_notice_settings(document), clock_now(), waiting);
    if (plan.memory == memory)
        return;
    // Remembered first: a notice is never repeated because the memory could not be written.
    if (const Status saved =
            config().update([&](IniDocument& stored) { write_notice_memory(stored, plan.memory); });
        !saved) {
        get_logger().error(
            QStringLiteral("The notifications sent could not be remembered: %1").arg(saved.error()));
        return;
    }
    for (const Notice& notice : plan.notices) {
        get_logger().info(QStringLiteral("Notification: %1 - %2").arg(notice.title, notice.body));
        notifier->notify(notice);
    }
}

void MainWindow::backup_now()
{
    if (m_backup_thread && m_backup_thread->backup_running())
        return;
    toggle_backup();
}

void MainWindow::pause_backups(PauseChoice choice)
{
    const QDateTime until = pause_end(choice, clock_now());
    if (const Status saved =
            config().set(QStringLiteral("general"), QStringLiteral("paused_until"), storable_time(until));
        !saved) {
        MessageBox::warning(
            this, tr_main(QStringLiteral("Pause backups")),
            tr_main(QStringLiteral("Backups could not be paused: your settings could not be saved.")));
        return;
    }
    get_logger().info(QStringLiteral("Backups paused until %1.").arg(storable_time(until)));
    show_health();
}

void MainWindow::resume_backups()
{
    if (const Status saved =
            config().set(QStringLiteral("general"), QStringLiteral("paused_until"), QString());
        !saved)
        get_logger().error(QStringLiteral("The pause could not be ended: %1").arg(saved.error()));
    else
        get_logger().info("Backups resumed.");
    show_health();
}

void MainWindow::open_unreadable_files()
{
    const QString list = get_generic(UNREADABLE_FILES_PATH()).value_or(QString());
    UnreadableFilesDialog dialog(
        list.isEmpty() ? tr_main(QStringLiteral("The list is no longer available.")) : list, this);
    dialog.exec();
}
