// The backup worker on a laptop, with the real engine against devcloud and the power and network
// services' stand-ins (python3-dbusmock) on a private system bus: a scheduled backup stops on a low
// battery and goes on when power returns, waits for a non-metered connection, and "Backup Now" runs
// whatever the conditions.
#include "support/devcloudprocess.h"
#include "support/mocksystembus.h"
#include "support/testenv.h"

#include "backup/backupthread.h"
#include "backup/conditionmonitor.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/status.h"

#include <QRandomGenerator>

class TestLaptopBackup : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<MockSystemBus> m_bus;
    TestHome m_home;
    DevCloud m_cloud;
    QTemporaryDir m_data;
    std::unique_ptr<ConditionMonitor> m_monitor;

    static QString status() { return get_current_status().value_or(QString()); }

    static bool logged(const QString& text)
    {
        const QStringList lines = general_log_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& line) { return line.contains(text); });
    }

    // The data packs devcloud received whole since its last reset, in bytes.
    qint64 received_data_bytes() const
    {
        qint64 total = 0;
        for (const QJsonValue& upload : m_cloud.uploads())
            if (upload[QStringLiteral("type")] == QStringLiteral("data"))
                total += qint64(upload[QStringLiteral("bytes")].toDouble());
        return total;
    }

    // A worker on the schedule ("Backup Now" when `manual`), told of every change of the conditions.
    std::unique_ptr<BackupThread> start_worker(bool manual, int* complete)
    {
        auto worker = std::make_unique<BackupThread>(manual);
        worker->set_sleep_ms(600000);
        connect(m_monitor.get(), &ConditionMonitor::changed, worker.get(), &BackupThread::conditions_changed,
                Qt::DirectConnection);
        connect(worker.get(), &BackupThread::backup_complete, this, [complete] { ++*complete; });
        worker->start();
        return worker;
    }

