/*
 * QtTest runs the private slots in the order they are declared, and the slots here form one chain:
 * the window, the snapshots, the configuration and the language that one leaves behind are what
 * the next starts from. A slot therefore can't be moved or run alone. The helpers above the slots
 * press real buttons and then poll for a visible result instead of sleeping. A failed check inside
 * a helper leaves only that helper. Passwords, tokens and repository passwords are gathered along
 * the way, and the last test slot looks for them in files and captured output.
 */
#include "support/devcloudprocess.h"
#include "support/guitest.h"
#include "support/outputcapture.h"
#include "support/testenv.h"
#include "support/treetest.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/backupthread.h"
#include "desktop/appexit.h"
#include "desktop/application.h"
#include "desktop/mainwindow.h"
#include "desktop/systemtrayicon.h"
#include "desktop/welcomedialog.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "foundation/constants.h"
#include "foundation/paths.h"
#include "foundation/translator.h"
#include "restore/restoredialog.h"
#include "settings/settingsdialog.h"
#include "setup/initializethread.h"
#include "widgets/logindialog.h"
#include "widgets/messagebox.h"

#include <QComboBox>
#include <QDirIterator>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QtTest>

#include <memory>

// The roads of two users through the real windows, one process, real engine, devcloud and Secret
// Service: the first run, a second backup, restoring versions, changing the settings, logging out,
// another account on the same computer, and coming back. At the end nothing secret has been written
// anywhere it should not be.
class TestRoads : public QObject
{
    Q_OBJECT
private:
    // Members are destroyed in reverse order, so the window goes before the folders, the service
    // and the home it works with.
    TestHome m_home;
    DevCloud m_cloud;
    // Writes into m_scratch, which is declared later and so destroyed earlier; cleanupTestCase
    // ends the capture before that happens.
    OutputCapture m_output;
    QTemporaryDir m_scratch;
    QTemporaryDir m_extra; // a folder outside the home, added to the backup later
    std::unique_ptr<MainWindow> m_window;
    // Codes received by the handler that initTestCase installs. log_out() empties the list first,
    // so it can demand exactly one code.
    QList<int> m_exits;
    // Kept from the first setup: the second account must get a different id, and the returning
    // first account must get this one again.
    QString m_first_computer_id;
    // Grows with each setup, since tokens and repository passwords are known only afterwards.
    QStringList m_secrets;

    // Looks the record up by the configured id on each call, so it follows whichever account is
    // signed in. Call it only once setup has stored an id, because the result is dereferenced
    // directly.
    Computer this_computer() const { return *get_computer(config().value("meta", "computer_id")).computer; }

    // Newest first, as the restore dialog lists them.
    QStringList snapshot_ids() const
    {
        // The engine's list is turned round by prepending: a, b, c becomes c, b, a, so first() is
        // the newest. Output that isn't a JSON array gives an empty list, which the count checks
        // then report.
        const FinishedProcess listed = list_snapshots(this_computer());
        QStringList ids;
        for (const QJsonValue& snapshot : QJsonDocument::fromJson(listed.output).array())
            ids.prepend(snapshot.toObject().value("id").toString());
        return ids;
    }

