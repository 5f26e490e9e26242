#include "mainwindow.h"

#include "account/keyring.h"
#include "backup/backupthread.h"
#include "desktop/appexit.h"
#include "desktop/backupstarteddialog.h"
#include "desktop/developerdialog.h"
#include "desktop/statusthread.h"
#include "desktop/systemtrayicon.h"
#include "engine/turn.h"
#include "foundation/assets.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/constants.h"
#include "foundation/heartbeat.h"
#include "foundation/logger.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "foundation/workers.h"
#include "platform/agents.h"
#include "restore/restoredialog.h"
#include "settings/settingsdialog.h"
#include "widgets/guiutil.h"
#include "widgets/logindialog.h"
#include "widgets/messagebox.h"

#include <QEvent>

namespace {
const QString DOMAIN = QStringLiteral("MainWindow");

QString tr_main(const QString& text)
{
    return translate(DOMAIN, text);
}

void set_text(QLabel* label, const QString& text)
{
    if (label->text() != text)
        label->setText(text);
}
} // namespace

MainWindow::MainWindow(bool first_time, QWidget* parent) : QMainWindow(parent)
{
    setupUi(this);
    retranslateUi(this);
    Logger& logger = get_logger();
    logger.info("Inside MainWindow");

    setWindowIcon(QIcon(LOGO_PATH()));
    logo_label->setPixmap(get_pixmap(LOGO_PATH(), 20, 20));
    computer_label->setPixmap(get_pixmap(COMPUTER_PATH(), 24, 24));
    arrow_label->setPixmap(get_pixmap(ARROW_PATH(), 50, 50));
    cloud_label->setPixmap(get_pixmap(CLOUD_PATH(), 32, 32));

    connect(logout_button, &QPushButton::pressed, this, &MainWindow::logout);
    connect(settings_button, &QPushButton::pressed, this, &MainWindow::open_settings);
    connect(backup_now_button, &QPushButton::pressed, this, &MainWindow::toggle_backup);
    connect(restore_button, &QPushButton::pressed, this, &MainWindow::open_restore_files);
    connect(privacy_label, &QLabel::linkActivated, this, [] { open_url(QUrl(PRIVACY_URL())); });
    connect(help_label, &QLabel::linkActivated, this, [] { open_url(QUrl(SUPPORT_URL())); });
    connect(login_label, &QLabel::linkActivated, this, [] { open_url(QUrl(STORAGE_LOGIN_URL())); });
    developer_dialog_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+D")), this);
    connect(developer_dialog_shortcut, &QShortcut::activated, this, &MainWindow::open_developer_dialog);

    launch_status_thread();
    launch_backup_thread(false);

    logger.info("Inside MainWindow before first_time");
    if (first_time) {
        logger.info("Inside MainWindow inside first_time");
        BackupStartedDialog notice;
        notice.exec();
    }
    logger.info("Inside MainWindow after first_time");

    tray = new SystemTrayIcon(this);
    tray->setVisible(true);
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
    m_arrow_running.reset();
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

// Asks the current worker to end and lets it delete itself once it has finished; it is never killed.
void MainWindow::retire_backup_thread()
{
    if (!m_backup_thread)
        return;
    BackupThread* old = m_backup_thread;
    m_backup_thread = nullptr;
    disconnect(old, nullptr, this, nullptr);
    old->request_end();
    delete_when_finished(old);
}

void MainWindow::set_arrow(bool running)
{
    if (m_arrow_running == running)
        return;
    m_arrow_running = running;
    arrow_label->setPixmap(running ? get_pixmap(ARROW_PATH(), 50, 50) : get_pixmap(CHECK_PATH(), 20, 20));
}

void MainWindow::update_status()
{
    load_config();
    // A status file that cannot be read leaves its text as it was.
    if (const std::optional<QString> last = get_last_backed_up())
        set_text(last_backed_up_label, *last);
    update_selected_files();
    set_text(backup_schedule_label,
             tr_main(config().value(QStringLiteral("general"), QStringLiteral("backup_schedule"))));
    if (const std::optional<QString> current = get_current_status())
        set_text(current_status_label, *current);
    set_text(login_label,
             QStringLiteral(
                 "<a href=\"%1\"><span style=\"text-decoration: underline; color:#ffffff;\">%2%3</span></a>")
                 .arg(STORAGE_LOGIN_URL(), tr_main(QStringLiteral("Account: ")).toHtmlEscaped(),
                      config().value(QStringLiteral("meta"), QStringLiteral("username")).toHtmlEscaped()));

    if (m_backup_thread && m_backup_thread->isFinished()) {
        // A worker never ends on its own; should one do so all the same, backups go on.
        get_logger().error("The backup worker had ended; a new one was started.");
        retire_backup_thread();
        launch_backup_thread(false);
    }
    const bool running = m_backup_thread && m_backup_thread->backup_running();
    const QString button_text =
        tr_main(running ? QStringLiteral("Stop Backup") : QStringLiteral("Backup Now"));
    if (backup_now_button->text() != button_text)
        backup_now_button->setText(button_text);
    set_arrow(running);
    if (running && backup_stuck())
        restart_backup();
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
        selected_for_backup_label->setText(*text);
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
    retire_backup_thread();
    launch_backup_thread(true);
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
    retire_backup_thread();
    launch_backup_thread(true);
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
    if (verify_password(username, this) != QDialog::Accepted)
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
    MessageBox::information(
        this, tr_main(QStringLiteral("Free space exhausted")),
        tr_main(QStringLiteral(
            "Unable to start backup because of not enough of space accorging to Your subscription plan.")));
    open_url(QUrl(LOGIN_URL()));
    exit_application(0);
}
