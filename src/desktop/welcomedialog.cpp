/*
 * Greets a newly signed-in user and runs the first-run set-up on a worker thread. The constructor
 * creates the thread without starting it; start_initialization disables the dialog and starts it,
 * and the worker's signals then close the dialog, either by accepting it or through
 * initialization_failed. m_failed links the two outcomes: it blocks a late accept and lets reject
 * through while the thread is still ending.
 */
#include "welcomedialog.h"

#include "account/api.h"
#include "foundation/assets.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/translator.h"
#include "foundation/workers.h"
#include "restore/restoredialog.h"
#include "setup/initializethread.h"
#include "widgets/choosecomputerdialog.h"
#include "widgets/guiutil.h"
#include "widgets/messagebox.h"

#include <QCloseEvent>

namespace {
QString tr_welcome(const QString& text)
{
    return translate(QStringLiteral("WelcomeDialog"), text);
}
} // namespace

// The parameters hide the members of the same name and are empty once moved from, so the body
// reads this->username and this->password.
WelcomeDialog::WelcomeDialog(QString username, QString password, QWidget* parent)
    : QDialog(parent), username(std::move(username)), password(std::move(password))
{
    setupUi(this);
    retranslateUi(this);
    Logger& logger = get_logger();
    logger.info("Opening the welcome dialog.");
    setWindowIcon(QIcon(LOGO_PATH()));
    account_label->setText(tr_welcome(QStringLiteral("Account: ")) + this->username);
    logo_label->setPixmap(get_pixmap(LOGO_PATH(), 20, 20));

    m_thread = new InitializeThread(this->username, this->password);
    // A failure is followed by initialized too; only a success may accept the dialog.
    m_accept_connection = connect(m_thread, &InitializeThread::initialized, this, [this] {
        if (!m_failed)
            accept();
    });

    // Queued: an action taken through the accessibility bus returns before a dialog's loop starts.
    start_backing_up_button->setDefault(true);
    start_backing_up_button->setFocus();
    connect(start_backing_up_button, &QPushButton::pressed, this, &WelcomeDialog::start_initialization,
            Qt::QueuedConnection);
    connect(terms_of_service_label, &QLabel::linkActivated, this, [] { open_url(QUrl(TERMS_URL())); });
    connect(restore_files_label, &QLabel::linkActivated, this, &WelcomeDialog::open_restore,
            Qt::QueuedConnection);
    // The keyboard flag makes the links reachable without a mouse.
    for (QLabel* link : {terms_of_service_label, restore_files_label})
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);

    // The restore link shows once the service says there is something to restore; the dialog does
    // not wait for that answer.
    restore_files_label->hide();
    logger.info("Inside has_computers, before  get_computers");
    run_in_background(
        this, [] { return get_computers(); },
        [this](const std::optional<QList<Computer>>& computers) {
            get_logger().info("Inside has_computers, after  get_computers");
            if (computers && !computers->isEmpty())
                restore_files_label->show();
            // Set whatever the answer was, even without a list: it says that the query has ended,
            // while the link shows only for a list with entries.
            m_computers_known = true;
        });

    // Has to come after retranslateUi, which sets the first-time texts that are replaced here.
    if (is_user_config_path_exists(this->username)) {
        label_3->setText(tr_welcome(QStringLiteral("Welcome back!")));
        label_4->setText(
            tr_welcome(QStringLiteral("You have backed up this computer with this account before.")));
        terms_of_service_label->setText(tr_welcome(
            QStringLiteral("Please hit start backing up to continue your backups on this account.")));
    }
    logger.info("Welcome dialog displayed.");
}

WelcomeDialog::~WelcomeDialog()
{
    // The program is ending in the middle of the set-up (the session ends): it is let finish, so
    // that a computer registered at the service always has its configuration.
    if (m_thread->isRunning()) {
        // Cut off before the wait, so that the worker's outcome is not delivered to a dialog that
        // is being destroyed.
        disconnect(m_thread, nullptr, this, nullptr);
        get_logger().info("Waiting for the first-run set-up to finish.");
        m_thread->wait();
    }
    // The thread has no parent, so it is deleted here. Destroying a QThread that still runs aborts
    // the program, hence the wait above.
    delete m_thread;
}

