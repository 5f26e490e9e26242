#include "startup.h"

#include "backup/health.h"
#include "desktop/appexit.h"
#include "desktop/application.h"
#include "desktop/mainwindow.h"
#include "desktop/requestfulldiskdialog.h"
#include "desktop/welcomedialog.h"
#include "foundation/assets.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/constants.h"
#include "foundation/errorreport.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/heartbeat.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/translator.h"
#include "platform/fulldiskaccess.h"
#include "platform/instancechannel.h"
#include "platform/lifecycle.h"
#include "restore/openfilethread.h"
#include "restore/staging.h"
#include "setup/initializethread.h"
#include "snapshots/history.h"
#include "snapshots/indexcache.h"
#include "widgets/logindialog.h"
#include "widgets/messagebox.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QThread>

#include <algorithm>

#include <cstdio>

namespace {
void print_error(const QString& text)
{
    std::fputs(qPrintable(text), stderr);
    std::fflush(stderr);
}
// Said once, in plain words; the health line stays red until a backup with the rescued settings has
// succeeded.
void tell_settings_reset(const ConfigReset& reset)
{
    const Status recorded = config().update([](IniDocument& document) {
        HealthRecord record = read_health_record(document);
        record.last_failure = clock_now();
        record.failure_kind = FailureKind::SettingsReset;
        write_health_record(document, record);
    });
    if (!recorded)
        get_logger().error(
            QStringLiteral("The settings reset could not be recorded: %1").arg(recorded.error()));
    const QString domain = QStringLiteral("MainWindow");
    QString text = translate(
        domain,
        QStringLiteral(
            "Stowvane could not read all of its settings file. It kept what it could read and reset "
            "the rest to the defaults. The damaged file was kept as %{path}."),
        {{QStringLiteral("path"), QDir::toNativeSeparators(reset.kept_as)}});
    const bool selections = std::any_of(reset.reset.begin(), reset.reset.end(), [](const QString& key) {
        return key == QLatin1String("general/backup_schedule") || key.endsWith(QLatin1String("/paths"));
    });
    if (selections)
        text += QLatin1Char(' ') +
                translate(domain, QStringLiteral("Your backup schedule or the folders to back up were among "
                                                 "them: check them in Settings."));
    MessageBox::information(nullptr, translate(domain, QStringLiteral("Settings Reset")), text);
}
} // namespace

