/*
 * Keeps the machine's power state, on battery or not and how full, and signals when it changes.
 * The platform chosen at compile time decides the source: UPower over D-Bus, a timer on Windows,
 * IOKit's notifications on macOS, or one that keeps the default state. The three real sources
 * subscribe first and then call refresh, which builds a new PowerState and passes it to set_state.
 * A mutex guards the stored state, so it can be read from other threads.
 */
#include "powersource.h"

#include "platform/powerfacts.h"

#include <QTimer>

#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#elif defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_MACOS)
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/ps/IOPSKeys.h>
#include <IOKit/ps/IOPowerSources.h>
#endif

#include <cmath>

PowerState PowerSource::state() const
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

void PowerSource::set_state(const PowerState& state)
{
    {
        QMutexLocker lock(&m_mutex);
        // An equal state ends here, so the minute timer on Windows emits nothing while the reading
        // stays the same.
        if (m_state == state)
            return;
        m_state = state;
    }
    // Emitted after the mutex is released, so that a directly connected slot can call state()
    // without a deadlock.
    emit changed();
}

namespace {
#if defined(Q_OS_LINUX)
const QString UPOWER = QStringLiteral("org.freedesktop.UPower");
const QString UPOWER_PATH = QStringLiteral("/org/freedesktop/UPower");
const QString DISPLAY_DEVICE = QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice");
const QString PROPERTIES = QStringLiteral("org.freedesktop.DBus.Properties");

// UPower's OnBattery and its display device's Percentage, read again whenever either changes or the
// service comes or goes.
class UPowerSource : public PowerSource
{
    Q_OBJECT
public:
    UPowerSource()
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        // Without a system bus there is nothing to subscribe to, and the default state stays.
        if (!bus.isConnected())
            return;
        // The signal's arguments are not used, because refresh reads the values again. SLOT finds
        // refresh by name at run time, so it must remain a slot of a Q_OBJECT class, which is also
        // why the .moc file is included at the end.
        for (const QString& path : {UPOWER_PATH, DISPLAY_DEVICE})
            bus.connect(UPOWER, path, PROPERTIES, QStringLiteral("PropertiesChanged"), this, SLOT(refresh()));
        auto* watcher = new QDBusServiceWatcher(UPOWER, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &UPowerSource::refresh);
        // Read after subscribing, so that a change between the two steps is not missed.
        refresh();
    }

public slots:
    void refresh()
    {
        // Each reading starts from the defaults, so when UPower goes away the old values are
        // dropped rather than kept.
        PowerState state;
        const std::optional<QVariant> on_battery = property(UPOWER_PATH, UPOWER, QStringLiteral("OnBattery"));
        if (on_battery) {
            state.known = true;
            state.on_battery = on_battery->toBool();
            const QString device = UPOWER + QStringLiteral(".Device");
            const std::optional<QVariant> present =
                property(DISPLAY_DEVICE, device, QStringLiteral("IsPresent"));
            const std::optional<QVariant> percent =
                property(DISPLAY_DEVICE, device, QStringLiteral("Percentage"));
            // The percentage counts only when the display device says a battery is present; 54.6
            // is stored as 55.
            if (present && present->toBool() && percent)
                state.percent = int(std::lround(std::clamp(percent->toDouble(), 0.0, 100.0)));
        }
        set_state(state);
    }

private:
    static std::optional<QVariant> property(const QString& path, const QString& interface,
                                            const QString& name)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(UPOWER, path, PROPERTIES, QStringLiteral("Get"));
        call << interface << name;
        // Blocks the calling thread until the reply comes or 2000 ms pass. One refresh makes up to
        // three of these calls in turn, but just one when OnBattery gets no answer.
        const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 2000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
    }
};
#elif defined(Q_OS_WIN)
// GetSystemPowerStatus, asked every minute: a program without a window gets no power broadcasts.
class WindowsPowerSource : public PowerSource
{
public:
    WindowsPowerSource()
    {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, &WindowsPowerSource::refresh);
        timer->start(60 * 1000);
        // The timer first fires after a minute, so the first reading is taken at once.
        refresh();
    }

    void refresh()
    {
        // When the call fails, the default state replaces the last reading.
        SYSTEM_POWER_STATUS status{};
        const PowerState state =
            GetSystemPowerStatus(&status)
                ? power_state_from_windows(status.ACLineStatus, status.BatteryFlag, status.BatteryLifePercent)
                : PowerState{};
        set_state(state);
    }
};
#elif defined(Q_OS_MACOS)
// IOKit's power sources, read again whenever it says they changed: its notification is a source on
// the run loop of the thread that made this one, which Qt's event loop runs.
class MacPowerSource : public PowerSource
{
public:
    MacPowerSource()
    {
        // IOKit keeps `this` as a bare pointer for the callback, so the source must be removed
        // before the object is gone. If none could be created, the first reading below is the only
        // one.
        m_notifications = IOPSNotificationCreateRunLoopSource(&MacPowerSource::notified, this);
        if (m_notifications)
            CFRunLoopAddSource(CFRunLoopGetCurrent(), m_notifications, kCFRunLoopDefaultMode);
        refresh();
    }
    ~MacPowerSource() override
    {
        if (!m_notifications)
            return;
        // This must be the run loop the constructor used, so the object has to be destroyed on the
        // thread that made it.
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), m_notifications, kCFRunLoopDefaultMode);
        CFRelease(m_notifications);
    }

