/*
 * Drives the client's dialogs and main window against a running devcloud, from sign-in to a
 * finished first backup. Setup prepares the client and writes three small documents, and the
 * single test then works through the windows in order. Each step feeds the next: the login
 * dialog's credentials open the welcome dialog, and its acceptance has to leave the config marked
 * initialized before the main window is built. A failed check returns from the test at once, so
 * later steps can rely on the earlier ones.
 */
#include "support/devcloudprocess.h"
#include "support/guitest.h"
#include "support/testenv.h"

#include "account/api.h"
#include "account/initializethread.h"
#include "desktop/application.h"
#include "desktop/logindialog.h"
#include "desktop/mainwindow.h"
#include "desktop/systemtrayicon.h"
#include "desktop/welcomedialog.h"
#include "foundation/config.h"
#include "foundation/translator.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QtTest>

// The whole first run in one process, as a person does it: sign in, start backing up, close the
// notice, and watch the control panel until the first backup is done. Real engine, devcloud.
class TestFirstRun : public QObject
{
    Q_OBJECT
private:
    // Members are built in this order and destroyed in reverse, so the home outlasts the cloud.
    TestHome m_home;
    DevCloud m_cloud;

private slots:
    void initTestCase()
    {
        // A skip raised in initTestCase skips the test function as well.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        // These three files are the expected count in the checks on the label and the server
        // record, so adding or removing one means changing both.
        write_bytes(m_home.path() + "/Documents/letter.txt", "Dear reader,\n");
        write_bytes(m_home.path() + "/Documents/budget.csv", QByteArray(20000, '7'));
        write_bytes(m_home.path() + "/Pictures/cat.jpg", QByteArray(50000, 'c'));
    }

    void from_sign_in_to_the_first_backup()
    {
        LoginDialog login;
        login.show();
        // The login goes in with a space in front, and sign-in must still be accepted.
        login.findChild<QLineEdit*>("login_line_edit")->setText(" " + DEVCLOUD_USER);
        login.findChild<QLineEdit*>("password_line_edit")->setText(DEVCLOUD_PASSWORD);
        // Emitting the signal runs only what is connected to pressed; a handler moved to clicked
        // would not run here.
        emit login.findChild<QPushButton*>("sign_in_button")->pressed();
        QTRY_VERIFY_WITH_TIMEOUT(login.result() == QDialog::Accepted, 30000);

        WelcomeDialog welcome(login.username, login.password);
        InitializeOptions options;
        options.retry = {5, 500};
        welcome.set_initialize_options(options);
        welcome.show();
        snap(&welcome, "first-run-welcome");
        emit welcome.findChild<QPushButton*>("start_backing_up_button")->pressed();
        QTRY_VERIFY_WITH_TIMEOUT(welcome.result() == QDialog::Accepted, 120000);
        QCOMPARE(config().value("meta", "initialized"), QStringLiteral("yes"));

        bool notice_seen = false;
        // This has to be registered before MainWindow is constructed, because notice_seen is
        // checked straight after the constructor returns.
        when_dialog_opens([&](QDialog* notice) {
            notice_seen = notice->objectName() == QLatin1String("BackupStartedDialog");
            snap(notice, "first-run-backup-started");
            emit notice->findChild<QPushButton*>("close_button")->pressed();
        });
        MainWindow window(true);
        QVERIFY(notice_seen);
        window.show();

        auto* last = window.findChild<QLabel*>("last_backed_up_label");
        auto* status = window.findChild<QLabel*>("current_status_label");
        auto* selected = window.findChild<QLabel*>("selected_for_backup_label");
        QSet<QString> statuses;
        bool running_seen = false;
        // The lambda is polled, so statuses holds just the texts that were showing at a poll. The
        // snapshot is taken on polls where the button has read Stop Backup and exactly two
        // different texts have been collected.
        QVERIFY(QTest::qWaitFor(
            [&] {
                statuses.insert(status->text());
                running_seen = running_seen || window.findChild<QPushButton*>("backup_now_button")->text() ==
                                                   QLatin1String("Stop Backup");
                if (running_seen && statuses.size() == 2)
                    snap(&window, "first-run-control-panel-running");
                return last->text().startsWith(QLatin1String("You are backed up as of "));
            },
            180000));
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Idle"), 30000);
        snap(&window, "first-run-control-panel-done");
        QVERIFY2(running_seen, "the button never showed Stop Backup");
        // A brief status can fall between two polls, so either text is enough.
        QVERIFY(statuses.contains("Preparing for backup") || statuses.contains("Cleaning snapshots"));
        QVERIFY(selected->text().startsWith("3 files / "));
        QCOMPARE(window.findChild<QPushButton*>("backup_now_button")->text(), QStringLiteral("Backup Now"));

        const QJsonObject record = get_computer(config().value("meta", "computer_id")).computer->json;
        QCOMPARE(record.value("last_backed_up_num_files").toInt(), 3);

        // The tray menu brings the hidden window back.
        window.hide();
        window.tray->open_action->trigger();
        QVERIFY(window.isVisible());
    }
};

int main(int argc, char** argv)
{
    // Qt widgets need the application object first. The exit code is the number of failed tests,
    // so zero means success.
    Application application(argv[0]);
    TestFirstRun test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_first_run.moc"
