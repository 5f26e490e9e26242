#pragma once

#include "foundation/os.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

class QLocalServer;
class QLocalSocket;

// A second start of the program asks the running copy, through a local socket that only this user
// can reach, to bring its control panel to the front. The heartbeat alone decides whether a copy is
// running; this channel only carries the request.

enum class InstanceRequest
{
    ShowControlPanel,
};

// Where the running copy listens: a socket file in the data folder when its path is short enough
// for a Unix socket, otherwise (and on Windows, where it is a named pipe) a name made from the data
// folder, so that every user and every data folder has its own.
QString instance_server_name(const QString& data_dir, Os os);
QByteArray instance_request_bytes(InstanceRequest request);
// The request in `bytes`, or nothing when they are not exactly one well-formed request.
std::optional<InstanceRequest> parse_instance_request(const QByteArray& bytes);
// Whether `bytes` can still become a request: more than this is never read from a peer.
bool instance_request_may_continue(const QByteArray& bytes);

// The second start's side: sends `request` and waits at most `timeout_ms` for the running copy to
// take it. True when it did.
bool send_instance_request(const QString& server_name, InstanceRequest request, int timeout_ms);

// The running copy's side.
class InstanceServer : public QObject
{
    Q_OBJECT
public:
    explicit InstanceServer(QObject* parent = nullptr);
    ~InstanceServer() override;

    // Starts listening under `server_name`, taking over a socket that a copy which ended without
    // cleaning up left behind. False, with the reason in `error`, when that cannot be done.
    bool listen(const QString& server_name, QString* error = nullptr);

signals:
    void show_requested();

private:
    void accept_connections();
    void read_request(QLocalSocket* socket);

    QLocalServer* m_server = nullptr;
};
