/*
 * Sets a user up on this computer. initialize_client runs its steps in a fixed order and returns
 * an empty string or the sentence to show; the thread class calls it off the caller's thread and
 * passes the result on through signals. Settings saved for the username decide whether the known
 * computer is looked up or a new one is registered with its repository. Then the password, the
 * settings and the status texts are stored and the agents installed. default_selections supplies
 * the starting paths for a newly registered computer.
 */
#include "initializethread.h"

#include "account/keyring.h"
#include "account/registration.h"
#include "engine/operations.h"
#include "engine/plainerrors.h"
#include "engine/repository.h"
#include "foundation/config.h"
#include "foundation/errorreport.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "platform/agents.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>

// The settings hold the exclusions as one text joined with commas, so a pattern here must not
// contain a comma.
const QStringList DEFAULT_EXCLUDED_PATTERNS = {
    "*.wab~",        "*.vmc",      "*.vhd",     "*.vo1",     "*.vo2",  "*.vsv",  "*.vud",  "*.iso",  "*.dmg",
    "*.sparseimage", "*.sys",      "*.cab",     "*.exe",     "*.msi",  "*.dll",  "*.dl_",  "*.wim",  "*.ost",
    "*.o",           "*.qtch",     "*.log",     "*.ithmb",   "*.vmdk", "*.vmem", "*.vmsd", "*.vmsn", "*.vmx",
    "*.vmxf",        "*.menudata", "*.appicon", "*.appinfo", "*.pva",  "*.pvs",  "*.pvi",  "*.pvm",  "*.fdd",
    "*.hds",         "*.drk",      "*.mem",     "*.nvram",   "*.hdd",
};

DefaultSelections default_selections(Os os, const QString& data_directory, const QString& home,
                                     const QString& program_folder)
{
    switch (os) {
    case Os::Windows: {
        const QStringList folders = {"C:/Windows",
                                     "C:/I386",
                                     "C:/RECYCLER",
                                     "C:/MSOCache",
                                     "C:/Program Files",
                                     "C:/Program Files (x86)",
                                     "C:/Users/All Users/Microsoft",
                                     "C:/Users/All Users/Microsoft Help"};
        // A folder counts as covered when it equals a listed one or lies below it. The added slash
        // keeps apart names that merely begin alike: C:/Program Files/App is covered, C:/Program
        // Files Extra is not and gets its own entry. An empty program folder counts as covered, so
        // that no empty entry joins the list.
        const bool program_covered =
            program_folder.isEmpty() ||
            std::any_of(folders.begin(), folders.end(), [&](const QString& folder) {
                return program_folder.compare(folder, Qt::CaseInsensitive) == 0 ||
                       program_folder.startsWith(folder + QLatin1Char('/'), Qt::CaseInsensitive);
            });
        return {{QStringLiteral("C:/")},
                folders + DEFAULT_EXCLUDED_PATTERNS +
                    (program_covered ? QStringList{} : QStringList{program_folder}) +
                    QStringList{data_directory}};
    }
    case Os::Mac:
        return {{QStringLiteral("/")},
                QStringList{"/Applications", "/Library", "/Private", "/System", "/bin", "/dev", "/etc",
                            "/net", "/sbin", "/usr", "/home"} +
                    DEFAULT_EXCLUDED_PATTERNS + QStringList{data_directory}};
    case Os::Other:
        break;
    }
    return {{home},
            DEFAULT_EXCLUDED_PATTERNS + QStringList{home + QStringLiteral("/.cache"), data_directory}};
}

// applicationDirPath() needs an application object. Without one the result is empty, which
// default_selections takes as no folder to add.
QString client_program_folder()
{
    return QCoreApplication::instance() ? posix_path(QCoreApplication::applicationDirPath()) : QString();
}

