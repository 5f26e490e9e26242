#pragma once

// A private system bus for this process, with python3-dbusmock's templates of system services on it
// (UPower, NetworkManager): the test starts them and they end with it.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <memory>
#include <vector>

class MockSystemBus
{
public:
    // Debian's Python, which has the dbusmock module (a Python of its own on PATH may not).
    static inline const QString PYTHON = QStringLiteral("/usr/bin/python3");

    static bool available()
    {
        return QFileInfo::exists(PYTHON) && QProcess::execute(PYTHON, {"-c", "import dbusmock"}) == 0;
    }

    ~MockSystemBus()
    {
        for (const auto& process : m_services) {
            process->kill();
            process->waitForFinished(5000);
        }
        m_bus.kill();
        m_bus.waitForFinished(5000);
    }

    // Starts the bus and makes it this process's system bus; call before anything uses that bus.
    bool start()
    {
        m_bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!m_bus.waitForReadyRead(10000))
            return false;
        const QByteArray address = m_bus.readLine().trimmed();
        if (address.isEmpty())
            return false;
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
        return QDBusConnection::systemBus().isConnected();
    }

    // A template of python3-dbusmock on the bus, once its name is there.
    bool start_service(const QString& name, const QString& template_name, const QString& parameters = {})
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{"-m", "dbusmock", "--system", "--template", template_name};
        if (!parameters.isEmpty())
            arguments << "-p" << parameters;
        process->start(PYTHON, arguments);
        m_services.push_back(std::move(process));
        return QTest::qWaitFor(
            [&] { return QDBusConnection::systemBus().interface()->isServiceRegistered(name).value(); },
            20000);
    }

    // Ends the service started at `index`.
    void stop_service(size_t index)
    {
        m_services.at(index)->kill();
        m_services.at(index)->waitForFinished(5000);
    }

    static QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                             const QString& method, const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        return QDBusConnection::systemBus().call(message, QDBus::Block, 5000);
    }

    static bool set_property(const QString& service, const QString& path, const QString& interface,
                             const QString& name, const QVariant& value)
    {
        return call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
                    {interface, name, QVariant::fromValue(QDBusVariant(value))})
                   .type() == QDBusMessage::ReplyMessage;
    }

    // UPower: on battery or not, and the display device's level.
    static bool set_power(bool on_battery, double percent)
    {
        const QString upower = QStringLiteral("org.freedesktop.UPower");
        return set_property(upower, QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice"),
                            upower + QStringLiteral(".Device"), QStringLiteral("Percentage"), percent) &&
               set_property(upower, QStringLiteral("/org/freedesktop/UPower"), upower,
                            QStringLiteral("OnBattery"), on_battery);
    }
    // A present, discharging battery at `percent` as UPower's display device.
    static bool set_up_battery(double percent)
    {
        return call(QStringLiteral("org.freedesktop.UPower"), QStringLiteral("/org/freedesktop/UPower"),
                    QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("SetupDisplayDevice"),
                    {2u, 2u, percent, 10.0, 60.0, 5.0, qint64(3600), qint64(0), true,
                     QStringLiteral("battery"), 1u})
                   .type() == QDBusMessage::ReplyMessage;
    }
    // The bus with UPower on it, on battery or on mains, its battery at `percent`; check with
    // QVERIFY (a false return has said why).
    bool start_with_upower(bool on_battery, double percent)
    {
        const QString parameters = QStringLiteral(R"({"OnBattery": %1})").arg(on_battery ? "true" : "false");
        return start() &&
               start_service(QStringLiteral("org.freedesktop.UPower"), QStringLiteral("upower"),
                             parameters) &&
               set_up_battery(percent);
    }
    // NetworkManager's metered flag (the template lacks it): 1 yes, 2 no, 4 guessed no.
    static bool add_metered(uint value)
    {
        const QString nm = QStringLiteral("org.freedesktop.NetworkManager");
        return call(nm, QStringLiteral("/org/freedesktop/NetworkManager"),
                    QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddProperty"),
                    {nm, QStringLiteral("Metered"), QVariant::fromValue(QDBusVariant(value))})
                   .type() == QDBusMessage::ReplyMessage;
    }
    static bool set_metered(uint value)
    {
        const QString nm = QStringLiteral("org.freedesktop.NetworkManager");
        return set_property(nm, QStringLiteral("/org/freedesktop/NetworkManager"), nm,
                            QStringLiteral("Metered"), value);
    }

private:
    QProcess m_bus;
    std::vector<std::unique_ptr<QProcess>> m_services;
};
