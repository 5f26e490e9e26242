/*
 * Tests the control panel's backup button and the developer dialog against one service and one
 * signed-in computer. Each slot first picks its engine: the scripted one where a backup has to
 * hang until it is stopped, the real one where the repository itself matters. The scripted engine
 * logs its commands, and the tests read that log to learn how far a cycle has come. Configuration,
 * engine files and service faults outlive a slot, so the slots clear or put back what would
 * disturb the next.
 */
#include "support/devcloudprocess.h"
#include "support/fakeengine.h"
#include "support/guitest.h"
#include "support/testenv.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/backupthread.h"
#include "backup/health.h"
#include "desktop/appexit.h"
#include "desktop/application.h"
#include "desktop/developerdialog.h"
#include "desktop/mainwindow.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "widgets/messagebox.h"

#include <QPushButton>
#include <QtTest>

// The control panel's backup buttons with a stand-in engine, and the developer tools with the real
// engine, against devcloud.
class TestControlPanel : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    FakeEngine m_engine;
    Computer m_computer;

    QString fake(const QString& name) const { return m_engine.file(name); }
    QStringList fake_commands() const { return m_engine.commands(); }
    // The choice lasts beyond the slot that makes it, so a slot must not count on what the
    // previous one left.
    void use_fake_engine(bool fake_engine)
    {
        if (fake_engine)
            m_engine.use();
        else
            m_engine.use_real_engine();
    }

