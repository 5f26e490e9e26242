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
// for a Unix socket, otherwise one in the user's private runtime folder (`runtime_dir`, which only
// the user can enter), and on Windows, where it is a named pipe, a name made from the data folder,
// so that every user and every data folder has its own. Only without either folder is it a name in
// the shared temporary folder, where the running copy checks who connects.
QString instance_server_name(const QString& data_dir, Os os, const QString& runtime_dir = {});
// The same, with the runtime folder of this session.
QString instance_server_name(const QString& data_dir);
QByteArray instance_request_bytes(InstanceRequest request);
// The request in `bytes`, or nothing when they are not exactly one well-formed request.
std::optional<InstanceRequest> parse_instance_request(const QByteArray& bytes);
// Whether `bytes` can still become a request: more than this is never read from a peer.
bool instance_request_may_continue(const QByteArray& bytes);

// The second start's side: sends `request` and waits at most `timeout_ms` for the running copy to
// take it. True when it did.
bool send_instance_request(const QString& server_name, InstanceRequest request, int timeout_ms);
// Whether a copy listens under `server_name`, without asking it anything.
bool instance_listening(const QString& server_name, int timeout_ms);

// The running copy's side.
class InstanceServer : public QObject
{
    Q_OBJECT
public:
    explicit InstanceServer(QObject* parent = nullptr);
    ~InstanceServer() override;

    // Starts listening under `server_name`, taking over a socket that a copy which ended without
    // cleaning up left behind; one that still answers is never taken. False, with the reason in
    // `error`, when that cannot be done. Listens again by itself if the socket fails later (too
    // many peers at once).
    bool listen(const QString& server_name, QString* error = nullptr);

    // Stops listening for good (before a relaunch, whose new copy must find nobody).
    void stop_listening();

    // At most this many peers are served at once; more wait until one has gone.
    static constexpr int MAX_PEERS = 8;

signals:
    void show_requested();

private:
    void accept_connections();
    void read_request(QLocalSocket* socket);

    QLocalServer* m_server = nullptr;
    QString m_name;
    int m_peers = 0;
};
