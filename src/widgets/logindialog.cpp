/*
 * Signs the user in with the service and stores what that yields. sign_in() locks the fields and
 * starts a LoginThread, whose run() calls login(), writes the configuration and emits
 * finished(bool). The signal arrives queued in on_finished(), which unlocks the fields and either
 * accepts the dialog or explains the failure. m_result_pending marks an attempt whose result is
 * still wanted, and it is touched in the dialog's thread only. verify_password() and reauth_user()
 * run the same dialog with different options.
 */
#include "logindialog.h"

#include "account/api.h"
#include "account/keyring.h"
#include "foundation/assets.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/settings.h"
#include "foundation/translator.h"
#include "foundation/workers.h"
#include "widgets/guiutil.h"
#include "widgets/languagebox.h"
#include "widgets/loadingdialog.h"
#include "widgets/messagebox.h"

namespace {
const QString DOMAIN = QStringLiteral("LoginDialog");

QString tr_login(const QString& text)
{
    return translate(DOMAIN, text);
}
} // namespace

// The status counts only when the request itself did not fail: None with 401 is a refusal, None
// with 503 is not, and any other failure value is not, whatever the status.
bool password_refused(const ServiceFailure& why)
{
    return why.failure == HttpFailure::None && why.status >= 400 && why.status < 500;
}

void update_auth_token(const QString& token)
{
    config().set(QStringLiteral("meta"), QStringLiteral("auth_token"), token);
}

Status update_login_and_password(const QString& username, const QString& password)
{
    if (const Status saved = save_password_in_keyring(password); !saved)
        return saved;
    config().set(QStringLiteral("meta"), QStringLiteral("username"), username);
    return Status::ok();
}

LoginThread::LoginThread(QString username, QString password, bool reauth, QObject* parent)
    : QThread(parent), m_username(std::move(username)), m_password(std::move(password)), m_reauth(reauth)
{
}

// Runs in the worker thread. Each path emits finished(bool) once, and m_failure is written before
// that, because on_finished() reads it when the signal arrives.
void LoginThread::run()
{
    Logger& logger = get_logger();
    logger.info("Before login!");
    ServiceFailure why;
    const std::optional<QJsonObject> reply = login(m_username, m_password, &why);
    logger.info("After login");
    if (!reply) {
        logger.error("User login failed.");
        // Only a refusal by the service says anything about the password.
        if (password_refused(why)) {
            // m_failure stays empty here, so on_finished() speaks of invalid credentials.
            emit finished(false);
            return;
        }
        // Reached after a time-out or a 5xx reply, not after a 4xx. This path only compares: no
        // token is written, even on a match. A keyring that fails or holds no password falls
        // through to the messages below.
        if (m_keyring_fallback) {
            const Result<std::optional<QString>> stored = get_password_from_keyring();
            if (stored && stored->has_value()) {
                const bool matches = same_secret(**stored, m_password);
                logger.info(
                    matches ? "The service cannot be reached: the password matches the one in the keyring."
                            : "The service cannot be reached: the password differs from the one in the "
                              "keyring.");
                emit finished(matches);
                return;
            }
        }
        // A 503 reply gives the first text, a time-out the second. Either one keeps on_finished()
        // from blaming the password.
        m_failure =
            why.failure == HttpFailure::None && why.status >= 500
                ? tr_login(QStringLiteral(
                      "The Stowvane service has a problem right now, so your password was not checked. "
                      "Nothing is wrong on your computer. Try again in a few minutes."))
                : tr_login(QStringLiteral("The Stowvane service could not be reached, so your password "
                                          "was not checked. Check your internet connection and try again."));
        emit finished(false);
        return;
    }
    logger.info("User is retrieved");
    // Missing or wrongly typed JSON values turn into empty objects and strings, so the one check
    // for an empty token covers them all.
    const QString token =
        reply->value(QStringLiteral("user")).toObject().value(QStringLiteral("access_token")).toString();
    if (token.isEmpty()) {
        logger.error("User login failed: the reply holds no access token.");
        emit finished(false);
        return;
    }
    if (m_reauth) {
        // The account changes only once its password is stored: nothing is switched when the
        // keyring refuses.
        if (const Status saved = update_login_and_password(m_username, m_password); !saved) {
            logger.error(QStringLiteral("User reauth failed: %1").arg(saved.error()));
            // The log gets the error as it is; the same string is the key by which the text for
            // the user is looked up.
            m_failure = translate(QStringLiteral("MainWindow"), saved.error());
            emit finished(false);
            return;
        }
        update_auth_token(token);
        logger.info("User reauth successful.");
    } else {
        // Also reached from verify_password(), whose dialog has reauth off, so a successful check
        // replaces the stored token too.
        update_auth_token(token);
    }
    emit finished(true);
}

