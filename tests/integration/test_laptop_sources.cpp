// The power and network sources against the real D-Bus services' stand-ins (python3-dbusmock's
// upower and networkmanager templates) on a private system bus that the test starts and ends.
#include "support/mocksystembus.h"

#include "platform/networksource.h"
#include "platform/powersource.h"

#include <QSignalSpy>

class TestLaptopSources : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<MockSystemBus> m_bus;

private slots:
    void initTestCase()
    {
        if (!MockSystemBus::available())
            QSKIP("python3-dbusmock is not installed (scripts/install-deps installs it)");
        m_bus = std::make_unique<MockSystemBus>();
        QVERIFY(m_bus->start());
    }

    void cleanupTestCase() { m_bus.reset(); }

    // OnBattery and the display device's level are read at once and again on every change; a
    // service that goes away leaves the state unknown.
    void the_power_source_follows_upower()
    {
        QVERIFY(m_bus->start_service("org.freedesktop.UPower", "upower", R"({"OnBattery": false})"));
        QVERIFY(MockSystemBus::set_up_battery(18.0));
        const std::unique_ptr<PowerSource> source = system_power_source();
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (PowerState{true, false, 18}), 10000);

        QSignalSpy changed(source.get(), &PowerSource::changed);
        QVERIFY(MockSystemBus::set_power(true, 18.0));
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (PowerState{true, true, 18}), 10000);
        QVERIFY(changed.count() >= 1);
        QVERIFY(MockSystemBus::set_power(true, 54.6));
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (PowerState{true, true, 55}), 10000);
        // No battery in the display device: the level is not known, the mains are.
        QVERIFY(MockSystemBus::set_property("org.freedesktop.UPower",
                                            "/org/freedesktop/UPower/devices/DisplayDevice",
                                            "org.freedesktop.UPower.Device", "IsPresent", false));
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (PowerState{true, true, std::nullopt}), 10000);

        m_bus->stop_service(0);
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), PowerState{}, 10000);
    }

    // NetworkManager's metered flag, through Qt's network information.
    void the_network_source_follows_networkmanager()
    {
        QVERIFY(m_bus->start_service("org.freedesktop.NetworkManager", "networkmanager"));
        QVERIFY(MockSystemBus::add_metered(4)); // guessed no
        const std::unique_ptr<NetworkSource> source = system_network_source();
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (NetworkState{true, false}), 10000);
        QVERIFY(MockSystemBus::set_metered(1));
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (NetworkState{true, true}), 10000);
        QVERIFY(MockSystemBus::set_metered(2));
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (NetworkState{true, false}), 10000);
    }
};

QTEST_GUILESS_MAIN(TestLaptopSources)
#include "test_laptop_sources.moc"