private:
    static void notified(void* context) { static_cast<MacPowerSource*>(context)->refresh(); }

    static std::optional<double> number_in(CFDictionaryRef description, CFStringRef key)
    {
        // The dictionary keeps ownership of the value and gives null for a missing key. The cast
        // checks nothing, so the type is tested before the number is read.
        const auto value = static_cast<CFNumberRef>(CFDictionaryGetValue(description, key));
        double number = 0;
        if (!value || CFGetTypeID(value) != CFNumberGetTypeID() ||
            !CFNumberGetValue(value, kCFNumberDoubleType, &number))
            return std::nullopt;
        return number;
    }

    static QString text_in(CFDictionaryRef description, CFStringRef key)
    {
        const auto value = static_cast<CFStringRef>(CFDictionaryGetValue(description, key));
        return value && CFGetTypeID(value) == CFStringGetTypeID() ? QString::fromCFString(value) : QString();
    }

    void refresh()
    {
        QString providing;
        QList<MacPowerSourceFacts> sources;
        // The two Copy calls return references that are released here. The type and the
        // descriptions are only borrowed, so they are turned into Qt values before `info` is
        // released.
        if (CFTypeRef info = IOPSCopyPowerSourcesInfo()) {
            if (CFStringRef type = IOPSGetProvidingPowerSourceType(info))
                providing = QString::fromCFString(type);
            if (CFArrayRef list = IOPSCopyPowerSourcesList(info)) {
                for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
                    CFDictionaryRef description =
                        IOPSGetPowerSourceDescription(info, CFArrayGetValueAtIndex(list, i));
                    if (!description)
                        continue;
                    sources.append({text_in(description, CFSTR(kIOPSTypeKey)),
                                    number_in(description, CFSTR(kIOPSCurrentCapacityKey)),
                                    number_in(description, CFSTR(kIOPSMaxCapacityKey))});
                }
                CFRelease(list);
            }
            CFRelease(info);
        }
        // If IOKit gave no information, `providing` is still empty and the result is the default
        // state.
        set_state(power_state_from_mac(providing, sources));
    }

    CFRunLoopSourceRef m_notifications = nullptr;
};
#endif

// Nothing here calls set_state, so the state keeps its defaults and changed is not emitted.
class UnknownPowerSource : public PowerSource
{
};
} // namespace

std::unique_ptr<PowerSource> system_power_source()
{
#if defined(Q_OS_LINUX)
    return std::make_unique<UPowerSource>();
#elif defined(Q_OS_WIN)
    return std::make_unique<WindowsPowerSource>();
#elif defined(Q_OS_MACOS)
    return std::make_unique<MacPowerSource>();
#else
    return std::make_unique<UnknownPowerSource>();
#endif
}

#if defined(Q_OS_LINUX)
#include "powersource.moc"
#endif