// The order matters: retranslateUi() writes default texts for the title, the heading and the
// button, so the caller's options are applied after it.
LoginDialog::LoginDialog(const Options& options, QWidget* parent) : QDialog(parent), m_options(options)
{
    m_title = options.title.value_or(tr_login(QStringLiteral("Sign In - Stowvane")));
    // Created for every use but shown only for re-authentication; as a child of the dialog it is
    // deleted with it.
    m_loading =
        new LoadingDialog(this, tr_login(QStringLiteral("Re-authenticating. This might take a moment...")));
    setupUi(this);
    retranslateUi(this);

    show_language_names(language_combo_box);
    // Comes after show_language_names(), which stores the codes searched here, and before the
    // connect, so restoring the stored language does not run language_changed().
    choose_language(language_combo_box,
                    config().value(QStringLiteral("general"), QStringLiteral("language")));
    connect(language_combo_box, &QComboBox::currentIndexChanged, this, &LoginDialog::language_changed);
    if (config().value(QStringLiteral("meta"), QStringLiteral("initialized")) == QLatin1String("yes")) {
        language_label->hide();
        language_combo_box->hide();
    }

    setWindowIcon(QIcon(LOGO_PATH()));
    setWindowTitle(m_title);
    logo_label->setPixmap(get_pixmap(LOGO_PATH(), 32, 32));
    register_button->setVisible(options.show_register_button);
    // The link's own target, #register, is only a marker: the handler ignores it and opens
    // BASE_URL().
    connect(register_button, &QLabel::linkActivated, this, [] { open_url(QUrl(BASE_URL())); });
    register_button->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    sign_in_button->setDefault(true);
    connect(sign_in_button, &QPushButton::pressed, this, &LoginDialog::sign_in, Qt::QueuedConnection);

    if (options.sign_in_button_text)
        sign_in_button->setText(*options.sign_in_button_text);
    if (options.heading)
        heading_label->setText(*options.heading);
    // The caption names the language box for screen readers (on Linux a box is read by its value
    // and its label), and the keyboard starts in the first field, not on the language.
    language_label->setBuddy(language_combo_box);
    if (options.username) {
        login_line_edit->setText(*options.username);
        login_line_edit->setReadOnly(true);
        password_line_edit->setFocus();
    } else {
        login_line_edit->setFocus();
    }
    get_logger().info("Login dialog displayed.");
}

LoginDialog::~LoginDialog()
{
    // A sign-in still running finishes on its own; nothing of it reaches this dialog any more.
    if (m_thread && !m_thread->isFinished()) {
        disconnect(m_thread, nullptr, this, nullptr);
        // The worker is a child of the dialog and would be deleted with it, and destroying a
        // running QThread aborts the program, so it is detached first.
        m_thread->setParent(nullptr);
        delete_when_finished(m_thread);
    }
}

void LoginDialog::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(tr_login(QStringLiteral("Sign In - Stowvane")));
    language_label->setText(tr_login(QStringLiteral("Language")));
    label_2->setText(tr_login(QStringLiteral("Stowvane")));
    heading_label->setText(tr_login(QStringLiteral("Sign in to your account.")));
    login_line_edit->setPlaceholderText(tr_login(QStringLiteral("Login")));
    password_line_edit->setPlaceholderText(tr_login(QStringLiteral("Password")));
    // The fields have no captions on screen; their placeholders name them for screen readers.
    login_line_edit->setAccessibleName(login_line_edit->placeholderText());
    password_line_edit->setAccessibleName(password_line_edit->placeholderText());
    // Copied from the label, so the label's text has to be set first.
    language_combo_box->setAccessibleName(language_label->text());
    sign_in_button->setText(tr_login(QStringLiteral("Sign In")));
    register_button->setText(tr_login(QStringLiteral(
        "<a href=\"#register\"><span style=\"color:#ffffff;\">Don't have an account yet?</span></a>")));
}

void LoginDialog::language_changed(int)
{
    config().set(QStringLiteral("general"), QStringLiteral("language"), chosen_language(language_combo_box));
    // The locale is switched before the texts are fetched again; in the reverse order they would
    // come back in the old language.
    update_locale();
    retranslateUi(this);
    // on_finished() puts m_title back after an attempt, so it has to follow the language as well.
    m_title = tr_login(QStringLiteral("Sign In - Stowvane"));
}

