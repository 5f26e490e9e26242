/*
 * Turns raw Windows and macOS power readings into a PowerState, leaving it at its defaults when
 * the power source is not known and leaving out a charge that cannot be used.
 */
#include "powerfacts.h"

#include <algorithm>
#include <cmath>

PowerState power_state_from_windows(int ac_line_status, int battery_flag, int life_percent)
{
    PowerState state;
    if (ac_line_status != 0 && ac_line_status != 1)
        return state;
    state.known = true;
    state.on_battery = ac_line_status == 0;
    // Flag 1 with 80 percent stores 80; flag 128 stores nothing, and neither does a percentage of
    // 255.
    if (battery_flag != 255 && (battery_flag & 128) == 0 && life_percent >= 0 && life_percent <= 100)
        state.percent = life_percent;
    return state;
}

PowerState power_state_from_mac(const QString& providing, const QList<MacPowerSourceFacts>& sources)
{
    PowerState state;
    if (providing.isEmpty())
        return state;
    state.known = true;
    state.on_battery = providing == QLatin1String("Battery Power");
    for (const MacPowerSourceFacts& source : sources) {
        if (source.type != QLatin1String("InternalBattery") || !source.current_capacity ||
            !source.max_capacity || *source.max_capacity <= 0)
            continue;
        // Only the ratio counts: 4100 of 5000 gives 82, while 5100 of 5000 gives 102 and is
        // clamped to 100. The first internal battery with usable capacities decides.
        const double percent = 100.0 * *source.current_capacity / *source.max_capacity;
        state.percent = std::clamp(int(std::lround(percent)), 0, 100);
        break;
    }
    return state;
}
