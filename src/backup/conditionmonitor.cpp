/*
 * Joins the power and network sources into one current monitor and decides from its facts whether
 * a backup run may start or must end. A source's change is logged and passed on as changed(),
 * while RunConditions reads the latest states itself, once when it is made and again on
 * ends_run(). The two meet in an atomic pointer, since callers may be on other threads than the
 * monitor. With no monitor, default states stand in for the decision.
 */
#include "conditionmonitor.h"

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/logger.h"

#include <QMutex>
#include <QSet>

#include <atomic>

namespace {
std::atomic<ConditionMonitor*> g_current{nullptr};

QString describe(const PowerState& power)
{
    if (!power.known)
        return QStringLiteral("power unknown");
    QString text = power.on_battery ? QStringLiteral("on battery") : QStringLiteral("on mains");
    if (power.percent)
        text += QStringLiteral(" at %1 %").arg(*power.percent);
    return text;
}
} // namespace

ConditionMonitor::ConditionMonitor(std::unique_ptr<PowerSource> power, std::unique_ptr<NetworkSource> network,
                                   QObject* parent)
    : QObject(parent), m_power(std::move(power)), m_network(std::move(network))
{
    const auto report = [this] {
        const NetworkState network = m_network->state();
        get_logger().info(QStringLiteral("Conditions: %1, %2.")
                              .arg(describe(m_power->state()),
                                   !network.known    ? QStringLiteral("network unknown")
                                   : network.metered ? QStringLiteral("metered connection")
                                                     : QStringLiteral("connection not metered")));
        emit changed();
    };
    connect(m_power.get(), &PowerSource::changed, this, report);
    connect(m_network.get(), &NetworkSource::changed, this, report);
    g_current = this;
}

ConditionMonitor::~ConditionMonitor()
{
    // Cleared only if it still points here: when a newer monitor was made before this one goes,
    // the newer one stays current.
    ConditionMonitor* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

ConditionMonitor* ConditionMonitor::current()
{
    return g_current.load();
}

RunConditions::RunConditions(bool manual) : RunConditions(manual, config().document()) {}

RunConditions::RunConditions(bool manual, const IniDocument& document) : m_manual(manual)
{
    QStringList notes;
    m_settings = read_condition_settings(document, &notes);
    // Decided on every tick of the control panel too: each note is logged once.
    static QMutex mutex;
    // Shared by every RunConditions, hence the lock. The whole text is the key, so a setting
    // changed to another bad value is logged again.
    static QSet<QString> said;
    QMutexLocker lock(&mutex);
    for (const QString& note : notes)
        if (!said.contains(note)) {
            said.insert(note);
            get_logger().info(note);
        }
    const ConditionMonitor* monitor = ConditionMonitor::current();
    // A missing or non-numeric limit becomes 0, which means no limit.
    const qint64 base_limit = document.value(QStringLiteral("general"), QStringLiteral("max_upload_kibs"))
                                  .value_or(QString())
                                  .toLongLong();
    m_decision =
        decide_conditions(m_settings, monitor ? monitor->power() : PowerState{},
                          monitor ? monitor->network() : NetworkState{}, clock_now(), base_limit, manual);
}

QString RunConditions::ends_run() const
{
    // Holds for manual runs too: the limit was fixed in m_decision at the start, so the next
    // hour's limit needs a new decision.
    if (m_decision.limit_changes_at.isValid() && clock_now() >= m_decision.limit_changes_at)
        return QStringLiteral("the upload limit of the hour changes");
    const ConditionMonitor* monitor = ConditionMonitor::current();
    // The settings are those of the run's start, the charge is the present one.
    if (!m_manual && monitor && battery_ends_run(m_settings, monitor->power()))
        return QStringLiteral("the battery is below the threshold");
    return {};
}
