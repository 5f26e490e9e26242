#include "support/agentrecorder.h"
#include "support/devcloudprocess.h"
#include "support/guitest.h"
#include "support/testenv.h"

#include "account/api.h"
#include "account/keyring.h"
#include "desktop/appexit.h"
#include "desktop/application.h"
#include "desktop/backupstarteddialog.h"
#include "desktop/desktopnotifier.h"
#include "desktop/mainwindow.h"
#include "desktop/requestfulldiskdialog.h"
#include "desktop/systemtrayicon.h"
#include "desktop/welcomedialog.h"
#include "foundation/config.h"
#include "foundation/constants.h"
#include "foundation/settings.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "platform/agents.h"
#include "platform/fulldiskaccess.h"
#include "widgets/choosecomputerdialog.h"
#include "widgets/loadingdialog.h"
#include "widgets/logindialog.h"
#include "widgets/messagebox.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

namespace {
// A refused sign-in, with what to do about it.
const QString INVALID_CREDENTIALS = QStringLiteral(
    "Invalid credentials.\n\nCheck the email address and the password, then try again. Forgot your password? "
    "You can reset it on the sign-in page of the Stowvane website.");
} // namespace

// Qt Test runs the private slots in declaration order, and a slot whose name ends in _data
// supplies the rows for its namesake. Order matters where state carries over: welcome_dialog()
// creates a computer on the account that computer_choice() later needs to find there.
class TestDesktop : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    // Handed out by address in initTestCase(), so it has to live as long as any test that can
    // start or stop agents. Its log is what control_panel_tick_and_exits() searches for the unload
    // command.
    AgentRecorder m_agents;
    // Exit codes the program asked for. The handler only appends here and returns, so code after
    // an exit request keeps running and a test can provoke several exits in a row.
    QList<int> m_exits;
    QList<QUrl> m_urls;

    // Signs in through the service call alone, without a dialog, and stores the name and the token
    // in one configuration update so that they belong together. If the login gives no reply,
    // QVERIFY records the failure and returns before the update, which leaves the previous account
    // in the configuration.
    void sign_in_quietly(const QString& user = DEVCLOUD_USER, const QString& password = DEVCLOUD_PASSWORD)
    {
        const std::optional<QJsonObject> reply = login(user, password);
        QVERIFY(reply);
        config().update([&](IniDocument& d) {
            d.set("meta", "username", user);
            d.set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        });
    }

    // Fills the sign-in form and presses the button; waits for the attempt to end.
    static void attempt(LoginDialog& dialog, const QString& user, const QString& password)
    {
        // The dialog must already be shown, because a hidden one meets the wait's condition at
        // once. A read-only address field is left alone, which is why
        // verification_refreshes_the_token_only() can pass an empty user.
        auto* login_edit = child<QLineEdit>(&dialog, "login_line_edit");
        if (!login_edit->isReadOnly())
            login_edit->setText(user);
        child<QLineEdit>(&dialog, "password_line_edit")->setText(password);
        press(child<QPushButton>(&dialog, "sign_in_button"));
        // A refusal ends the wait by enabling the button again, an acceptance by hiding the
        // dialog. This relies on the button being disabled by the time press() returns; if it
        // stayed enabled during the attempt, the wait would end before the service had answered.
        QTRY_VERIFY_WITH_TIMEOUT(
            child<QPushButton>(&dialog, "sign_in_button")->isEnabled() || !dialog.isVisible(), 20000);
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() skips the whole suite, not just this slot. The keyring tests
        // have nothing to talk to without a credential store.
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        // Both handlers capture this object and write to its lists, so they may only be called
        // while it exists.
        set_exit_handler([this](int code) { m_exits.append(code); });
        set_url_recorder([this](const QUrl& url) { m_urls.append(url); });
        // The target is macOS whatever system the suite runs on, so agent handling produces
        // launchctl commands, and these go to the recorder instead of being run.
        set_agent_target(Os::Mac, &m_agents);
    }

    void init()
    {
        m_exits.clear();
        m_urls.clear();
        m_agents.log.clear();
        MessageBox::clear_shown();
        MessageBox::set_answerer({});
        m_cloud.reset();
    }

    void loading_dialog()
    {
        // Declared before the dialogs so that it is destroyed after them. A QWidget deletes the
        // children it still has, and these dialogs are on the stack.
        QWidget owner;
        // With two arguments the one text serves as both title and message; the third argument,
        // used further down, takes the message's place.
        LoadingDialog plain(&owner, "Restoring. Please Wait...");
        QCOMPARE(plain.windowTitle(), QStringLiteral("Restoring. Please Wait..."));
        QCOMPARE(plain.message(), QStringLiteral("Restoring. Please Wait..."));
        // Without the close button the user has no button in the title bar to dismiss the dialog
        // while the work goes on.
        QVERIFY(!(plain.windowFlags() & Qt::WindowCloseButtonHint));
        // A sheet, not a drawer (which is what Dialog | Sheet makes).
        QCOMPARE(plain.windowFlags() & Qt::WindowType_Mask, Qt::Sheet);
        LoadingDialog detailed(&owner, "Loading File Tree. Please Wait...",
                               QStringLiteral("It takes a while."));
        QCOMPARE(detailed.message(), QStringLiteral("It takes a while."));
        LoadingDialog untitled(&owner);
        QCOMPARE(untitled.windowTitle(), QStringLiteral("Loading. Please Wait..."));
        snap(&detailed, "loading-dialog");
    }

    void backup_started_dialog()
    {
        BackupStartedDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Backup Started - Stowvane"));
        QCOMPARE(child<QLabel>(&dialog, "label_3")->text(), QStringLiteral("Backup Started!"));
        QCOMPARE(child<QLabel>(&dialog, "check_label")->pixmap().size(), QSize(20, 20));
        snap(&dialog, "backup-started-dialog");
        dialog.show();
        press(child<QPushButton>(&dialog, "close_button"));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // The number in the first column picks the entry point that sign_in_forms() calls, and the
    // other columns say how the same form must look there. Row 1, for example, expects a locked
    // address field and no registration link, since the account is already decided.
    void sign_in_forms_data()
    {
        QTest::addColumn<int>("use"); // 0 first run, 1 verify_password, 2 reauth_user
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("read_only");
        QTest::addColumn<bool>("register_link");
        QTest::newRow("first run") << 0 << "Sign In - Stowvane"
                                   << "Sign in to your account."
                                   << "Sign In" << false << true;
        QTest::newRow("verify password") << 1 << "Verification Required"
                                         << "Enter your password to continue."
                                         << "Continue" << true << false;
        QTest::newRow("re-authenticate") << 2 << "Verification Required"
                                         << "Please sign in to continue."
                                         << "Continue" << false << false;
    }
    void sign_in_forms()
    {
        QFETCH(int, use);
        QFETCH(QString, title);
        QFETCH(QString, heading);
        QFETCH(QString, button);
        QFETCH(bool, read_only);
        QFETCH(bool, register_link);
        // The checks live in a callback because the three entry points block in the dialog's own
        // event loop until it closes. The closing reject() lets that loop end and gives the
        // Rejected result compared below.
        const auto check = [&](QDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), title);
            QCOMPARE(child<QLabel>(dialog, "heading_label")->text(), heading);
            QCOMPARE(child<QPushButton>(dialog, "sign_in_button")->text(), button);
            QCOMPARE(child<QLineEdit>(dialog, "login_line_edit")->isReadOnly(), read_only);
            QCOMPARE(child<QLabel>(dialog, "register_button")->isVisibleTo(dialog), register_link);
            // With the address locked, the form must show the address that verify_password() was
            // given and put the focus in the password field, the one thing left to fill in.
            if (read_only) {
                QCOMPARE(child<QLineEdit>(dialog, "login_line_edit")->text(),
                         QStringLiteral("someone@example.com"));
                QCOMPARE(dialog->focusWidget(), child<QLineEdit>(dialog, "password_line_edit"));
            }
            snap(dialog, QStringLiteral("login-dialog-%1").arg(use));
            dialog->reject();
        };
        // Must come before the dialog is opened: the calls below do not return until it has
        // closed, so nothing after them could reach it.
        when_dialog_opens(check);
        if (use == 0) {
            LoginDialog dialog;
            QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        } else if (use == 1) {
            QCOMPARE(verify_password("someone@example.com"), int(QDialog::Rejected));
        } else {
            QCOMPARE(reauth_user(), int(QDialog::Rejected));
        }
    }

    // A refused password and a service that could not be asked are told apart: only the first says
    // the credentials are wrong.
    void sign_in_attempts_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        // Empty for a healthy service, a number for the HTTP status to answer with, or one of the
        // words "unreachable", "time-out" and "redirect", which sign_in_attempts() sets up in
        // their own ways.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message"); // empty: signed in
        const QString unchecked = QStringLiteral("The Stowvane service could not be reached, so your "
                                                 "password was not checked. Check your internet "
                                                 "connection and try again.");
        const QString troubled =
            QStringLiteral("The Stowvane service has a problem right now, so your password "
                           "was not checked. Nothing is wrong on your computer. Try again "
                           "in a few minutes.");
        // The spaces around the address and the password must be dropped before they are sent, so
        // this row signs in. The dialog's username is later compared with the trimmed address.
        QTest::newRow("blanks around both") << "  " + DEVCLOUD_USER + " "
                                            << " " + DEVCLOUD_PASSWORD + "  "
                                            << ""
                                            << "";
        QTest::newRow("wrong password") << DEVCLOUD_USER << "wrong"
                                        << "" << INVALID_CREDENTIALS;
        QTest::newRow("empty fields") << ""
                                      << ""
                                      << "" << INVALID_CREDENTIALS;
        QTest::newRow("service down (500)") << DEVCLOUD_USER << DEVCLOUD_PASSWORD << "500" << troubled;
        // The password is wrong here as well, yet the expected message is about the service: a 503
        // says nothing about the credentials, so the user must not be told that they are invalid.
        QTest::newRow("service down (503)") << DEVCLOUD_USER << "wrong"
                                            << "503" << troubled;
        QTest::newRow("unreachable") << DEVCLOUD_USER << DEVCLOUD_PASSWORD << "unreachable" << unchecked;
        QTest::newRow("time-out") << DEVCLOUD_USER << DEVCLOUD_PASSWORD << "time-out" << unchecked;
        // A 307 asks the client to repeat the request, body included, at another address, which
        // here would send the password to a different host. The attempt must end as unchecked,
        // with the old token still in place.
        QTest::newRow("redirected elsewhere")
            << DEVCLOUD_USER << DEVCLOUD_PASSWORD << "redirect" << unchecked;
    }
    void sign_in_attempts()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, fault);
        QFETCH(QString, message);
        const bool accepted = message.isEmpty();
        // A marker that shows whether the attempt touched the token: it must be gone after a
        // sign-in and still there after a failure.
        config().set("meta", "auth_token", "old-token");
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
        if (fault == "unreachable")
            qputenv("STOWVANE_SERVICE_URL", "http://127.0.0.1:9");
        else if (fault == "time-out")
            qputenv("STOWVANE_HTTP_TIMEOUT_MS", "300");
        // The time-out row needs both halves: the client's limit of 300 set above and the slow
        // reply set here with 3000. If the limit were raised past the delay, the reply would
        // arrive in time and the row would sign in. A plain number such as "500" falls through to
        // the last branch and becomes the status.
        if (fault == "time-out")
            m_cloud.fault("^/api/v1/auth/login$", 200, {}, 1, 3000);
        else if (fault == "redirect")
            m_cloud.fault("^/api/v1/auth/login$", 307, {}, 1, 0, {},
                          "https://elsewhere.example/api/v1/auth/login");
        else if (!fault.isEmpty() && fault != "unreachable")
            m_cloud.fault("^/api/v1/auth/login$", fault.toInt(), "{\"message\": \"Server Error\"}");
        LoginDialog dialog;
        dialog.show();
        attempt(dialog, user, password);
        // The address and the timeout are put back before the first comparison, because a failed
        // QCOMPARE returns from the function and would carry them into the following rows. They
        // must not be put back before attempt() has finished, or the fault would not be met.
        m_cloud.point_client_here();
        qunsetenv("STOWVANE_HTTP_TIMEOUT_MS");
        QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
        QCOMPARE(dialog.username, user.trimmed());
        if (accepted) {
            QVERIFY(config().value("meta", "auth_token") != QLatin1String("old-token"));
            QVERIFY(MessageBox::shown().isEmpty());
        } else {
            // A failed attempt leaves the old token, shows exactly one box and keeps the dialog
            // open under its normal title, ready for another try.
            QCOMPARE(config().value("meta", "auth_token"), QStringLiteral("old-token"));
            QCOMPARE(MessageBox::shown().size(), 1);
            QCOMPARE(MessageBox::shown().first().title, QStringLiteral("Sign In Failed"));
            QCOMPARE(MessageBox::shown().first().text, message);
            QVERIFY(dialog.isVisible());
            QCOMPARE(dialog.windowTitle(), QStringLiteral("Sign In - Stowvane"));
        }
    }

    // Restore Files checks the password against the keyring while the service cannot be reached, and
    // only then: a refusal by the service stands, and without a stored password nothing is checked.
    void verification_while_the_service_is_down_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored"); // empty: none in the keyring
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("message"); // empty: accepted
        QTest::newRow("down, the password matches") << DEVCLOUD_PASSWORD << DEVCLOUD_PASSWORD << 503 << "";
        // The keyring gives an answer here, so the message is about the credentials and not about
        // the service, although the service replied with 503.
        QTest::newRow("down, another password") << "wrong" << DEVCLOUD_PASSWORD << 503 << INVALID_CREDENTIALS;
        QTest::newRow("down, nothing stored")
            << DEVCLOUD_PASSWORD << "" << 502
            << "The Stowvane service has a problem right now, so your password was not checked. Nothing is "
               "wrong on your computer. Try again in a few minutes.";
        // The typed and the stored password are equal, so a comparison with the keyring would
        // accept. The 401 is an answer from the service, not an outage, and has to win.
        QTest::newRow("refused, whatever is stored")
            << DEVCLOUD_PASSWORD << DEVCLOUD_PASSWORD << 401 << INVALID_CREDENTIALS;
    }
    void verification_while_the_service_is_down()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(int, fault);
        QFETCH(QString, message);
        // The keyring outlives a row, so it is emptied first. Otherwise "nothing stored" would
        // find the password saved by the row before it and be accepted.
        QVERIFY(delete_password_from_keyring());
        if (!stored.isEmpty())
            QVERIFY(save_password_in_keyring(stored));
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
        m_cloud.fault("^/api/v1/auth/login$", fault, "{\"message\": \"no\"}", 100);
        LoginDialog::Options options;
        // Allows the comparison with the stored password. Both this and the username are set
        // before the dialog is built from the options.
        options.keyring_fallback = true;
        options.username = DEVCLOUD_USER;
        LoginDialog dialog(options);
        dialog.show();
        attempt(dialog, DEVCLOUD_USER, typed);
        m_cloud.reset();
        QCOMPARE(dialog.result() == QDialog::Accepted, message.isEmpty());
        if (!message.isEmpty()) {
            QCOMPARE(MessageBox::shown().size(), 1);
            QCOMPARE(MessageBox::shown().first().text, message);
        }
    }

    // Signing in again as someone else replaces the username and the stored password but leaves
    // the computer's id alone. The old account's password is saved first so that the last
    // comparison proves a replacement and not merely a first save.
    void reauthentication_as_another_account()
    {
        config().update([](IniDocument& d) {
            d.set("meta", "username", DEVCLOUD_USER);
            d.set("meta", "computer_id", "77");
        });
        QVERIFY(save_password_in_keyring(DEVCLOUD_PASSWORD));
        LoginDialog::Options options;
        options.reauth = true;
        LoginDialog dialog(options);
        dialog.show();
        attempt(dialog, DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(config().value("meta", "username"), DEVCLOUD_OTHER_USER);
        QCOMPARE(config().value("meta", "computer_id"), QStringLiteral("77"));
        // The result has two layers: the outer one is opened by the arrow, the inner one by
        // value(). With no password stored the inner one is empty, as the check after the logout
        // shows.
        QCOMPARE(get_password_from_keyring()->value(), DEVCLOUD_OTHER_PASSWORD);
    }

    // The keyring holds a text that is not the account's password, so any write during the
    // verification would show. Only the token may change.
    void verification_refreshes_the_token_only()
    {
        QVERIFY(save_password_in_keyring("kept as it is"));
        config().set("meta", "auth_token", "old-token");
        // verify_password() opens a LoginDialog and blocks, which is what makes the cast valid and
        // the callback necessary. The user is passed empty because the address field is read-only
        // here.
        when_dialog_opens([](QDialog* dialog) {
            auto* login_dialog = static_cast<LoginDialog*>(dialog);
            attempt(*login_dialog, {}, DEVCLOUD_PASSWORD);
        });
        QCOMPARE(verify_password(DEVCLOUD_USER), int(QDialog::Accepted));
        QVERIFY(config().value("meta", "auth_token") != QLatin1String("old-token"));
        QCOMPARE(get_password_from_keyring()->value(), QStringLiteral("kept as it is"));
    }

    void the_language_choice_is_saved_and_applied()
    {
        // The language list is offered only until the client is set up: with "no" it is visible,
        // and with "yes", set at the end, a new dialog hides it.
        config().set("meta", "initialized", "no");
        LoginDialog dialog;
        auto* combo = child<QComboBox>(&dialog, "language_combo_box");
        QVERIFY(combo->isVisibleTo(&dialog));
        auto* sign_in = child<QPushButton>(&dialog, "sign_in_button");
        QCOMPARE(sign_in->text(), QStringLiteral("Sign In"));
        choose(combo, "de");
        QCOMPARE(config().value("general", "language"), QStringLiteral("de"));
        QCOMPARE(current_locale(), QStringLiteral("de"));
        // Reads the file itself, because the value compared above could be right in memory without
        // having been written.
        QVERIFY(read_bytes(CONFIG_PATH()).contains(native_text("language = de\n")));
        // The dialog itself changes at once.
        QCOMPARE(sign_in->text(), translate("LoginDialog", "Sign In"));
        // translate() gives back the source text when it has no translation, so the comparison
        // above would also pass with no German loaded. This line rules that out.
        QVERIFY(sign_in->text() != QLatin1String("Sign In"));
        QCOMPARE(dialog.windowTitle(), translate("LoginDialog", "Sign In - Stowvane"));
        // Back to English both to check the way back and because the tests that follow compare
        // English texts.
        choose(combo, "en");
        QCOMPARE(sign_in->text(), QStringLiteral("Sign In"));
        config().set("meta", "initialized", "yes");
        LoginDialog signed_in;
        QVERIFY(!child<QComboBox>(&signed_in, "language_combo_box")->isVisibleTo(&signed_in));
    }

    void welcome_dialog()
    {
        config().set("meta", "computer_id", "");
        // Bob's account has no computer yet: no restore link.
        sign_in_quietly(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD);
        {
            // The wait for computers_known() comes before the check of the link. The link is also
            // hidden while the answer is pending, so checking at once would prove nothing.
            WelcomeDialog welcome(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD);
            QTRY_VERIFY_WITH_TIMEOUT(welcome.computers_known(), 30000);
            QVERIFY(!welcome.restore_link_visible());
            QCOMPARE(child<QLabel>(&welcome, "label_3")->text(), QStringLiteral("Welcome!"));
            QCOMPARE(child<QLabel>(&welcome, "account_label")->text(), "Account: " + DEVCLOUD_OTHER_USER);
            snap(&welcome, "welcome-dialog");
        }
        sign_in_quietly();
        // A computer on the service and a configuration file kept for the account together make
        // this a returning user, with the restore link and the "Welcome back!" text.
        create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "welcome-box", "Linux");
        write_bytes(user_config_path(DEVCLOUD_USER), "[meta]\nusername = x\n[general]\n");
        WelcomeDialog returning(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        // The dialog is there before the service has answered; the link comes with the answer.
        QVERIFY(!returning.computers_known());
        QTRY_VERIFY_WITH_TIMEOUT(returning.restore_link_visible(), 30000);
        QCOMPARE(child<QLabel>(&returning, "label_3")->text(), QStringLiteral("Welcome back!"));
        QCOMPARE(child<QLabel>(&returning, "terms_of_service_label")->text(),
                 QStringLiteral("Please hit start backing up to continue your backups on this account."));
        snap(&returning, "welcome-dialog-returning");
        // control_panel_tick_and_exits() later checks that a logout leaves this very file behind.
        // One left over from here would let that check pass by itself.
        QFile::remove(user_config_path(DEVCLOUD_USER));
    }

    void a_failed_first_run_shows_why_and_never_accepts()
    {
        sign_in_quietly();
        m_cloud.fault("^/api/v1/backups/create$", 500, "{\"message\": \"Server Error\"}");
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
        WelcomeDialog welcome(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        welcome.show();
        // Returns while the work is still running, so the disabled dialog and the waiting title
        // can be checked straight away. The final state is only compared once the dialog has
        // hidden itself.
        welcome.start_initialization();
        QVERIFY(!welcome.isEnabled());
        QCOMPARE(welcome.windowTitle(), QStringLiteral("Initializing. Please Wait (up to 5 min)..."));
        QTRY_VERIFY_WITH_TIMEOUT(!welcome.isVisible(), 30000);
        QCOMPARE(welcome.result(), int(QDialog::Rejected));
        QCOMPARE(MessageBox::shown().size(), 1);
        QCOMPARE(MessageBox::shown().first().icon, QMessageBox::Critical);
        QCOMPARE(MessageBox::shown().first().title, QStringLiteral("Backup Creation Failed"));
        // The service's own words are in the log; the box says what happened in ours.
        QCOMPARE(MessageBox::shown().first().text,
                 QStringLiteral("Backup Creation Failed: The Stowvane service has a problem right now."));
        QTest::qWait(200); // the initialized signal that follows must not accept it
        QCOMPARE(welcome.result(), int(QDialog::Rejected));
    }

    void computer_choice()
    {
        sign_in_quietly();
        const std::optional<QList<Computer>> all = get_computers();
        QVERIFY(all && !all->isEmpty());
        // Declares the first computer to be this one, and the dialog leaves this one out: of three
        // computers on the account, two would be offered.
        config().set("meta", "computer_id", QString::number(all->first().id));
        {
            ChooseComputerDialog choose(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "Pick one");
            auto* combo = child<QComboBox>(&choose, "computers_combo_box");
            QCOMPARE(child<QLabel>(&choose, "status_label")->text(),
                     QStringLiteral("Loading your computers..."));
            QTRY_VERIFY_WITH_TIMEOUT(choose.list_loaded(), 30000);
            QCOMPARE(combo->count(), all->size() - 1);
            QCOMPARE(child<QLabel>(&choose, "heading_label")->text(), QStringLiteral("Pick one"));
            snap(&choose, "choose-computer-dialog");
        }
        // Only this computer: an empty list, and Continue does nothing.
        sign_in_quietly(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD);
        ChooseComputerDialog empty(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD, "Pick one");
        empty.show();
        QTRY_VERIFY_WITH_TIMEOUT(empty.list_loaded(), 30000);
        // With nothing to choose, the press must neither close the dialog nor set an id; an
        // invalid QVariant is how "none chosen" reads.
        press(child<QPushButton>(&empty, "continue_button"));
        QVERIFY(empty.isVisible());
        QVERIFY(!empty.computer_id.isValid());
        // The list cannot be fetched: an empty list and a line that says so.
        qputenv("STOWVANE_SERVICE_URL", "https://127.0.0.1:1");
        ChooseComputerDialog offline(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "Pick one");
        // list_loaded() turns true when the request has ended, also without a list. The client's
        // address is restored only after that, so that the request cannot reach the working
        // service.
        QTRY_VERIFY_WITH_TIMEOUT(offline.list_loaded(), 30000);
        m_cloud.point_client_here();
        QVERIFY(child<QLabel>(&offline, "status_label")->isVisibleTo(&offline));
        QVERIFY(child<QLabel>(&offline, "status_label")->text().contains("could not be loaded"));
    }

    void control_panel_tick_and_exits()
    {
        sign_in_quietly();
        config().update([](IniDocument& d) {
            d.set("meta", "initialized", "yes");
            d.set("general", "backup_schedule", "Manual");
        });
        save_last_backed_up("You are backed up as of 05:30 PM on Jan 21 2021");
        save_selected_files("1,234 files / 1.00 KB");
        save_current_status("Idle");
        // Removed so that its presence after the update below proves it was written anew.
        QFile::remove(HEARTBEAT_PATH());

        MainWindow window;
        window.update_status();
        QCOMPARE(window.windowTitle(), QStringLiteral("Stowvane Control Panel"));
        QCOMPARE(child<QLabel>(&window, "last_backed_up_label")->text(),
                 QStringLiteral("You are backed up as of 05:30 PM on Jan 21 2021"));
        QCOMPARE(child<QLabel>(&window, "selected_for_backup_label")->text(),
                 QStringLiteral("1,234 files / 1.00 KB"));
        QCOMPARE(child<QLabel>(&window, "backup_schedule_label")->text(), QStringLiteral("Manual"));
        QCOMPARE(child<QLabel>(&window, "current_status_label")->text(), QStringLiteral("Idle"));
        QVERIFY(child<QLabel>(&window, "login_label")->text().contains("Account: " + DEVCLOUD_USER));
        QVERIFY(child<QLabel>(&window, "login_label")->text().contains(m_cloud.base + "/login"));
        QCOMPARE(child<QPushButton>(&window, "backup_now_button")->text(), QStringLiteral("Backup Now"));
        QCOMPARE(child<QLabel>(&window, "arrow_label")->pixmap().size(), QSize(20, 20));
        QVERIFY(QFileInfo::exists(HEARTBEAT_PATH()));
        snap(&window, "control-panel");

        // A missing status file leaves its text as it was.
        QFile::remove(CURRENT_STATUS_PATH());
        window.update_status();
        QCOMPARE(child<QLabel>(&window, "current_status_label")->text(), QStringLiteral("Idle"));

        // The tray menu.
        QVERIFY(window.tray);
        // Eleven entries in all: the version line, a separator and nine more. The loop below drops
        // separators and hidden entries, which leaves the seven texts the user can pick.
        const QList<QAction*> actions = window.tray->menu->actions();
        QCOMPARE(actions.size(), 11);
        QCOMPARE(actions.at(0)->text(), QStringLiteral("Version 1.5.1"));
        QVERIFY(!actions.at(0)->isEnabled());
        QVERIFY(actions.at(1)->isSeparator());
        QStringList texts;
        for (QAction* action : actions.mid(2))
            if (!action->isSeparator() && action->isVisible())
                texts.append(action->text());
        QCOMPARE(texts, (QStringList{"Open Control Panel", "Backup Now", "Pause backups", "Restore Files",
                                     "Settings", "Help", "Quit"}));
        // Setting the texts again must not add the entries a second time or enable the version
        // line.
        window.tray->retranslateUi();
        QCOMPARE(window.tray->menu->actions().size(), 11);
        QVERIFY(!window.tray->menu->actions().at(0)->isEnabled());
        window.tray->help_action->trigger();
        QCOMPARE(m_urls.last().toString(), BASE_URL() + "/support");

        // Quit and logout, answered No and then Yes.
        MessageBox::set_next_answer(QMessageBox::No);
        window.quit_application();
        QVERIFY(m_exits.isEmpty());
        MessageBox::set_next_answer(QMessageBox::Yes);
        window.quit_application();
        QCOMPARE(m_exits, QList<int>{0});
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Quit Stowvane?"));

        // Quitting only recorded its code, so the window is still usable. The list is emptied to
        // keep that 0 out of the logout checks.
        m_exits.clear();
        MessageBox::set_next_answer(QMessageBox::No);
        window.logout();
        QVERIFY(m_exits.isEmpty());
        QVERIFY(QFileInfo::exists(CONFIG_PATH()));
        // Stores a password so that the logout has one to remove; the check for an empty keyring
        // would otherwise hold without any work done.
        QVERIFY(save_password_in_keyring(DEVCLOUD_PASSWORD));
        MessageBox::set_next_answer(QMessageBox::Yes);
        window.logout();
        QCOMPARE(m_exits, QList<int>{APPLICATION_RESTART_CODE});
        // The account password is also the repository's: nothing keeps it after a logout.
        QCOMPARE(get_password_from_keyring().value(), std::nullopt);
        // Logging out removes the active configuration but keeps the account's own copy, the kind
        // of file that welcome_dialog() writes for a returning user.
        QVERIFY(!QFileInfo::exists(CONFIG_PATH()));
        QVERIFY(QFileInfo::exists(user_config_path(DEVCLOUD_USER)));
        QVERIFY(m_agents.log.join('\n').contains("launchctl unload"));
        QFile::remove(user_config_path(DEVCLOUD_USER));
        // The logout deleted the configuration, so it is created again for the tests that follow.
        QVERIFY(init_config());
        only_the_backup_runs();
    }

    void stuck_rule()
    {
        QVERIFY(init_config());
        only_the_backup_runs();
        config().set("meta", "initialized", "yes");
        MainWindow window;
        const QDateTime start = QDateTime::currentDateTime();
        // The clock is fixed before the selection is updated, because that update notes the time
        // the rule counts from. Exactly 8 hours (28,800 seconds) later the backup is not yet
        // stuck; one second more and it is.
        set_clock_fixed(start);
        save_selected_files("5 files / 5.00 B");
        window.update_selected_files();
        set_clock_fixed(start.addSecs(8 * 3600));
        QVERIFY(!window.backup_stuck());
        set_clock_fixed(start.addSecs(8 * 3600 + 1));
        QVERIFY(window.backup_stuck());
        // Clears the noted time, and without one the backup does not count as stuck, even though
        // the clock still stands past the limit.
        window.reset_backup_stuck_variables();
        QVERIFY(!window.backup_stuck());
        window.update_selected_files(); // the clock starts again from now
        QVERIFY(!window.backup_stuck());
        // Clears the fixed time, which would otherwise stay in force for later tests.
        set_clock_fixed(QDateTime());
    }

    void worker_failures_end_the_program()
    {
        QVERIFY(init_config());
        only_the_backup_runs();
        config().set("meta", "initialized", "yes");
        MainWindow window;
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
        window.space_limit();
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Free space exhausted"));
        QCOMPARE(m_urls.last().toString(), BASE_URL() + "/login.php");
        QCOMPARE(m_exits, QList<int>{0});

        m_exits.clear();
        // api_error() asks the user to sign in and blocks meanwhile. Turning the dialog down ends
        // the program with code 0; signing in, as in the second half, lets it go on without an
        // exit.
        when_dialog_opens([](QDialog* dialog) { dialog->reject(); });
        window.api_error();
        QCOMPARE(m_exits, QList<int>{0});

        m_exits.clear();
        when_dialog_opens([](QDialog* dialog) {
            attempt(*static_cast<LoginDialog*>(dialog), DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        });
        window.api_error();
        QVERIFY(m_exits.isEmpty());
    }

    void full_disk_access_request()
    {
        QVERIFY(full_disk_access()); // never "no" off macOS
        RequestFullDiskDialog guide;
        guide.show();
        QCOMPARE(guide.windowTitle(), QStringLiteral("Full Disk Access - Stowvane"));
        QCOMPARE(child<QLabel>(&guide, "screenshot_label")->pixmap().size(), QSize(450, 403));
        snap(&guide, "full-disk-access-dialog");
        // Emits the label's signal directly, as a click on the link would. Reading the guide must
        // leave the dialog open, while skipping closes it as accepted.
        emit child<QLabel>(&guide, "guide_label")->linkActivated("#guide");
        QCOMPARE(m_urls.last().toString(), BASE_URL() + "/support/how-to-grant-full-disk-access-on-mac");
        QVERIFY(guide.isVisible());
        emit child<QLabel>(&guide, "skip_button")->linkActivated("#skip");
        QCOMPARE(guide.result(), int(QDialog::Accepted));

        RequestFullDiskDialog open;
        open.show();
        press(child<QPushButton>(&open, "open_button"));
        QCOMPARE(m_urls.last().toString(),
                 QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"));
        QCOMPARE(open.result(), int(QDialog::Rejected));
    }

    // A notice's texts are plain for the desktop's notification service, whatever it reads.
    void a_notification_as_the_desktop_gets_it_data()
    {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("actions");
        // Actions are a flat list of key and label pairs, and "default" is the key for a click on
        // the notification itself. A server that does not list "actions", as in the next row, gets
        // an empty list.
        QTest::newRow("plain text, with clicks")
            << QStringList{"body", "actions"} << "Files <b>x</b> & y" << QStringList{"default", "Open"};
        // A server that reads markup would take the tags in the text for formatting, so they are
        // escaped: "<b>" becomes "&lt;b&gt;" and "&" becomes "&amp;". The plain row must stay
        // unescaped, or the user would see the entities.
        QTest::newRow("markup is escaped")
            << QStringList{"body", "body-markup"} << "Files &lt;b&gt;x&lt;/b&gt; &amp; y" << QStringList{};
    }
    void a_notification_as_the_desktop_gets_it()
    {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, body);
        QFETCH(QStringList, actions);
        const Notice failure{NoticeKind::Failure, "Backup failed", "Files <b>x</b> & y", true};
        const DesktopNotification shown =
            desktop_notification(failure, capabilities, "Open", "/opt/logo.png");
        QCOMPARE(shown.summary, QStringLiteral("Backup failed"));
        QCOMPARE(shown.body, body);
        QCOMPARE(shown.actions, actions);
        QCOMPARE(shown.icon, QStringLiteral("dialog-warning"));
        QCOMPARE(shown.hints.value("desktop-entry").toString(), QStringLiteral("stowvane"));
        // A body of 5000 characters has to come out at 1000 or fewer. This kind of notice also
        // carries the logo, with the path turned into a file URL, instead of the warning icon's
        // name.
        const Notice first{NoticeKind::FirstBackup, "Done", QString(5000, 'x'), false};
        const DesktopNotification info = desktop_notification(first, capabilities, "Open", "/opt/logo.png");
        QCOMPARE(info.icon, QStringLiteral("file:///opt/logo.png"));
        QVERIFY(info.body.size() <= 1000);
    }

    // A label with a link is a link to screen readers, and its action follows it as a click does.
    void links_are_links_to_screen_readers()
    {
        LoginDialog dialog;
        dialog.show();
        auto* label = child<QLabel>(&dialog, "register_button");
        QAccessibleInterface* link = QAccessible::queryAccessibleInterface(label);
        QVERIFY(link);
        QCOMPARE(link->role(), QAccessible::Link);
        QCOMPARE(link->text(QAccessible::Name), QStringLiteral("Don't have an account yet?"));
        QVERIFY(link->actionInterface()->actionNames().contains("jump"));
        m_urls.clear();
        link->actionInterface()->doAction("jump");
        // The link may be followed after doAction() has returned, so the count is waited for; it
        // also ensures there is a first entry to read.
        QTRY_COMPARE(m_urls.size(), 1);
        QCOMPARE(m_urls.first().toString(), BASE_URL());
    }

    void tray_clicks_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<bool>("menu_timer");
        QTest::addColumn<bool>("click_opens");
        // On Windows a single click only starts a timer, on macOS it does neither thing, and
        // elsewhere it opens the control panel at once.
        QTest::newRow("windows") << int(Os::Windows) << true << false;
        QTest::newRow("mac") << int(Os::Mac) << false << false;
        QTest::newRow("linux") << int(Os::Other) << false << true;
    }
    void tray_clicks()
    {
        QFETCH(int, os);
        QFETCH(bool, menu_timer);
        QFETCH(bool, click_opens);
        QVERIFY(init_config());
        only_the_backup_runs();
        config().set("meta", "initialized", "yes");
        MainWindow window;
        // The tray asks for the control panel; the panel answers as it does for its own tray.
        SystemTrayIcon tray{Os(os)};
        // The window has a tray of its own, made for the system the suite runs on. This second one
        // stands for the system in the row and is connected to the same window by hand.
        QObject::connect(&tray, &SystemTrayIcon::open_requested, &window, &MainWindow::bring_to_front);
        tray.on_tray_activated(QSystemTrayIcon::Trigger);
        // The 250 ms delay leaves time for a second click. The double click below must stop the
        // timer, so the pending single click has no effect, and must open the panel on each
        // system.
        QCOMPARE(tray.click_timer.isActive(), menu_timer);
        if (menu_timer)
            QCOMPARE(tray.click_timer.interval(), 250);
        QCOMPARE(window.isVisible(), click_opens);
        tray.on_tray_activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(!tray.click_timer.isActive());
        QVERIFY(window.isVisible());
        // Holds in one direction only: a white logo requires a dark appearance, but a dark
        // appearance does not require a white logo.
        QVERIFY(!tray.uses_white_logo() || SystemTrayIcon::dark_appearance(QApplication::palette()));
        QPalette dark;
        dark.setColor(QPalette::Window, Qt::black);
        dark.setColor(QPalette::WindowText, Qt::white);
        QVERIFY(SystemTrayIcon::dark_appearance(dark));
    }
};

// Written out because the tests need the client's own Application object. It is created before the
// test object and destroyed after it, as widgets need a living application. It gets only the
// program name; the command line goes to Qt Test.
int main(int argc, char** argv)
{
    Application application(argv[0]);
    TestDesktop test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_desktop.moc"
