/*
 * Tells whether the connection is metered, from Qt's network information where a backend supports
 * that, and otherwise as unknown. Updates pass through set_state, which stores a changed value
 * under the mutex and then emits the signal, so other threads can read the state meanwhile.
 */
#include "networksource.h"

#include "foundation/logger.h"

#include <QNetworkInformation>

NetworkState NetworkSource::state() const
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

void NetworkSource::set_state(const NetworkState& state)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_state == state)
            return;
        m_state = state;
    }
    // The mutex is released first: a directly connected slot that calls state() would otherwise
    // wait for it for good.
    emit changed();
}

namespace {
class QtNetworkSource : public NetworkSource
{
public:
    explicit QtNetworkSource(QNetworkInformation* information)
    {
        connect(information, &QNetworkInformation::isMeteredChanged, this, [this](bool metered) {
            set_state({true, metered});
        });
        // The signal reports only later changes, so the first value is read here.
        set_state({true, information->isMetered()});
    }
};

class UnknownNetworkSource : public NetworkSource
{
};
} // namespace

std::unique_ptr<NetworkSource> system_network_source()
{
    // NetworkManager's own backend where there is one: it reads the connection's metered flag.
    if (!QNetworkInformation::instance() &&
        !QNetworkInformation::loadBackendByName(QStringLiteral("networkmanager")))
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Metered);
    // This is null when no backend could be loaded, and one loaded by name may still lack the
    // metered feature, so both are checked.
    QNetworkInformation* information = QNetworkInformation::instance();
    if (information && information->supports(QNetworkInformation::Feature::Metered))
        return std::make_unique<QtNetworkSource>(information);
    static bool said = false;
    if (!std::exchange(said, true))
        get_logger().info("No network information says whether the connection is metered; it counts as not "
                          "metered.");
    return std::make_unique<UnknownNetworkSource>();
}