private slots:
    void initTestCase()
    {
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        const std::optional<Computer> computer = sign_in_with_computer("panel-box");
        QVERIFY(computer);
        m_computer = *computer;
        // On Manual no cycle starts by itself, so the counts of engine commands depend only on
        // what the tests press.
        config().update([&](IniDocument& d) {
            d.set("general", "backup_schedule", "Manual");
            d.set("inclusions", "paths", m_home.path() + "/Documents");
        });
        set_exit_handler([](int) {});
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
    }

    void backup_now_on_manual_runs_one_cycle_and_stop_puts_back_the_count()
    {
        use_fake_engine(true);
        // The script reports some progress and then hangs, so the backup is sure to be running
        // when it is stopped. With exec, sleep takes over the shell's process, so ending that
        // process leaves no child behind.
        write_bytes(fake("backup.sh"), "echo '{\"files_done\":7,\"bytes_done\":70}'\nexec /bin/sleep 60\n");
        write_bytes(fake("snapshots.out"), "[]");
        // Differs on purpose from the 7 files the script reports: finding 12 again after the stop
        // shows that the old count was put back.
        save_selected_files("12 files / 1.00 KB");
        MainWindow window;
        auto* button = window.findChild<QPushButton*>("backup_now_button");
        // Refreshes the button at once, without waiting for the window's own next update.
        window.update_status();
        QCOMPARE(button->text(), QStringLiteral("Backup Now"));

        press(button); // "Backup Now" on Manual
        QTRY_VERIFY_WITH_TIMEOUT(window.backup_thread()->backup_running(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("Stop Backup"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(fake_commands().contains("backup"), 10000);
        snap(&window, "control-panel-running");

        press(button); // "Stop Backup"
        // Checked without a wait, so the count must be back by the time the press returns.
        QCOMPARE(get_selected_files().value(), QStringLiteral("12 files / 1.00 KB"));
        QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("Backup Now"), 30000);
        // This command comes late in the cycle, so seeing it means that the stopped cycle has run
        // on to its closing steps. Only then does a single "backup" show that none was started
        // again.
        QTRY_VERIFY_WITH_TIMEOUT(fake_commands().contains("cache"), 30000);
        QCOMPARE(fake_commands().count("backup"), 1);
        QCOMPARE(get_current_status().value(), QStringLiteral("Idle"));
    }

    void the_developer_shortcut_stops_a_running_backup_first()
    {
        use_fake_engine(true);
        // The log still holds "backup" and "cache" from the slot before, which would satisfy the
        // waits below at once.
        QFile::remove(fake("calls.log"));
        write_bytes(fake("backup.sh"), "echo '{\"files_done\":1,\"bytes_done\":1}'\nexec /bin/sleep 60\n");
        MainWindow window;
        window.toggle_backup();
        QTRY_VERIFY_WITH_TIMEOUT(
            window.backup_thread()->backup_running() && fake_commands().contains("backup"), 30000);
        // Set before the dialog is opened, and it must close the dialog so that
        // open_developer_dialog() can return.
        when_dialog_opens([](QDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Developer - Stowvane"));
            dialog->reject();
        });
        window.open_developer_dialog();
        QTRY_VERIFY_WITH_TIMEOUT(fake_commands().contains("cache"), 30000); // the stopped cycle finished
        QTRY_VERIFY_WITH_TIMEOUT(!window.backup_thread()->backup_running(), 10000);
    }

    void developer_tools_with_the_real_engine()
    {
        use_fake_engine(false);
        QVERIFY(init_repo(m_computer).exit_code == 0);
        QVERIFY(list_snapshots(m_computer).exit_code == 0); // fills the cache
        QVERIFY(!QDir(CACHE_PATH()).isEmpty());
        MessageBox::clear_shown();

        DeveloperDialog dialog;
        dialog.show();
        snap(&dialog, "developer-dialog");
        press(dialog.findChild<QPushButton*>("unlock_button"));
        // The dialog is disabled from the press until its worker has finished, so being enabled
        // again is the sign of completion for each tool below.
        QVERIFY(!dialog.isEnabled());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Unlocking. Please Wait..."));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isEnabled(), 60000);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Developer - Stowvane"));
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Repository Unlocked"));
        QCOMPARE(MessageBox::shown().last().text, QStringLiteral("Repository unlocked."));

        press(dialog.findChild<QPushButton*>("prune_button"));
        // Pruning shows one box at the start and another at the end, so the last title is checked
        // on both sides of the wait.
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Pruning Repository"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isEnabled(), 120000);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Repository Pruned"));
        QVERIFY(!QFileInfo::exists(CACHE_PATH()));
        // The prune removed the whole folder; it is made again because the steps below use it,
        // among them the one that writes a file there.
        QDir().mkpath(CACHE_PATH());

        // Verify Now reads the newest backup back and the next part of the stored data, due or not.
        press(dialog.findChild<QPushButton*>("verify_button"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Verifying. Please Wait..."));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isEnabled(), 120000);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Verification Passed"));
        QVERIFY2(
            MessageBox::shown().last().text.contains("files read back and compared; the next part of the "
                                                     "stored data read."),
            qPrintable(MessageBox::shown().last().text));
        // Besides the message, the time of the check must have been stored in the configuration.
        QVERIFY(read_health_record(config().document()).verification.verified_at);

        // Without a record nothing runs, the dialog comes back and the cache stays.
        write_bytes(CACHE_PATH() + "/keep", "x");
        // No computer has this id, so the tools find no record to work with. The file written
        // above shows whether the cache was cleared regardless.
        config().set("meta", "computer_id", "999999");
        press(dialog.findChild<QPushButton*>("prune_button"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isEnabled(), 60000);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Prune Failed"));
        QVERIFY(QFileInfo::exists(CACHE_PATH() + "/keep"));
        // Needed for the check that follows: the failed prune has just shown a box.
        MessageBox::clear_shown();
        press(dialog.findChild<QPushButton*>("unlock_button"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isEnabled(), 60000);
        QVERIFY(MessageBox::shown().isEmpty()); // a failed unlock only logs
        // Puts the real id back for the slot after this one.
        config().set("meta", "computer_id", QString::number(m_computer.id));
    }

    void closing_the_developer_dialog_while_a_worker_runs()
    {
        use_fake_engine(false);
        // Set up before the press so that the worker's request meets it, and taken away at the end
        // of the slot.
        m_cloud.fault("^/api/v1/backups/", 0, {}, 1, 1500, "GET");
        {
            DeveloperDialog dialog;
            dialog.show();
            press(dialog.findChild<QPushButton*>("unlock_button"));
        }                   // closed and destroyed while the worker waits for the service
        QTest::qWait(3000); // the worker ends on its own and deletes itself; nothing crashes
        m_cloud.reset();
    }
};

int main(int argc, char** argv)
{
    // Must outlive the test object, and passes on only the program name, leaving the other
    // arguments to qExec.
    Application application(argv[0]);
    TestControlPanel test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_control_panel.moc"
