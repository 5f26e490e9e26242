#pragma once

#include <QMutex>
#include <QObject>

#include <memory>

// Whether the connection in use is metered (a phone's hotspot, a connection the system marks so);
// `known` is false where nothing answers, and the connection then counts as not metered.
struct NetworkState
{
    bool known = false;
    bool metered = false;
    bool operator==(const NetworkState&) const = default;
};

// The system's network facts, kept up to date on the thread that made it and readable from any
// thread.
class NetworkSource : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    NetworkState state() const;

signals:
    void changed();

protected:
    void set_state(const NetworkState& state);

private:
    mutable QMutex m_mutex;
    NetworkState m_state;
};

// Qt's network information (NetworkManager on Linux, the network list on Windows); where no backend
// answers, a source that knows nothing, and the log says so once.
std::unique_ptr<NetworkSource> system_network_source();