private slots:
    void initTestCase()
    {
        if (!MockSystemBus::available())
            QSKIP("python3-dbusmock is not installed (scripts/install-deps installs it)");
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        m_bus = std::make_unique<MockSystemBus>();
        QVERIFY(m_bus->start_with_upower(false, 80.0));
        QVERIFY(m_bus->start_service("org.freedesktop.NetworkManager", "networkmanager"));
        QVERIFY(MockSystemBus::add_metered(4));
        m_monitor = std::make_unique<ConditionMonitor>(system_power_source(), system_network_source());
        QTRY_COMPARE_WITH_TIMEOUT(m_monitor->power(), (PowerState{true, false, 80}), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_monitor->network(), (NetworkState{true, false}), 10000);

        QVERIFY(prepare_client(m_cloud));
        QVERIFY(sign_in_with_computer("laptop"));
        QRandomGenerator random(37);
        for (int i = 0; i < 8; ++i) {
            QByteArray bytes(1 << 20, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
            QVERIFY(write_bytes(m_data.filePath(QStringLiteral("video %1.bin").arg(i)), bytes));
        }
        config().update([&](IniDocument& d) {
            d.set("inclusions", "paths", m_data.path());
            d.set("general", "backup_schedule", "Automatic");
        });
    }

    void cleanupTestCase()
    {
        m_monitor.reset();
        m_bus.reset();
    }

    // The battery falls below the threshold while a scheduled backup uploads: the run ends as a
    // stop does, without a failure, and the status says why; power returns and the backup runs
    // again at once, not at the next hour.
    void a_low_battery_stops_the_backup_until_power_returns()
    {
        config().set("general", "max_upload_kibs", "256"); // slow enough to be under way for a while
        m_cloud.reset();
        int complete = 0;
        auto worker = start_worker(false, &complete);
        // Under way: the engine has said how far it got.
        QTRY_VERIFY_WITH_TIMEOUT(worker->live_progress() && worker->live_progress()->bytes_done > 0, 60000);
        QVERIFY(MockSystemBus::set_power(true, 18.0));
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Waiting for a power source (battery at 18 %)"),
                                  30000);
        QVERIFY(logged("The backup ends here: the battery is below the threshold."));
        QCOMPARE(worker->failures_in_a_row(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            logged("Backup process finished (backup_terminated=True, backup_finished=False)."), 10000);
        const int stopped = complete;

        config().set("general", "max_upload_kibs", "0");
        QVERIFY(MockSystemBus::set_power(false, 18.0));
        QTRY_VERIFY_WITH_TIMEOUT(complete > stopped, 120000);
        // The worker says the cycle completed just before it logs how.
        QTRY_VERIFY_WITH_TIMEOUT(
            logged("Backup process finished (backup_terminated=False, backup_finished=True)."), 10000);
        QCOMPARE(worker->failures_in_a_row(), 0);
        worker->request_end();
        QVERIFY(worker->wait(60000));
        // Nothing went twice: the storage received the eight files' bytes and little more.
        QVERIFY(received_data_bytes() >= 8 << 20);
        QVERIFY(received_data_bytes() < 9 << 20);
    }

    // Over a metered connection the scheduled backup waits and says so; "Backup Now" runs all the
    // same; an unmetered connection lets the waiting one go.
    void a_metered_connection_holds_scheduled_backups_only()
    {
        QVERIFY(MockSystemBus::set_metered(1));
        QTRY_COMPARE_WITH_TIMEOUT(m_monitor->network(), (NetworkState{true, true}), 10000);
        int scheduled_complete = 0;
        auto scheduled = start_worker(false, &scheduled_complete);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Waiting for a non-metered connection"), 30000);
        QVERIFY(!scheduled->backup_running());

        int manual_complete = 0;
        {
            // "Backup Now" replaces the waiting worker, as the control panel does.
            scheduled->request_end();
            QVERIFY(scheduled->wait(30000));
            auto manual = start_worker(true, &manual_complete);
            QTRY_VERIFY_WITH_TIMEOUT(manual_complete > 0, 120000);
            QCOMPARE(manual->failures_in_a_row(), 0);
            QVERIFY(logged("Backup Now runs over a metered connection."));
            manual->request_end();
            QVERIFY(manual->wait(60000));
        }

        scheduled = start_worker(false, &scheduled_complete);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Waiting for a non-metered connection"), 30000);
        QVERIFY(MockSystemBus::set_metered(2));
        QTRY_VERIFY_WITH_TIMEOUT(scheduled_complete > 0, 120000);
        scheduled->request_end();
        QVERIFY(scheduled->wait(60000));
    }

    // The hour's upload limit changes while a long upload runs: the engine is ended and started
    // again with the new limit, and the data packs the first run stored whole are reused, not sent
    // again (devcloud counts what it received).
    void an_upload_limit_boundary_restarts_the_engine_and_sends_nothing_twice()
    {
        QTemporaryDir data;
        QRandomGenerator random(3737);
        constexpr qint64 file_bytes = qint64(4) << 20;
        constexpr int files = 10;
        for (int i = 0; i < files; ++i) {
            QByteArray bytes(file_bytes, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
            QVERIFY(write_bytes(data.filePath(QStringLiteral("film %1.bin").arg(i)), bytes));
        }
        constexpr qint64 work_hours_kibs = 4096;
        ConditionSettings conditions;
        conditions.work_start = QTime(9, 0);
        conditions.work_end = QTime(18, 0);
        conditions.work_upload_kibs = work_hours_kibs;
        config().update([&](IniDocument& d) {
            d.set("inclusions", "paths", data.path());
            d.set("general", "max_upload_kibs", "0");
            write_condition_settings(d, conditions);
        });
        // Noon: the working hours' limit holds until six.
        const QDate today = QDate::currentDate();
        const auto move_clock_to = [&](const QTime& time) {
            set_clock_offset_ms(QDateTime::currentDateTime().msecsTo(QDateTime(today, time)));
        };
        move_clock_to(QTime(12, 0));
        m_cloud.reset();
        const qint64 log_start = general_log_lines().size();
        const auto logged_since = [&](const QString& text) {
            const QStringList lines = general_log_lines().mid(log_start);
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const QString& line) { return line.contains(text); });
        };

        QElapsedTimer limited;
        limited.start();
        int complete = 0;
        auto worker = start_worker(false, &complete);
        // A first pack stored whole, and the rest still on its way: six o'clock comes.
        const auto file_pack_stored = [&] {
            const QJsonArray uploads = m_cloud.uploads();
            return std::any_of(uploads.begin(), uploads.end(), [](const QJsonValue& upload) {
                return upload[QStringLiteral("type")] == QStringLiteral("data") &&
                       upload[QStringLiteral("bytes")].toDouble() >= file_bytes;
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(file_pack_stored(), 60000);
        const qint64 stored_before = received_data_bytes();
        const double limited_seconds = limited.elapsed() / 1000.0;
        move_clock_to(QTime(18, 0, 1));

        QTRY_VERIFY_WITH_TIMEOUT(logged_since("The backup ends here: the upload limit of the hour changes."),
                                 30000);
        QTRY_VERIFY_WITH_TIMEOUT(complete > 0, 120000);
        QTRY_VERIFY_WITH_TIMEOUT(
            logged_since("Backup process finished (backup_terminated=False, backup_finished=True)."), 10000);
        QCOMPARE(worker->failures_in_a_row(), 0);
        worker->request_end();
        QVERIFY(worker->wait(60000));
        set_clock_offset_ms(0);

        // Every byte of the files went to the storage once: what it received is the files and the
        // packs' own small overhead, not the first run's packs again.
        const qint64 received = received_data_bytes();
        const qint64 source = file_bytes * files;
        qInfo("storage received %lld data bytes for %lld bytes of files; %lld of them before the limit "
              "changed, in %.1f s",
              received, source, stored_before, limited_seconds);

        // The first run kept to the working hours' limit, the one after the change had none.
        QStringList commands;
        const QStringList lines = general_log_lines().mid(log_start);
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            if (lines.at(i).contains(QLatin1String("Backup command:")))
                commands.append(lines.at(i + 1));
        QVERIFY2(commands.size() >= 2, qPrintable(commands.join('\n')));
        QVERIFY(commands.first().contains(QStringLiteral("--limit-upload %1").arg(work_hours_kibs)));
        // (0 is no limit to the engine)
        static const QRegularExpression any_limit(QStringLiteral("--limit-upload [1-9]"));
        QVERIFY2(!commands.last().contains(any_limit), qPrintable(commands.last()));
        QVERIFY(logged_since("The data the stopped backup stored is kept for the next one."));
        QVERIFY(stored_before <= work_hours_kibs * 1024 * limited_seconds);
        QVERIFY(received >= source); // and each byte of the files once
        QVERIFY2(
            received < source + (qint64(1) << 20),
            qPrintable(QStringLiteral("%1 bytes received for %2 bytes of files").arg(received).arg(source)));
        config().update([](IniDocument& d) { write_condition_settings(d, ConditionSettings()); });
    }
};

QTEST_GUILESS_MAIN(TestLaptopBackup)
#include "test_laptop_backup.moc"
