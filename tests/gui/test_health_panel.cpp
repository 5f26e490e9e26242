/*
 * Checks what the main window, its tray icon and the settings show for a given stored state. Most
 * tests write a health record, a status file or a setting first, then build a window and call its
 * update_status, which brings the display in line with that state. The configuration and the clock
 * offset are shared by all the tests, so init puts the main ones back before each run and some
 * tests restore further values themselves. The progress test replaces the engine with a scripted
 * one, so that its figures are known.
 */
#include "support/devcloudprocess.h"
#include "support/fakeengine.h"
#include "support/guitest.h"
#include "support/testenv.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/backupthread.h"
#include "backup/health.h"
#include "desktop/mainwindow.h"
#include "desktop/systemtrayicon.h"
#include "desktop/unreadablefilesdialog.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "settings/settingsdialog.h"
#include "widgets/messagebox.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

// Lets the enum be a column type in the data table and be fetched from it.
Q_DECLARE_METATYPE(HealthState)

// What the control panel and the tray tell about the backups at a glance: the health line and its
// colour, the tooltip, the progress of a running backup, the list of unread files, and the pause.
class TestHealthPanel : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    FakeEngine m_engine;

    static void record(const std::function<void(HealthRecord&)>& change)
    {
        // Reads, changes and writes the record within one update of the configuration, so fields
        // that the callback leaves alone keep their stored values.
        config().update([&](IniDocument& document) {
            HealthRecord record = read_health_record(document);
            change(record);
            write_health_record(document, record);
        });
    }

    static QColor dot_colour(MainWindow& window)
    {
        // The state is shown by the pixmap's colour alone, so the pixel in its middle is read and
        // compared.
        const QImage dot = child<QLabel>(&window, "health_dot")->pixmap().toImage();
        return dot.pixelColor(dot.width() / 2, dot.height() / 2);
    }