QString initialize_client(const QString& username, const QString& password, const InitializeOptions& options)
{
    Logger& logger = get_logger();
    logger.info("Inside initialize_client");
    // Nothing is committed until every step it depends on has succeeded: a set-up that fails at the
    // service or the engine leaves config.ini, <user>.ini and the keyring as they were, and the next
    // start asks for sign-in again.
    const std::optional<IniDocument> saved = saved_user_config(username);
    // Stays true even when the old computer is gone and a new one is registered: it decides where
    // the settings go, not whether to register.
    const bool returning = saved.has_value();
    bool register_computer = true;
    if (saved) {
        const ComputerFetch fetched = get_computer(
            saved->value(QStringLiteral("meta"), QStringLiteral("computer_id")).value_or(QString()));
        // Without an answer it is unknown whether the saved computer still exists, so the set-up
        // ends before it changes anything.
        if (!fetched.connected)
            return translate(
                QStringLiteral("MainWindow"),
                QStringLiteral("The Stowvane service cannot be reached. Check your internet connection "
                               "and try again."));
        // A 404 without a computer leads to a new registration. With a 500 this stays false, and
        // the set-up goes on with the saved computer id.
        register_computer = !fetched.computer && fetched.status == 404;
    }

    // The keyring before anything is registered: a keyring the user cannot or will not open would
    // otherwise leave a computer and its repository on the account with no password kept for them.
    if (const Status usable = check_keyring_writable(); !usable)
        return translate(
            QStringLiteral("MainWindow"),
            QStringLiteral("The system keyring is not available, so Stowvane cannot keep your "
                           "password. Nothing was set up on your account. Unlock the keyring, or "
                           "create one when your desktop asks for it, then try again."));

    std::optional<Computer> registered;
    if (register_computer) {
        const ComputerCreation created = create_computer(username, password);
        // The service's own text is in the log; the user gets a sentence of ours.
        if (!created.computer)
            return created.status
                       ? plain_error(classify_service_failure(HttpFailure::None, created.status)).what
                       : created.message;
        logger.info("Inside initialize_client after computer created");
        // Despite the name, a failure comes back as a result and ends the set-up before the
        // password or a setting is stored.
        const RepositoryCreation repository =
            create_restic_repo_or_die(*created.computer, password, options.retry);
        if (!repository.created)
            return plain_error(repository.failure).what;
        logger.info("Inside initialize_client after restic repo created");
        registered = created.computer;
    }

    // The password before the settings: settings that say "initialized" with no password behind
    // them would skip the sign-in and back up with an empty repository password.
    if (const Status stored = save_password_in_keyring(password); !stored)
        return stored.error();

    // Does nothing unless a computer was registered in this run, so a returning user whose
    // computer still exists keeps the document as it is. It captures locals by reference and must
    // therefore run before this function returns.
    const auto registration = [&](IniDocument& d) {
        if (!registered)
            return;
        const DefaultSelections defaults = default_selections(
            current_os(), posix_path(HOME_PATH()), posix_path(home_folder()), client_program_folder());
        d.set(QStringLiteral("meta"), QStringLiteral("initialized"), QStringLiteral("yes"));
        d.set(QStringLiteral("meta"), QStringLiteral("username"), username);
        d.set(QStringLiteral("meta"), QStringLiteral("computer_id"), QString::number(registered->id));
        d.set(QStringLiteral("general"), QStringLiteral("computer_name"), get_computer_name());
        d.set(QStringLiteral("general"), QStringLiteral("backup_schedule"), QStringLiteral("Automatic"));
        d.set(QStringLiteral("inclusions"), QStringLiteral("paths"),
              defaults.inclusions.join(QLatin1Char(',')));
        d.set(QStringLiteral("exclusions"), QStringLiteral("paths"),
              defaults.exclusions.join(QLatin1Char(',')));
    };
    const QString settings_failure = translate(
        QStringLiteral("MainWindow"),
        QStringLiteral("Stowvane could not save its settings in %{path}. Check that the disk has free space "
                       "and try again."),
        {{QStringLiteral("path"), QDir::toNativeSeparators(HOME_PATH())}});
    // A returning user's saved settings are restored with the lambda applied; a new user's go into
    // the current config(). After a 404 the lambda sets the paths to the defaults as well.
    if (returning) {
        if (!restore_config_from_username(username, registration))
            return settings_failure;
    } else if (const Status written = config().update_or_keep(registration); !written) {
        return settings_failure;
    }

    const QString domain = QStringLiteral("MainWindow");
    save_last_backed_up(translate(
        domain, returning ? QStringLiteral("Creating your backup. This window can be safely closed.")
                          : QStringLiteral("Creating your first backup. This window can be safely closed.")));
    save_selected_files(translate(domain, QStringLiteral("0 files / 0 B")));
    save_current_status(translate(domain, QStringLiteral("Idle")));

    // A failure here is logged and not returned: the password and settings are in place by now, so
    // the caller still gets the empty string that means success.
    if (const Status loaded = options.install_agents ? options.install_agents() : load_scripts(); !loaded)
        logger.error(QStringLiteral("Agents not installed: %1").arg(loaded.error()));
    return {};
}

InitializeThread::InitializeThread(QString username, QString password, QObject* parent)
    : QThread(parent), m_username(std::move(username)), m_password(std::move(password))
{
}

// Reads m_options on the new thread without a lock, so set_options() has to be called before
// start(). As initialized() follows a failure too, a receiver must go by error_signal to tell the
// two outcomes apart.
void InitializeThread::run()
{
    const QString message = initialize_client(m_username, m_password, m_options);
    if (!message.isEmpty())
        emit error_signal(message);
    emit initialized();
}
