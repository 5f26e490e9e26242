// The power and network sources against the real D-Bus services' stand-ins (python3-dbusmock's
// upower and networkmanager templates) on a private system bus that the test starts and ends.
#include "platform/networksource.h"
#include "platform/powersource.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

namespace {
// Debian's Python, which has the dbusmock module (a Python of its own on PATH may not).
const QString PYTHON = QStringLiteral("/usr/bin/python3");

QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection::systemBus().call(message, QDBus::Block, 5000);
}

QDBusMessage set_property(const QString& service, const QString& path, const QString& interface,
                          const QString& name, const QVariant& value)
{
    return call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
                {interface, name, QVariant::fromValue(QDBusVariant(value))});
}
} // namespace

class TestLaptopSources : public QObject
{
    Q_OBJECT
private:
    QProcess m_bus;
    QList<QProcess*> m_services;

    // A template of python3-dbusmock on the private system bus, once its name is there.
    bool start_mock(const QString& name, const QString& template_name, const QString& parameters = {})
    {
        auto* process = new QProcess(this);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{"-m", "dbusmock", "--system", "--template", template_name};
        if (!parameters.isEmpty())
            arguments << "-p" << parameters;
        process->start(PYTHON, arguments);
        m_services << process;
        return QTest::qWaitFor(
            [&] { return QDBusConnection::systemBus().interface()->isServiceRegistered(name).value(); },
            20000);
    }

private slots:
    void initTestCase()
    {
        if (!QFileInfo::exists(PYTHON) || QProcess::execute(PYTHON, {"-c", "import dbusmock"}) != 0)
            QSKIP("python3-dbusmock is not installed (scripts/install-deps installs it)");
        // The private bus is the system bus of this process from here on.
        m_bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        QVERIFY(m_bus.waitForReadyRead(10000));
        const QByteArray address = m_bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
        QVERIFY(QDBusConnection::systemBus().isConnected());
    }

    void cleanupTestCase()
    {
        for (QProcess* process : m_services) {
            process->kill();
            process->waitForFinished(5000);
        }
        m_bus.kill();
        m_bus.waitForFinished(5000);
    }

    // OnBattery and the display device's level are read at once and again on every change; a
    // service that goes away leaves the state unknown.
    void the_power_source_follows_upower()
    {
        QVERIFY(start_mock("org.freedesktop.UPower", "upower", R"({"OnBattery": false})"));
        const QString upower = "org.freedesktop.UPower";
        const QString device = "/org/freedesktop/UPower/devices/DisplayDevice";
        // A discharging battery at 18 %, present.
        QCOMPARE(call(upower, "/org/freedesktop/UPower", "org.freedesktop.DBus.Mock", "SetupDisplayDevice",
                      {2u, 2u, 18.0, 10.0, 60.0, 5.0, qint64(3600), qint64(0), true, QString("battery"), 1u})
                     .type(),
                 QDBusMessage::ReplyMessage);
        const std::unique_ptr<PowerSource> source = system_power_source();
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (PowerState{true, false, 18}), 10000);

        QSignalSpy changed(source.get(), &PowerSource::changed);
        QCOMPARE(set_property(upower, "/org/freedesktop/UPower", upower, "OnBattery", true).type(),
                 QDBusMessage::ReplyMessage);
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (PowerState{true, true, 18}), 10000);
        QVERIFY(changed.count() >= 1);
        QCOMPARE(set_property(upower, device, upower + ".Device", "Percentage", 54.6).type(),
                 QDBusMessage::ReplyMessage);
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (PowerState{true, true, 55}), 10000);
        // No battery in the display device: the level is not known, the mains are.
        QCOMPARE(set_property(upower, device, upower + ".Device", "IsPresent", false).type(),
                 QDBusMessage::ReplyMessage);
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (PowerState{true, true, std::nullopt}), 10000);

        m_services.first()->kill();
        m_services.first()->waitForFinished(5000);
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), PowerState{}, 10000);
    }

    // NetworkManager's metered flag, through Qt's network information.
    void the_network_source_follows_networkmanager()
    {
        QVERIFY(start_mock("org.freedesktop.NetworkManager", "networkmanager"));
        const QString nm = "org.freedesktop.NetworkManager";
        const QString path = "/org/freedesktop/NetworkManager";
        // The template lacks the metered flag; NetworkManager has it: 4 is "guessed no".
        QCOMPARE(call(nm, path, "org.freedesktop.DBus.Mock", "AddProperty",
                      {nm, QString("Metered"), QVariant::fromValue(QDBusVariant(4u))})
                     .type(),
                 QDBusMessage::ReplyMessage);
        const std::unique_ptr<NetworkSource> source = system_network_source();
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (NetworkState{true, false}), 10000);
        QCOMPARE(set_property(nm, path, nm, "Metered", 1u).type(), QDBusMessage::ReplyMessage); // yes
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (NetworkState{true, true}), 10000);
        QCOMPARE(set_property(nm, path, nm, "Metered", 2u).type(), QDBusMessage::ReplyMessage); // no
        QTRY_COMPARE_WITH_TIMEOUT(source->state(), (NetworkState{true, false}), 10000);
    }
};

QTEST_GUILESS_MAIN(TestLaptopSources)
#include "test_laptop_sources.moc"