private slots:
    void initTestCase()
    {
        // A skip in this function skips every test of the class, not just the setup.
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        QVERIFY(reply);
        // The token is stored before the computer is created, and again below together with the
        // rest of the signed-in state.
        config().set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        const ComputerCreation created =
            create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "panel-box", "Linux");
        QVERIFY(created.computer);
        QVERIFY(save_password_in_keyring(DEVCLOUD_PASSWORD));
        // Writes the settings of a client that is already set up, so that the windows open as for
        // a user who has signed in. The manual schedule keeps backups from starting by themselves.
        config().update([&](IniDocument& d) {
            d.set("meta", "initialized", "yes");
            d.set("meta", "username", DEVCLOUD_USER);
            d.set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
            d.set("meta", "computer_id", QString::number(created.computer->id));
            d.set("general", "backup_schedule", "Manual");
            d.set("inclusions", "paths", m_home.path());
        });
        // Claims a tray whatever the desktop offers, because the tests read the tooltip and the
        // menu of the tray icon.
        MainWindow::system_tray_available = [] { return true; };
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
    }

    // Runs before each test function and before each row of a data table, so no row sees the times
    // or failures of the one before. The quota is not among the keys cleared: health_states writes
    // it in each row.
    void init()
    {
        // The pause and the progress tests move the clock forward; without this a failed one would
        // leave later ages wrong.
        set_clock_offset_ms(0);
        config().update([](IniDocument& d) {
            d.set("general", "backup_schedule", "Manual");
            d.set("general", "paused_until", "");
            for (const char* key : {"last_success", "last_failure", "failure_kind", "unreadable_files",
                                    "verified_at", "verification_failed_at", "verification_failure"})
                d.set("health", key, "");
        });
    }

    void health_states_data()
    {
        QTest::addColumn<double>("hours_since_success"); // < 0: never
        QTest::addColumn<double>("hours_since_failure"); // < 0: never
        QTest::addColumn<QString>("schedule");
        QTest::addColumn<HealthState>("state");
        QTest::addColumn<QString>("line");
        QTest::addColumn<double>("quota_percent"); // < 0: unknown
        QTest::addColumn<QString>("dot_name");
        QTest::addColumn<QString>("verification"); // "", "verified" or "damaged"
        QTest::newRow("healthy") << 0.5 << -1.0 << "Automatic" << HealthState::Healthy
                                 << "Last successful backup: 30 minutes ago. Your files are safe." << -1.0
                                 << "Status: healthy" << QString();
        // The storage nearly full is said on the panel too, in amber.
        QTest::newRow("healthy, storage 92 % full")
            << 0.5 << -1.0 << "Automatic" << HealthState::Healthy
            << "Last successful backup: 30 minutes ago. Your files are safe." << 92.0
            << "Status: storage nearly full" << QString();
        // A failure says its own: the quota's warning waits.
        QTest::newRow("failing, storage 95 % full")
            << 3.0 << 0.1 << "Automatic" << HealthState::Failing
            << "Last successful backup: 3 hours ago. The last backup failed: Your backup storage could not "
               "be "
               "reached. Check your internet connection. Stowvane tries again by itself."
            << 95.0 << "Status: failing" << QString();
        // The age is written in hours here, even beyond a day, while the 192 hours of the next row
        // are written as 8 days.
        QTest::newRow("late") << 30.0 << -1.0 << "Automatic" << HealthState::Late
                              << "Last successful backup: 30 hours ago. Backups are late." << -1.0
                              << "Status: late" << QString();
        QTest::newRow("late on manual")
            << 24.0 * 8 << -1.0 << "Manual" << HealthState::Late
            << "Last successful backup: 8 days ago. Backups are late." << -1.0 << "Status: late" << QString();
        // The failure is 6 minutes old and the success 3 hours, so the failure is the later event
        // and decides the state.
        QTest::newRow("failing") << 3.0 << 0.1 << "Automatic" << HealthState::Failing
                                 << "Last successful backup: 3 hours ago. The last backup failed: "
                                    "Your backup storage could not be reached. Check your internet "
                                    "connection. Stowvane tries again by itself."
                                 << -1.0 << "Status: failing" << QString();
        QTest::newRow("no backup yet")
            << -1.0 << -1.0 << "Automatic" << HealthState::NoBackupYet << "No successful backup yet." << -1.0
            << "Status: first backup to come" << QString();
        // A passing verification is said after the state; damage found in the stored backup is its own
        // red state, which a later successful backup does not hide, and it outweighs the quota's note
        // (the storage is 95 % full in its row).
        QTest::newRow("verified")
            << 0.5 << -1.0 << "Automatic" << HealthState::Healthy
            << "Last successful backup: 30 minutes ago. Your files are safe. Verified: 2 days ago "
               "(20 files restored and compared)."
            << -1.0 << "Status: healthy"
            << "verified";
        QTest::newRow("damaged") << 0.5 << -1.0 << "Automatic" << HealthState::Damaged
                                 << "Last successful backup: 30 minutes ago. Checking "
                                    "your stored backup found a problem: Part of your "
                                    "stored backup could not be read back. Stowvane "
                                    "repairs it by itself and then checks it again. Keep "
                                    "your files on this computer until then."
                                 << 95.0 << "Status: stored backup damaged"
                                 << "damaged";
    }

    void health_states()
    {
        QFETCH(double, hours_since_success);
        QFETCH(double, hours_since_failure);
        QFETCH(QString, schedule);
        QFETCH(HealthState, state);
        QFETCH(QString, line);
        QFETCH(double, quota_percent);
        QFETCH(QString, dot_name);
        QFETCH(QString, verification);
        const QDateTime now = QDateTime::currentDateTime();
        record([&](HealthRecord& r) {
            r.quota_available = 100;
            // A negative percentage is stored as 0 used of 100, well below the warning. With 100
            // available, the used figure is itself the percentage.
            r.quota_used = std::max(0.0, quota_percent);
            // A negative age writes no time at all, which leaves the empty value set by init. An
            // age of 0.5 gives a time 1800 seconds ago.
            if (hours_since_success >= 0)
                r.last_success = now.addSecs(qint64(-hours_since_success * 3600));
            if (hours_since_failure >= 0) {
                r.last_failure = now.addSecs(qint64(-hours_since_failure * 3600));
                r.failure_kind = FailureKind::NetworkUnreachable;
            }
            // Starts from an empty verification, so the file count of an earlier row cannot
            // remain.
            r.verification = {};
            if (verification == "verified") {
                r.verification.verified_at = now.addDays(-2);
                r.verification.files_compared = 20;
            } else if (verification == "damaged") {
                // Two hours ago, and so before the successful backup of 30 minutes ago in the same
                // row. The state must still be Damaged, which shows that a later success does not
                // clear it.
                r.verification.failed_at = now.addSecs(-7200);
                r.verification.failure = FailureKind::BackupUnreadable;
            }
        });
        // The schedule is read by the worker too: "Automatic" here would start a real cycle.
        config().set("general", "backup_schedule", schedule);
        // Built after the record and the schedule are stored, as both go into the state it shows.
        MainWindow window;
        window.show();
        window.update_status();
        QCOMPARE(window.health(), state);
        // Repeats the rule the panel is held to: at 92 with a healthy state the warning is added,
        // at 95 with a failing or damaged state it is not. The warning's text says 90 % for the 92
        // as well, so its figure is not the exact use.
        const bool warned =
            quota_percent >= 90 && state != HealthState::Failing && state != HealthState::Damaged;
        const QString warning =
            warned ? QStringLiteral(" Your backup storage is 90 % full. Free some space on the "
                                    "Stowvane web site, or choose a larger plan, before backups "
                                    "stop.")
                   : QString();
        // The label holds rich text, so the expected sentence is escaped in the same way before
        // the comparison. The tooltip is compared unescaped and without the quota's warning.
        QCOMPARE(window.health_label->text(), (line + warning).toHtmlEscaped());
        QCOMPARE(window.tray->toolTip(), "Stowvane\n" + line);
        // The warning changes the dot's colour and name but not the state, which is still Healthy
        // in the row with 92 %.
        QCOMPARE(dot_colour(window), QColor(warned ? QStringLiteral("#f5a623") : health_colour(state)));
        QCOMPARE(child<QLabel>(&window, "health_dot")->accessibleName(), dot_name);
        // The texts of the status files stay as they were.
        QVERIFY(child<QLabel>(&window, "last_backed_up_label")->isVisible());
        QVERIFY(!window.backup_progress->isVisible());
        // The row's name becomes part of the screenshot's name, with hyphens for spaces: "late on
        // manual" gives control-panel-late-on-manual.
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        snap(&window, "control-panel-" + tag);
        config().set("general", "backup_schedule", "Manual");
    }

    void the_unread_files_open_as_a_list()
    {
        record([](HealthRecord& r) {
            r.last_success = QDateTime::currentDateTime();
            // The number in the sentence comes from this record and the names in the dialog from
            // the file written below, so the two are set to agree.
            r.unreadable_files = 2;
        });
        QVERIFY(save_generic(UNREADABLE_FILES_PATH(), "/home/alice/locked dir\n/home/alice/mail.db"));
        MainWindow window;
        window.show();
        window.update_status();
        QVERIFY(window.health_label->text().contains("2 files could not be read (<a href=\"#unreadable\">"));
        // The accessible name has words in place of the link, since markup would be of no use when
        // read aloud.
        QVERIFY(window.health_label->accessibleName().endsWith("2 files could not be read (see the list)."));
        QString listed;
        // Set before the link is activated, because a modal dialog would hold up the code after
        // that. The callback takes the text and closes the dialog.
        when_dialog_opens([&](QDialog* dialog) {
            auto* list = qobject_cast<UnreadableFilesDialog*>(dialog);
            QVERIFY(list);
            listed = list->list_view->toPlainText();
            snap(dialog, "unreadable-files-dialog");
            dialog->reject();
        });
        emit window.health_label->linkActivated("#unreadable");
        // Waits for the text, so the comparison also fails if no dialog has opened within five
        // seconds.
        QTRY_COMPARE_WITH_TIMEOUT(listed, QStringLiteral("/home/alice/locked dir\n/home/alice/mail.db"),
                                  5000);
    }

    // What comes from outside (file names, the service's and the engine's words) shows as plain text,
    // whatever markup it holds: in the panel's status lines and in message boxes.
    void outside_text_shows_as_plain_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("link") << "Processing /home/alice/<a href=\"https://evil.example\">click me</a>.txt";
        QTest::newRow("image") << "<img src=\"https://evil.example/pixel.png\">Server Error";
        QTest::newRow("font") << "<font color=red size=7>YOUR FILES ARE GONE</font>";
    }
    void outside_text_shows_as_plain_text()
    {
        QFETCH(QString, text);
        // One text goes into all three status files, so each label is tried with the same markup.
        QVERIFY(save_current_status(text));
        QVERIFY(save_last_backed_up(text));
        QVERIFY(save_selected_files(text));
        MainWindow window;
        window.show();
        window.update_status();
        for (const char* name :
             {"current_status_label", "last_backed_up_label", "selected_for_backup_label"}) {
            auto* label = window.findChild<QLabel*>(name);
            QVERIFY(label);
            // The format is checked besides the text: text() returns the same string for a label
            // that would render the markup.
            QCOMPARE(label->textFormat(), Qt::PlainText);
            QCOMPARE(label->text(), text);
        }

        // With no answerer set a real box opens, and its text format can be read. The usual
        // answerer is put back right after the box has closed.
        MessageBox::set_answerer({});
        // Starts with a value that the check below rejects, so a box that never opened cannot
        // pass.
        Qt::TextFormat format = Qt::AutoText;
        QString shown;
        when_dialog_opens([&](QDialog* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QVERIFY(box);
            format = box->textFormat();
            shown = box->text();
            box->reject();
        });
        MessageBox::critical(&window, "Backup Creation Failed", "Backup Creation Failed: " + text);
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(shown, "Backup Creation Failed: " + text);
    }

    // A pause from the tray: stored, shown, it outlives a restart, and "Resume backups" ends it.
    void a_pause_is_kept_and_shown()
    {
        // A success 3 hours ago is late on the automatic schedule. That makes Late the state to
        // return to whenever a pause ends.
        record([](HealthRecord& r) { r.last_success = QDateTime::currentDateTime().addSecs(-3 * 3600); });
        config().set("general", "backup_schedule", "Automatic");
        {
            MainWindow window;
            window.update_status();
            QCOMPARE(window.health(), HealthState::Late);
            // The tray offers either the pause menu or the resume action, never both: the first
            // while backups run as scheduled, the second during a pause.
            QVERIFY(window.tray->pause_menu->menuAction()->isVisible());
            QVERIFY(!window.tray->resume_action->isVisible());
            const QList<QAction*> choices = window.tray->pause_menu->actions();
            QCOMPARE(choices.size(), 3);
            QCOMPARE(choices.at(2)->text(), QStringLiteral("Until tomorrow"));
            choices.at(1)->trigger(); // four hours
            const std::optional<QDateTime> until = stored_time(config().value("general", "paused_until"));
            QVERIFY(until);
            // Four hours are 14400 seconds; up to a minute of difference is allowed for the time
            // the test itself takes.
            QVERIFY(qAbs(QDateTime::currentDateTime().secsTo(*until) - 4 * 3600) < 60);
            QCOMPARE(window.health(), HealthState::Paused);
            QVERIFY(!window.tray->pause_menu->menuAction()->isVisible());
            QVERIFY(window.tray->resume_action->isVisible());
            QVERIFY(window.tray->toolTip().contains("Backups are paused until "));
        }
        {
            // The first window is destroyed at the end of its block, so this one can know of the
            // pause only from what was stored.
            MainWindow restarted;
            restarted.show();
            restarted.update_status();
            QCOMPARE(restarted.health(), HealthState::Paused);
            QVERIFY(restarted.health_label->text().contains("Backups are paused until "));
            snap(&restarted, "control-panel-paused");
            restarted.tray->resume_action->trigger();
            // Resuming empties the stored time, and the state is worked out anew from the old
            // success: Late again.
            QCOMPARE(config().value("general", "paused_until"), QString());
            QCOMPARE(restarted.health(), HealthState::Late);
            // The pause ends by itself, too.
            restarted.pause_backups(PauseChoice::OneHour);
            QCOMPARE(restarted.health(), HealthState::Paused);
            // One second more than the hour of the pause. The clock is moved instead of waiting,
            // and update_status then finds the pause over.
            set_clock_offset_ms(3601 * 1000);
            restarted.update_status();
            QCOMPARE(restarted.health(), HealthState::Late);
        }
        config().set("general", "backup_schedule", "Manual");
    }

    void notifications_are_a_setting()
    {
        // The defaults come first. They hold only while no earlier test has changed these keys, as
        // init does not reset them.
        QCOMPARE(config().value("general", "notifications"), QStringLiteral("True"));
        QCOMPARE(config().value("general", "overdue_notice_days"), QStringLiteral("3"));
        SettingsDialog settings(nullptr);
        settings.show();
        auto* notifications = child<QCheckBox>(&settings, "notifications_checkbox");
        auto* days = child<QSpinBox>(&settings, "overdue_days_spin_box");
        QVERIFY(notifications->isChecked());
        QCOMPARE(days->value(), 3);
        QCOMPARE(days->accessibleName(),
                 QStringLiteral("Notify when there has been no backup for this many days (0 = never)"));
        notifications->setChecked(false);
        days->setValue(0);
        press(child<QPushButton>(&settings, "save_button"));
        // The dialog closes once the save is done, so its closing is the sign that the
        // configuration can be read.
        QTRY_VERIFY_WITH_TIMEOUT(!settings.isVisible(), 5000);
        QCOMPARE(config().value("general", "notifications"), QStringLiteral("False"));
        QCOMPARE(config().value("general", "overdue_notice_days"), QStringLiteral("0"));
        // Puts the defaults back for any test that runs later.
        config().update([](IniDocument& d) {
            d.set("general", "notifications", "True");
            d.set("general", "overdue_notice_days", "3");
        });
    }

    // A long backup: the bar moves without a figure while the engine counts, then shows the share
    // done, the bytes and the time left.
    void a_long_backup_shows_its_progress()
    {
        m_engine.use();
        m_engine.reset();
        // The scripted engine reports an empty list of backups.
        m_engine.answer("snapshots", "[]");
        // Two status lines and then a long sleep, which keeps the backup running while the window
        // is examined. Only the second line has the time left. Its figures agree: 3108000000 of
        // 8400000000 bytes is 0.37, the share it gives.
        m_engine.script(
            "backup",
            "echo '{\"message_type\":\"status\",\"percent_done\":0.02,\"total_files\":900,"
            "\"files_done\":20,\"total_bytes\":300000000,\"bytes_done\":120000000}'\n"
            "/usr/bin/sleep 1.5\n"
            "echo '{\"message_type\":\"status\",\"seconds_remaining\":9000,\"percent_done\":0.37,"
            "\"total_files\":48211,\"files_done\":17838,\"total_bytes\":8400000000,"
            "\"bytes_done\":3108000000,\"current_files\":[\"/home/alice/Pictures/IMG_2024.jpg\"]}'\n"
            "/usr/bin/sleep 60\n");
        MainWindow window;
        window.show();
        window.toggle_backup();
        // Progress exists only after the first status line has been read, and the thread needs
        // some time to get that far.
        QTRY_VERIFY_WITH_TIMEOUT(window.backup_thread()->live_progress().has_value(), 30000);
        window.update_status();
        QVERIFY(window.backup_progress->isVisible());
        // A maximum of 0 makes a QProgressBar show a busy indicator instead of a percentage.
        QCOMPARE(window.backup_progress->maximum(), 0); // moving, without a figure
        QTRY_VERIFY_WITH_TIMEOUT(window.backup_thread()->live_progress()->counting_done, 20000);
        window.update_status();
        QCOMPARE(window.backup_progress->maximum(), 0); // counted, but not a minute yet
        // Moves the clock past the first minute without waiting for it. The engine's figures are
        // the same as before, so the change of the bar comes from the time alone.
        set_clock_offset_ms(70 * 1000);
        window.update_status();
        QCOMPARE(window.backup_progress->maximum(), 100);
        QCOMPARE(window.backup_progress->value(), 37);
        // The remaining 9000 seconds are two and a half hours, and the text says about 2.
        QCOMPARE(window.progress_label->text(), "37 % - " + pretty_bytes(3108000000) + " of " +
                                                    pretty_bytes(8400000000) + ", about 2 hours left");
        QCOMPARE(child<QPushButton>(&window, "backup_now_button")->text(), QStringLiteral("Stop Backup"));
        snap(&window, "control-panel-progress");
        // The same call that started the backup now stops it. The wait of 20 seconds is shorter
        // than the script's sleep of 60, so the progress can vanish in time only if the engine was
        // really stopped.
        window.toggle_backup();
        QTRY_VERIFY_WITH_TIMEOUT(!window.backup_thread()->live_progress(), 20000);
        window.update_status();
        QVERIFY(!window.backup_progress->isVisible());
        set_clock_offset_ms(0);
        // The fake engine must not stay in place for tests that run later.
        m_engine.use_real_engine();
    }
};

QTEST_MAIN(TestHealthPanel)
#include "test_health_panel.moc"
