#pragma once

#include "platform/powersource.h"

#include <QList>
#include <QString>

#include <optional>

// What each system's own power interface answers, turned into a PowerState. Pure, so that every
// system's reading is tested wherever the tests run.

// GetSystemPowerStatus: ACLineStatus (0 offline, 1 online, 255 unknown), BatteryFlag (128: no
// battery, 255: unknown) and BatteryLifePercent (255: unknown).
PowerState power_state_from_windows(int ac_line_status, int battery_flag, int life_percent);

// One of IOKit's power source descriptions: its type ("InternalBattery", "UPS") and capacities.
struct MacPowerSourceFacts
{
    QString type;
    std::optional<double> current_capacity;
    std::optional<double> max_capacity;
};
// IOKit's providing power source type ("AC Power", "Battery Power", "UPS Power"; empty when it gave
// none) and its power sources.
PowerState power_state_from_mac(const QString& providing, const QList<MacPowerSourceFacts>& sources);