    // Presses "Backup Now" and waits for the cycle's completion to reach the service (its last step,
    // after every engine command, so the test's engine calls never overlap the worker's); then the
    // repository must hold `count` snapshots.
    void backup_now_and_wait_for(int count)
    {
        // No answer at this point counts as null. In the wait below, value_or(before) makes a
        // failed lookup look like no change, so the polling goes on until a new time really
        // arrives.
        const QJsonValue before = last_backed_up_at().value_or(QJsonValue());
        press(child<QPushButton>(m_window.get(), "backup_now_button"));
        QTRY_VERIFY_WITH_TIMEOUT(last_backed_up_at().value_or(before) != before, 180000);
        // A window without a backup thread counts as not running. This wait has to come before
        // snapshot_ids(), which runs an engine command of its own.
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->backup_thread() || !m_window->backup_thread()->backup_running(),
                                 60000);
        QCOMPARE(snapshot_ids().size(), count);
    }

    // The dialog is shown, not run with exec(), so the test keeps control and can poll. A new
    // dialog's result is already Rejected, which is why only Accepted tells that the sign-in went
    // through.
    static void sign_in(LoginDialog& login, const QString& user, const QString& password)
    {
        login.show();
        child<QLineEdit>(&login, "login_line_edit")->setText(user);
        child<QLineEdit>(&login, "password_line_edit")->setText(password);
        press(child<QPushButton>(&login, "sign_in_button"));
        QTRY_VERIFY_WITH_TIMEOUT(login.result() == QDialog::Accepted, 30000);
    }

    // Works like sign_in(), with more time because a whole setup runs behind the button. The
    // options go in before the press so that this run uses them.
    static void start_backing_up(WelcomeDialog& welcome)
    {
        InitializeOptions options;
        options.retry = {5, 500};
        welcome.set_initialize_options(options);
        welcome.show();
        press(child<QPushButton>(&welcome, "start_backing_up_button"));
        QTRY_VERIFY_WITH_TIMEOUT(welcome.result() == QDialog::Accepted, 120000);
    }

    // What the entry point does after a logout's relaunch, up to the sign-in dialog.
    static void start_again()
    {
        // The configuration is loaded again in the same process, standing in for a relaunch. The
        // last check makes sure that no client of the previous account is still set up when the
        // next sign-in begins.
        QVERIFY(init_config());
        only_the_backup_runs();
        init_translator();
        QVERIFY(!client_initialized());
    }

    // Needs an open window. The Yes is lined up before logout() because the general answerer would
    // give Ok to this question.
    void log_out()
    {
        m_exits.clear();
        MessageBox::set_next_answer(QMessageBox::Yes);
        m_window->logout();
        // The handler only records the code, so the process lives on and control comes back here.
        // The window is dropped afterwards, as a real exit would do.
        QCOMPARE(m_exits, QList<int>{APPLICATION_RESTART_CODE});
        m_window.reset();
        QVERIFY(!QFile::exists(CONFIG_PATH()));
    }

    // The restore dialog, opened from the control panel after the password check.
    void with_restore_dialog(const std::function<void(RestoreDialog*)>& act)
    {
        // Becomes true only inside the inner hook. Without it, a dialog that never opened would
        // leave the checks in act unrun and the test passing.
        bool done = false;
        // Each hook is set before the action that opens its dialog: this one before
        // open_restore_files(), the inner one before the sign-in press. Both must have run by the
        // time open_restore_files() returns, since they refer to locals of this function.
        when_opens<LoginDialog>([&](LoginDialog* check) {
            child<QLineEdit>(check, "password_line_edit")->setText(DEVCLOUD_PASSWORD);
            when_opens<RestoreDialog>([&](RestoreDialog* restore) {
                act(restore);
                done = true;
                restore->reject();
            });
            press(child<QPushButton>(check, "sign_in_button"));
        });
        m_window->open_restore_files();
        QVERIFY(done);
    }

    // The restore button serves as the busy signal twice: it is enabled once a snapshot's tree has
    // loaded, and again once a restore has ended.
    static bool tree_ready(RestoreDialog* restore)
    {
        return child<QPushButton>(restore, "restore_button")->isEnabled();
    }

    // Into a folder: this computer's own backups would go back to their original place.
    static void restore_ticked(RestoreDialog* restore, const QString& target)
    {
        restore->folder_radio->setChecked(true);
        // The target is captured by value because the answerer stays installed after this function
        // has returned.
        set_folder_answerer([target] { return target; });
        // Emptied so that the last box shown further down belongs to this restore and not to an
        // earlier one.
        MessageBox::clear_shown();
        press(child<QPushButton>(restore, "restore_button"));
        snap(restore, "restore-dialog-restoring");
        QTRY_VERIFY_WITH_TIMEOUT(tree_ready(restore), 120000);
        QCOMPARE(MessageBox::shown().last().title, translate("RestoreDialog", "Restore Complete"));
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips every test slot, so none of them needs its own check for
        // the session bus.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session: run the suite through scripts/test");
        // The capture starts before the client is prepared, so that whatever setup and sign-in
        // print is searched too.
        QVERIFY(m_output.start(m_scratch.filePath("output.txt")));
        QVERIFY(prepare_client(m_cloud));
        // These three files are the whole expected selection, hence the "3 files" checked after
        // the first backup. The song lies outside the home and must not count until it is added in
        // the settings.
        write_bytes(m_home.path() + "/Documents/letter.txt", "Dear reader,\n");
        write_bytes(m_home.path() + "/Documents/budget.csv", QByteArray(20000, '7'));
        write_bytes(m_home.path() + "/Pictures/cat.jpg", QByteArray(50000, 'c'));
        write_bytes(m_extra.filePath("song.mp3"), QByteArray(30000, 's'));
        set_exit_handler([this](int code) { m_exits.append(code); });
        // The restore question goes ahead only on Yes; the other boxes are content with Ok. Titles
        // are compared in translated form, so this still works after a language change.
        MessageBox::set_answerer([](const MessageBox::Shown& shown) {
            return shown.title == translate("RestoreDialog", "Start Restore?") ? QMessageBox::Yes
                                                                               : QMessageBox::Ok;
        });
        m_secrets = {DEVCLOUD_PASSWORD, DEVCLOUD_OTHER_PASSWORD, DEVCLOUD_APP_TOKEN};
    }

    void from_sign_in_to_the_first_backup()
    {
        LoginDialog login;
        // The username is typed with a leading space, and the sign-in must be accepted all the
        // same.
        sign_in(login, " " + DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        WelcomeDialog welcome(login.username, login.password);
        snap(&welcome, "first-run-welcome");
        start_backing_up(welcome);
        QCOMPARE(config().value("meta", "initialized"), QStringLiteral("yes"));
        m_first_computer_id = config().value("meta", "computer_id");
        m_secrets << config().value("meta", "auth_token") << this_computer().restic_password;

        bool notice_seen = false;
        // The window built with true shows its notice from within the constructor, as the check
        // right after it demands, so the hook has to be in place first.
        when_dialog_opens([&](QDialog* notice) {
            notice_seen = notice->objectName() == QLatin1String("BackupStartedDialog");
            snap(notice, "first-run-backup-started");
            press(child<QPushButton>(notice, "close_button"));
        });
        m_window = std::make_unique<MainWindow>(true);
        QVERIFY(notice_seen);
        m_window->show();

        auto* last = child<QLabel>(m_window.get(), "last_backed_up_label");
        auto* status = child<QLabel>(m_window.get(), "current_status_label");
        QSet<QString> statuses;
        bool running_seen = false;
        // The polling function also records what it sees on each pass. Status texts and the "Stop
        // Backup" caption come and go, and a check made only at the end would miss them.
        QVERIFY(QTest::qWaitFor(
            [&] {
                statuses.insert(status->text());
                running_seen =
                    running_seen || child<QPushButton>(m_window.get(), "backup_now_button")->text() ==
                                        QLatin1String("Stop Backup");
                // The picture waits for the second distinct status text, by which time the backup
                // is past its first stage.
                if (running_seen && statuses.size() == 2)
                    snap(m_window.get(), "first-run-control-panel-running");
                return last->text().startsWith(QLatin1String("You are backed up as of "));
            },
            180000));
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Idle"), 30000);
        snap(m_window.get(), "first-run-control-panel-done");
        QVERIFY2(running_seen, "the button never showed Stop Backup");
        // One of the two is enough, because a short stage can fall between two polls.
        QVERIFY(statuses.contains("Preparing for backup") || statuses.contains("Cleaning snapshots"));
        QVERIFY(child<QLabel>(m_window.get(), "selected_for_backup_label")->text().startsWith("3 files / "));
        // The service must have been told the same number that the label shows.
        QCOMPARE(get_computer(m_first_computer_id).computer->json.value("last_backed_up_num_files").toInt(),
                 3);

        // The menu isn't popped up here, so it has to be given its proper size before the picture
        // is taken.
        m_window->tray->menu->adjustSize();
        snap(m_window->tray->menu, "tray-menu");
        // The tray menu brings the hidden window back.
        m_window->hide();
        m_window->tray->open_action->trigger();
        QVERIFY(m_window->isVisible());
    }

    void a_changed_file_and_backup_now_make_a_second_snapshot()
    {
        // Makes sure the first backup left exactly one snapshot, on which the count of 2 below
        // rests.
        QCOMPARE(snapshot_ids().size(), 1);
        // The new text has 31 bytes against 13 before, so the change doesn't show in the file's
        // time alone.
        write_bytes(m_home.path() + "/Documents/letter.txt", "Dear reader, the second draft.\n");
        backup_now_and_wait_for(2);
    }

    void restore_takes_each_path_from_the_snapshot_chosen()
    {
        // Separate targets keep the two versions of the letter apart and give the checks for
        // absent files a meaning.
        QTemporaryDir first_version;
        QTemporaryDir second_version;
        const QString letter = m_home.path() + "/Documents/letter.txt";
        with_restore_dialog([&](RestoreDialog* restore) {
            QTRY_VERIFY_WITH_TIMEOUT(tree_ready(restore), 120000);
            auto* snapshots = child<QComboBox>(restore, "snapshots_combo_box");
            QCOMPARE(snapshots->count(), 2);
            // The older snapshot: the letter's first version.
            snapshots->setCurrentIndex(1);
            // Choosing another snapshot loads another tree. The item is looked up only after this
            // wait, so that it belongs to the snapshot just chosen.
            QTRY_VERIFY_WITH_TIMEOUT(tree_ready(restore), 120000);
            QTreeWidgetItem* item = expand_to(restore->snapshot_tree_widget, letter);
            QVERIFY(item);
            item->setCheckState(0, Qt::Checked);
            restore_ticked(restore, first_version.path());
            // The newer one: the whole Documents folder.
            snapshots->setCurrentIndex(0);
            QTRY_VERIFY_WITH_TIMEOUT(tree_ready(restore), 120000);
            QTreeWidgetItem* folder = expand_to(restore->snapshot_tree_widget, m_home.path() + "/Documents");
            QVERIFY(folder);
            folder->setCheckState(0, Qt::Checked);
            snap(restore, "restore-dialog-ticked");
            restore_ticked(restore, second_version.path());
        });
        // Restored files keep their full path below the target: with target /tmp/a,
        // /home/x/Documents/letter.txt lands in /tmp/a/home/x/Documents/letter.txt.
        QCOMPARE(read_bytes(first_version.path() + letter), QByteArray("Dear reader,\n"));
        // The older snapshot holds this file as well, but only the letter was ticked.
        QVERIFY(!QFile::exists(first_version.path() + m_home.path() + "/Documents/budget.csv"));
        QCOMPARE(read_bytes(second_version.path() + letter), QByteArray("Dear reader, the second draft.\n"));
        QCOMPARE(read_bytes(second_version.path() + m_home.path() + "/Documents/budget.csv"),
                 QByteArray(20000, '7'));
        QVERIFY(!QFile::exists(second_version.path() + m_home.path() + "/Pictures"));
    }

    void settings_reach_the_control_panel_and_the_next_backup()
    {
        // Replaces the answerer left by the last restore, so that the add button gets the extra
        // folder.
        set_folder_answerer([this] { return m_extra.path(); });
        bool saved = false;
        when_opens<SettingsDialog>([&](SettingsDialog* settings) {
            choose(child<QComboBox>(settings, "backup_schedule_combo_box"), "Manual");
            press(child<QPushButton>(settings, "inclusions_add_button"));
            choose(child<QComboBox>(settings, "language_combo_box"), "de");
            press(child<QPushButton>(settings, "save_button"));
            saved = settings->result() == QDialog::Accepted;
        });
        m_window->open_settings();
        QVERIFY(saved);
        QCOMPARE(config().value("general", "backup_schedule"), QStringLiteral("Manual"));
        // The new folder is appended after a comma, which also shows that the earlier inclusions
        // are still there.
        QVERIFY(config().value("inclusions", "paths").endsWith("," + m_extra.path()));

        // German at once, and the schedule after the next tick.
        const QString german_settings = translate("MainWindow", "Settings");
        // Without a German text, translate() would give back the English one and the comparisons
        // below would prove nothing.
        QVERIFY(german_settings != QLatin1String("Settings"));
        QCOMPARE(child<QPushButton>(m_window.get(), "settings_button")->text(), german_settings);
        QCOMPARE(m_window->tray->settings_action->text(), german_settings);
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(m_window.get(), "backup_schedule_label")->text(),
                                  translate("MainWindow", "Manual"), 5000);
        // On Manual only the press starts a cycle, so exactly one snapshot joins the two already
        // there.
        backup_now_and_wait_for(3);
        // The time isn't known, so only the part before the first '%' is compared: in English that
        // would be "You are backed up as of ".
        QTRY_VERIFY_WITH_TIMEOUT(
            child<QLabel>(m_window.get(), "last_backed_up_label")
                ->text()
                .startsWith(
                    translate("MainWindow", "You are backed up as of %{last_backed_up}").section('%', 0, 0)),
            10000);
        snap(m_window.get(), "control-panel-de");
        // first() is the newest snapshot, the only one made after the folder was added.
        const FinishedProcess files = list_files_in_snapshot(this_computer(), snapshot_ids().first());
        QVERIFY(files.output.contains(QString(m_extra.path() + "/song.mp3").toUtf8()));
    }

    void another_account_on_this_computer_and_back()
    {
        // Compared at the end, to show that coming back reuses the old computer and doesn't
        // register another.
        const int computers_before = get_computers()->size();
        log_out();
        // log_out() has just seen the active configuration gone; this copy under the username is
        // what the return further down relies on.
        QVERIFY(QFile::exists(user_config_path(DEVCLOUD_USER)));

        // The relaunch asks to sign in; another account starts with a fresh configuration.
        start_again();
        LoginDialog other_login;
        // The dialog hasn't been shown yet, so isVisible() would be false. isVisibleTo() tells
        // whether the box would appear along with it.
        QVERIFY(child<QComboBox>(&other_login, "language_combo_box")->isVisibleTo(&other_login));
        sign_in(other_login, DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD);
        // The empty id, the English language and the empty inclusions show that nothing of the
        // first account's settings carried over, German included.
        QCOMPARE(config().value("meta", "computer_id"), QString());
        QCOMPARE(config().value("general", "language"), QStringLiteral("en"));
        QCOMPARE(config().value("inclusions", "paths"), QString());
        WelcomeDialog other_welcome(other_login.username, other_login.password);
        QCOMPARE(child<QLabel>(&other_welcome, "label_3")->text(), translate("WelcomeDialog", "Welcome!"));
        start_backing_up(other_welcome);
        QCOMPARE(config().value("meta", "username"), DEVCLOUD_OTHER_USER);
        QVERIFY(config().value("meta", "computer_id") != m_first_computer_id);
        m_secrets << config().value("meta", "auth_token") << this_computer().restic_password;
        // Set before the window is built, so that it starts out on the Manual schedule.
        config().set("general", "backup_schedule", "Manual");
        m_window = std::make_unique<MainWindow>(false);
        log_out();
        QVERIFY(QFile::exists(user_config_path(DEVCLOUD_OTHER_USER)));

        // The first account comes back to its own settings and computer.
        start_again();
        LoginDialog login;
        sign_in(login, DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        WelcomeDialog welcome(login.username, login.password);
        QCOMPARE(child<QLabel>(&welcome, "label_3")->text(), translate("WelcomeDialog", "Welcome back!"));
        start_backing_up(welcome);
        QCOMPARE(config().value("meta", "computer_id"), m_first_computer_id);
        QCOMPARE(config().value("general", "backup_schedule"), QStringLiteral("Manual"));
        QCOMPARE(config().value("general", "language"), QStringLiteral("de"));
        QVERIFY(config().value("inclusions", "paths").endsWith("," + m_extra.path()));
        QCOMPARE(get_computers()->size(), computers_before);
        // This sign-in may have brought a new token, so it joins the list too.
        m_secrets << config().value("meta", "auth_token");
        // The returning account brought German back for the whole process; later slots start in
        // English again.
        config().set("general", "language", "en");
        update_locale();
    }

    // Nothing secret in the logs, the status files, devcloud's log, the collected error reports or
    // what the client printed. (The configuration keeps the access token by design.)
    void secrets_stay_out_of_every_file()
    {
        QStringList files;
        for (const QString& root : {HOME_PATH(), m_cloud.data_folder() + "/collector"}) {
            QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                if (!path.endsWith(".ini") && !path.contains("/cache/"))
                    files.append(path);
            }
        }
        files.append(m_cloud.log_path());
        // Guards against a walk that found next to nothing, which would let the search below pass
        // without having searched.
        QVERIFY(files.size() > 5);
        QMap<QString, QByteArray> contents;
        for (const QString& path : files)
            contents.insert(path, read_bytes(path));
        // Ends the capture and adds its text under a made-up name, so it is searched like a file.
        // Anything printed later isn't covered.
        contents.insert("standard output and error", m_output.stop());
        // Findings name the file and only the length of the secret, so that a failure report
        // doesn't print the secret itself. Empty entries are skipped because every text contains
        // the empty string.
        QStringList found;
        for (auto it = contents.begin(); it != contents.end(); ++it)
            for (const QString& secret : m_secrets)
                if (!secret.isEmpty() && it.value().contains(secret.toUtf8()))
                    found.append(it.key() + " holds a secret of " + QString::number(secret.size()) +
                                 " characters");
        QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
    }

    // Runs after failed slots too, when a window may still be open. It is destroyed here, while
    // the application and the service still exist.
    void cleanupTestCase()
    {
        m_window.reset();
        m_output.stop();
    }
};

int main(int argc, char** argv)
{
    // Created before the test object and so destroyed after it, as widgets need a living
    // application. It gets only the program name; the test's own arguments go to qExec.
    Application application(argv[0]);
    TestRoads test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_roads.moc"
