// The control panel of a laptop on its battery, with the power service's stand-in (python3-dbusmock)
// on a private system bus: the scheduled backups wait, in grey, and the health line and the tooltip
// say for what; a "Backup Now" runs all the same and says it runs on battery power.
#include "support/devcloudprocess.h"
#include "support/fakeengine.h"
#include "support/guitest.h"
#include "support/mocksystembus.h"
#include "support/testenv.h"

#include "backup/backupthread.h"
#include "backup/health.h"
#include "desktop/mainwindow.h"
#include "desktop/systemtrayicon.h"
#include "foundation/config.h"
#include "widgets/messagebox.h"

#include <QLabel>
#include <QMessageBox>
#include <QtTest>

class TestLaptopPanel : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<MockSystemBus> m_bus;
    TestHome m_home;
    DevCloud m_cloud;
    FakeEngine m_engine;

private slots:
    void initTestCase()
    {
        if (!MockSystemBus::available())
            QSKIP("python3-dbusmock is not installed (scripts/install-deps installs it)");
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        // Before the window asks the system bus.
        m_bus = std::make_unique<MockSystemBus>();
        QVERIFY(m_bus->start_with_upower(true, 18.0));
        QVERIFY(prepare_client(m_cloud));
        QVERIFY(sign_in_with_computer("laptop-panel"));
        config().update([&](IniDocument& d) {
            d.set("inclusions", "paths", m_home.path());
            d.set("general", "backup_schedule", "Automatic");
            HealthRecord record;
            record.last_success = QDateTime::currentDateTime().addSecs(-1800);
            write_health_record(d, record);
        });
        MainWindow::system_tray_available = [] { return true; };
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
    }

    void cleanupTestCase() { m_bus.reset(); }

    void a_laptop_on_battery_waits_and_says_why()
    {
        m_engine.use();
        m_engine.answer("snapshots", "[]");
        m_engine.script("backup",
                        "echo '{\"message_type\":\"status\",\"percent_done\":0.02,\"total_files\":900,"
                        "\"files_done\":20,\"total_bytes\":300000000,\"bytes_done\":120000000}'\n"
                        "/usr/bin/sleep 60\n");
        MainWindow window;
        window.show();
        const QString line = QStringLiteral("Last successful backup: 30 minutes ago. "
                                            "Waiting for a power source (battery at 18 %).");
        // The power service answers shortly after the window has asked it.
        QTRY_COMPARE_WITH_TIMEOUT((window.update_status(), window.tray->toolTip()), "Stowvane\n" + line,
                                  10000);
        QCOMPARE(window.health(), HealthState::Waiting);
        QCOMPARE(window.health_label->text(), line.toHtmlEscaped());
        const QImage dot = child<QLabel>(&window, "health_dot")->pixmap().toImage();
        QCOMPARE(dot.pixelColor(dot.width() / 2, dot.height() / 2),
                 QColor(health_colour(HealthState::Waiting)));
        QVERIFY(!window.backup_thread()->backup_running());
        // The layout takes the longer status text on the next round of events, as on the panel's tick.
        QCoreApplication::processEvents();
        window.update_status();
        const auto* status = child<QLabel>(&window, "current_status_label");
        QVERIFY(status->height() >= status->heightForWidth(status->width()));
        snap(&window, "control-panel-waiting-for-power");

        window.backup_now();
        QTRY_VERIFY_WITH_TIMEOUT(window.backup_thread()->live_progress().has_value(), 30000);
        window.update_status();
        QCOMPARE(window.health(), HealthState::Healthy);
        QVERIFY2(window.health_label->text().endsWith("Backup Now runs on battery power."),
                 qPrintable(window.health_label->text()));
        window.toggle_backup();
        QTRY_VERIFY_WITH_TIMEOUT(!window.backup_thread()->live_progress(), 20000);
        window.update_status();
        QVERIFY(!window.health_label->text().contains("Backup Now"));
        m_engine.use_real_engine();
    }
};

QTEST_MAIN(TestLaptopPanel)
#include "test_laptop_panel.moc"