void LoginDialog::sign_in()
{
    // A second press may already be queued when the button is disabled; it ends here instead of
    // starting another worker.
    if (m_result_pending)
        return;
    login_line_edit->setEnabled(false);
    password_line_edit->setEnabled(false);
    sign_in_button->setEnabled(false);
    if (m_options.reauth)
        m_loading->show();
    setWindowTitle(tr_login(QStringLiteral("Signing In. Please Wait...")));
    username = login_line_edit->text().trimmed();
    password = password_line_edit->text().trimmed();

    // Has to be set before a result is delivered, as on_finished() drops whatever arrives while it
    // is false.
    m_result_pending = true;
    m_thread = new LoginThread(username, password, m_options.reauth, this);
    m_thread->set_keyring_fallback(m_options.keyring_fallback);
    // finished(bool) is LoginThread's own signal and hides QThread's finished(), so the two are
    // connected separately. run() emits the first before the thread ends; normally it has cleared
    // m_result_pending by the time the second arrives, which then does nothing.
    connect(m_thread, &LoginThread::finished, this, &LoginDialog::on_finished, Qt::QueuedConnection);
    LoginThread* thread = m_thread;
    // A worker that ends without a result counts as a failed attempt, so the dialog never stays stuck.
    connect(
        m_thread, &QThread::finished, this,
        [this, thread] {
            // Comparing the threads keeps the late end of an earlier worker from failing a newer
            // attempt.
            if (m_result_pending && m_thread == thread)
                on_finished(false);
        },
        Qt::QueuedConnection);
    m_thread->start();
}

void LoginDialog::on_finished(bool success)
{
    if (!m_result_pending)
        return;
    // Cleared before a box opens: the box runs its own event loop, in which QThread's finished()
    // can arrive and would otherwise report the failure a second time.
    m_result_pending = false;
    setWindowTitle(m_title);
    if (m_options.reauth)
        m_loading->hide();
    login_line_edit->setEnabled(true);
    password_line_edit->setEnabled(true);
    sign_in_button->setEnabled(true);
    if (!success) {
        const QString failure = m_thread ? m_thread->failure() : QString();
        if (!failure.isEmpty()) {
            MessageBox::warning(this, QStringLiteral("Sign In Failed"), failure);
        } else if (MessageBox::information_offering(
                       this, QStringLiteral("Sign In Failed"),
                       QStringLiteral("Invalid credentials.") + QStringLiteral("\n\n") +
                           tr_login(
                               QStringLiteral("Check the email address and the password, then try again. "
                                              "Forgot your password? You can reset it on the sign-in page "
                                              "of the Stowvane website.")),
                       tr_login(QStringLiteral("Reset Password")))) {
            open_url(QUrl(LOGIN_URL()));
        }
        get_logger().info("The failed sign-in was shown.");
        // The dialog stays open with its fields enabled, so the user can try again.
        return;
    }
    get_logger().info("Signed in.");
    accept();
}

// Both accept() and reject() end up here. Once m_result_pending is cleared, a late result can
// neither open a box nor accept the closed dialog. The worker is not cancelled: a sign-in that
// succeeds afterwards still stores its token.
void LoginDialog::done(int result)
{
    // Closing while a sign-in runs waits for nothing: the worker ends on its own.
    if (m_thread && m_thread->isRunning() && result == QDialog::Rejected)
        m_result_pending = false;
    QDialog::done(result);
}

// Returns QDialog::Accepted (1) or QDialog::Rejected (0). With reauth off, the stored user name
// and password are left alone.
int verify_password(const QString& username, QWidget* parent, bool keyring_fallback)
{
    LoginDialog::Options options;
    options.keyring_fallback = keyring_fallback;
    options.show_register_button = false;
    options.title = QStringLiteral("Verification Required");
    options.heading = QStringLiteral("Enter your password to continue.");
    options.sign_in_button_text = QStringLiteral("Continue");
    options.username = username;
    LoginDialog dialog(options, parent);
    return dialog.exec();
}

// No user name is preset, so another account may be entered; on success its password, user name
// and token are stored, in that order.
int reauth_user(QWidget* parent)
{
    LoginDialog::Options options;
    options.reauth = true;
    options.show_register_button = false;
    options.title = QStringLiteral("Verification Required");
    options.heading = QStringLiteral("Please sign in to continue.");
    options.sign_in_button_text = QStringLiteral("Continue");
    LoginDialog dialog(options, parent);
    return dialog.exec();
}