int run_client(int argc, char** argv)
{
    QStringList command_line;
    for (int i = 0; i < argc; ++i)
        command_line.append(QString::fromLocal8Bit(argv[i]));
    const QString program = command_line.value(0, QStringLiteral("stowvane"));

    // The foundation, in its fixed order. The credential store needs no set-up: the keyring unit
    // talks to the platform's store when it is first used.
    if (const Status made = setup_data_directory(); !made) {
        print_error(
            QStringLiteral("Stowvane cannot use its data folder %1: %2\n").arg(HOME_PATH(), made.error()));
        return 1;
    }
    // What a damaged settings file is completed with: the selections a first run would make.
    const DefaultSelections selections = default_selections(
        current_os(), posix_path(HOME_PATH()), posix_path(home_folder()), client_program_folder());
    if (const Status loaded =
            init_config({QStringLiteral("Automatic"), selections.inclusions.join(QLatin1Char(',')),
                         selections.exclusions.join(QLatin1Char(','))});
        !loaded) {
        print_error(QStringLiteral("Stowvane cannot set up its configuration: %1\n").arg(loaded.error()));
        return 1;
    }
    init_translator();

    errorreport::init();
    Logger& logger = get_logger();

    const CommandLine options = parse_command_line(command_line.mid(1));
    if (!options.unknown.isEmpty()) {
        print_error(QStringLiteral("%1: unrecognised argument: %2\n\n%3")
                        .arg(QFileInfo(program).fileName(), options.unknown.join(QLatin1Char(' ')),
                             usage_text(QFileInfo(program).fileName())));
        return 2;
    }

    const QString instance_name = instance_server_name(HOME_PATH());
    // One copy per data folder. The lock decides between two starts at the same instant; it is held
    // until this process ends, and a crashed holder's lock is taken over.
    QLockFile instance_lock(HOME_PATH() + QStringLiteral("/instance.lock"));
    instance_lock.setStaleLockTime(0);
    const bool sole_copy = instance_lock.tryLock(0);
    // A fresh heartbeat without a listener is a copy that has just ended: the socket has the last word.
    const bool running = !sole_copy || (is_alive() && instance_listening(instance_name, 1000));
    if (running) {
        logger.info("Application not started (already running).");
        // A user who starts it wants to see it: the running copy shows its control panel. The
        // agents' hourly keep-alive start (minimised) must not bring the panel up.
        if (options.open_minimized)
            return 0;
        if (send_instance_request(instance_name, InstanceRequest::ShowControlPanel, 2000))
            logger.info("The running copy was asked to show its control panel.");
        else
            logger.error("The running copy did not take the request to show its control panel.");
        return 0;
    }
    logger.info("Application started.");
    // The only copy: what a restore that this client's last run never finished left behind goes.
    remove_stale_staging_folders();
    remove_opened_copies();
    // And what a replacement of one of its quickly rewritten files left when the process ended in it.
    for (const QString& folder : {HOME_PATH(), INDEX_FOLDER_PATH(), HISTORY_FOLDER_PATH()})
        if (const int removed = remove_interrupted_replacements(folder); removed > 0)
            logger.info(QStringLiteral("%1 temporary files of an interrupted write removed from %2.")
                            .arg(removed)
                            .arg(folder));
    init_application_properties();
    Application application(argv[0]);
    install_quit_signal_handlers();
    if (const std::optional<ConfigReset> reset = take_config_reset_notice())
        tell_settings_reset(*reset);

    if (is_mac() && !full_disk_access()) {
        RequestFullDiskDialog request;
        if (request.exec() != QDialog::Accepted)
            return 0;
    }

    const bool first_run = !client_initialized();
    if (first_run) {
        logger.info("Opening the login dialog.");
        LoginDialog login_dialog;
        const int signed_in = login_dialog.exec();
        logger.info("Login dialog closed.");
        logger.info(signed_in == QDialog::Accepted ? "Signed in." : "The sign-in was closed.");
        if (signed_in != QDialog::Accepted)
            return 0;
        logger.info("Opening the welcome dialog.");
        WelcomeDialog welcome(login_dialog.username, login_dialog.password);
        const int welcomed = welcome.exec();
        logger.info("Welcome dialog closed.");
        if (welcomed != QDialog::Accepted)
            return 0;
    }

    errorreport::set_user({config().value(QStringLiteral("meta"), QStringLiteral("username")),
                           config().value(QStringLiteral("meta"), QStringLiteral("computer_id"))});

    auto window = std::make_unique<MainWindow>(first_run);

    InstanceServer instance_server;
    QObject::connect(&instance_server, &InstanceServer::show_requested, window.get(), [&window] {
        get_logger().info("A second start asked for the control panel.");
        window->bring_to_front();
    });
    if (QString error; !instance_server.listen(instance_name, &error))
        logger.error(QStringLiteral("A second start cannot bring this one to the front: %1").arg(error));

    logger.info("Reload scripts:");
    logger.info(!options.no_reload_scripts);
    logger.info("After reload_scripts");
    if (!options.open_minimized)
        window->show();
    else if (!window->tray_available())
        // Without a tray the task bar is the only way back to it.
        window->showMinimized();

    logger.info("Before application.exec");
    const int exit_code = run_event_loop();
    // Quitting waits at most this long in all for the workers and the error-report sender.
    const QDeadlineTimer quit_deadline(3000);
    window->end_workers(quit_deadline);
    window.reset();
    if (exit_code == APPLICATION_RESTART_CODE) {
        // The relaunched copy must find nobody: no listener, no lock.
        instance_server.stop_listening();
        instance_lock.unlock();
        relaunch(command_line, exit_code);
    }
    get_logger().info("After application.exec");
    // The copies of opened files were for looking at while the client ran.
    remove_opened_copies();
    errorreport::shutdown(int(quit_deadline.remainingTime()));
    return 0;
}
