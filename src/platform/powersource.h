#pragma once

#include <QMutex>
#include <QObject>

#include <memory>
#include <optional>

// Whether this computer runs on battery, and how full the battery is, as the system says; `known`
// is false where nothing answers (a desktop without the power service, an unsupported system).
struct PowerState
{
    bool known = false;
    bool on_battery = false;
    std::optional<int> percent;
    bool operator==(const PowerState&) const = default;
};

// The system's power facts, kept up to date on the thread that made it (it needs that thread's event
// loop) and readable from any thread.
class PowerSource : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    PowerState state() const;

signals:
    // The state changed; state() has the new one.
    void changed();

protected:
    // Keeps `state`, and says so when it differs from the one kept.
    void set_state(const PowerState& state);

private:
    mutable QMutex m_mutex;
    PowerState m_state;
};

// UPower over the system bus on Linux, GetSystemPowerStatus on Windows, IOKit on macOS; elsewhere a
// source that knows nothing.
std::unique_ptr<PowerSource> system_power_source();