bool WelcomeDialog::initializing() const
{
    return m_thread->isRunning();
}

void WelcomeDialog::closeEvent(QCloseEvent* event)
{
    // Stricter than reject: even after a failure the close is ignored until the thread has ended.
    if (initializing()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void WelcomeDialog::reject()
{
    // A failed set-up rejects the dialog itself, from the worker's signal, while it is still ending.
    if (initializing() && !m_failed)
        return;
    QDialog::reject();
}

void WelcomeDialog::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(tr_welcome(QStringLiteral("Welcome - Stowvane")));
    label_2->setText(tr_welcome(QStringLiteral("Stowvane")));
    label_3->setText(tr_welcome(QStringLiteral("Welcome!")));
    label_4->setText(
        tr_welcome(QStringLiteral("Stowvane will securely back up this entire computer to the cloud.")));
    // The href is only a marker: the linkActivated handlers ignore its value and decide themselves
    // what to open.
    terms_of_service_label->setText(
        tr_welcome(QStringLiteral("By clicking &quot;Start Backing Up&quot;, you agree to our <a "
                                  "href=\"#terms\"><span style=\"text-decoration: "
                                  "underline; color:#ffffff;\">terms of service</span></a>")));
    start_backing_up_button->setText(tr_welcome(QStringLiteral("Start Backing Up")));
    restore_files_label->setText(
        tr_welcome(QStringLiteral("<a href=\"#restore\"><span style=\"text-decoration: underline; "
                                  "color:#ffffff;\">Restore Files</span></a>")));
}

void WelcomeDialog::set_initialize_options(const InitializeOptions& options)
{
    // The worker exists from construction on, so options can be handed over before
    // start_initialization starts it.
    m_thread->set_options(options);
}

bool WelcomeDialog::restore_link_visible() const
{
    // Asks for the label's own state; isVisible would also be false while the dialog itself is not
    // on screen.
    return !restore_files_label->isHidden();
}

void WelcomeDialog::start_initialization()
{
    // Presses are queued, so a second one can arrive after the first has started the thread. A
    // finished QThread could be started again, so isFinished is tested too, and the set-up runs at
    // most once per dialog.
    if (m_thread->isRunning() || m_thread->isFinished())
        return;
    setEnabled(false);
    setWindowTitle(tr_welcome(QStringLiteral("Initializing. Please Wait (up to 5 min)...")));
    // Connected before the start, so that an early failure is not missed.
    connect(m_thread, &InitializeThread::error_signal, this, &WelcomeDialog::initialization_failed);
    m_thread->start();
}

void WelcomeDialog::initialization_failed(const QString& message)
{
    // Both guards come before the message box, whose event loop could deliver the initialized
    // signal that follows a failure. The disconnect stops later signals, and the flag stops a call
    // that is already queued.
    m_failed = true;
    disconnect(m_accept_connection);
    MessageBox::critical(this, tr_welcome(QStringLiteral("Backup Creation Failed")),
                         tr_welcome(QStringLiteral("Backup Creation Failed: ")) + message, QMessageBox::Ok,
                         QMessageBox::Ok);
    // Not accepted: the start-up ends the program with status 0.
    reject();
}

void WelcomeDialog::open_restore()
{
    ChooseComputerDialog choose(username, password,
                                tr_welcome(QStringLiteral("Choose the computer you want to restore from.")),
                                this);
    if (choose.exec() != QDialog::Accepted)
        return;
    // The result is not used: the welcome dialog stays open after a restore, and the user can
    // still start backing up.
    RestoreDialog dialog(username, password, choose.computer_id.toString(), this);
    dialog.exec();
}
