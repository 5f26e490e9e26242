#include "instancechannel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#if defined(Q_OS_UNIX)
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {
const QByteArray SHOW_REQUEST = QByteArrayLiteral("show-control-panel\n");
const QByteArray ACCEPTED = QByteArrayLiteral("ok\n");
// A Unix socket path must fit in sockaddr_un (108 bytes on Linux, 104 on macOS) with its terminator.
constexpr qsizetype MAX_SOCKET_PATH = 100;
// A peer that has not sent a whole request by then is dropped.
constexpr int PEER_TIMEOUT_MS = 2000;
} // namespace

QString instance_server_name(const QString& data_dir, Os os, const QString& runtime_dir)
{
    const QString path = QDir(data_dir).filePath(QStringLiteral("control.sock"));
    if (os != Os::Windows && path.toUtf8().size() <= MAX_SOCKET_PATH)
        return path;
    const QByteArray digest =
        QCryptographicHash::hash(QDir::cleanPath(data_dir).toUtf8(), QCryptographicHash::Sha256).toHex();
    const QString name = QStringLiteral("stowvane-") + QString::fromLatin1(digest.left(24));
    if (os != Os::Windows && !runtime_dir.isEmpty()) {
        const QString private_path = QDir(runtime_dir).filePath(name + QStringLiteral(".sock"));
        if (private_path.toUtf8().size() <= MAX_SOCKET_PATH)
            return private_path;
    }
    return name;
}

QString instance_server_name(const QString& data_dir)
{
    return instance_server_name(data_dir, current_os(), qEnvironmentVariable("XDG_RUNTIME_DIR"));
}

namespace {
// Only the user who runs this copy may ask it anything.
bool peer_is_this_user(QLocalSocket* socket)
{
#if defined(Q_OS_LINUX)
    struct ucred credentials = {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::getuid();
#elif defined(Q_OS_UNIX)
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(int(socket->socketDescriptor()), &uid, &gid) != 0)
        return false;
    return uid == ::getuid();
#else
    Q_UNUSED(socket); // the pipe's access list lets only this user in
    return true;
#endif
}
} // namespace

bool instance_listening(const QString& server_name, int timeout_ms)
{
    QLocalSocket socket;
    socket.connectToServer(server_name);
    const bool connected = socket.waitForConnected(timeout_ms);
    socket.abort();
    return connected;
}

QByteArray instance_request_bytes(InstanceRequest request)
{
    switch (request) {
    case InstanceRequest::ShowControlPanel:
        return SHOW_REQUEST;
    }
    return {};
}

std::optional<InstanceRequest> parse_instance_request(const QByteArray& bytes)
{
    if (bytes == SHOW_REQUEST)
        return InstanceRequest::ShowControlPanel;
    return std::nullopt;
}

bool instance_request_may_continue(const QByteArray& bytes)
{
    return bytes.size() < SHOW_REQUEST.size() && SHOW_REQUEST.startsWith(bytes);
}

bool send_instance_request(const QString& server_name, InstanceRequest request, int timeout_ms)
{
    QLocalSocket socket;
    socket.connectToServer(server_name);
    if (!socket.waitForConnected(timeout_ms))
        return false;
    socket.write(instance_request_bytes(request));
    if (!socket.waitForBytesWritten(timeout_ms))
        return false;
    QByteArray answer;
    while (answer.size() < ACCEPTED.size() && socket.waitForReadyRead(timeout_ms))
        answer += socket.read(ACCEPTED.size() - answer.size());
    return answer == ACCEPTED;
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent), m_server(new QLocalServer(this))
{
    // Owner-only: on Unix the socket's mode, on Windows the pipe's access list.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(MAX_PEERS);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceServer::accept_connections);
    // The server closes itself when accepting fails (no descriptors left): it listens again.
    auto* watch = new QTimer(this);
    connect(watch, &QTimer::timeout, this, [this] {
        if (!m_name.isEmpty() && !m_server->isListening() && !m_server->listen(m_name)) {
            QLocalServer::removeServer(m_name);
            m_server->listen(m_name);
        }
    });
    watch->start(1000);
}

InstanceServer::~InstanceServer()
{
    m_server->close();
}

bool InstanceServer::listen(const QString& server_name, QString* error)
{
    // A socket already there was left by a copy that is gone, unless it still answers.
    if (instance_listening(server_name, 500)) {
        if (error)
            *error = QStringLiteral("another copy listens under %1").arg(server_name);
        return false;
    }
    QLocalServer::removeServer(server_name);
    if (m_server->listen(server_name)) {
        m_name = server_name;
        return true;
    }
    if (error)
        *error = m_server->errorString();
    return false;
}

void InstanceServer::stop_listening()
{
    m_name.clear();
    m_server->close();
}

void InstanceServer::accept_connections()
{
    // Beyond the cap, connections wait in the queue (and then in the system's) until a peer goes:
    // a burst of idle peers delays a second start by their time limit at most, never refuses it.
    while (m_peers < MAX_PEERS && m_server->hasPendingConnections()) {
        QLocalSocket* socket = m_server->nextPendingConnection();
        if (!socket)
            break;
        if (!peer_is_this_user(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_peers;
        connect(socket, &QObject::destroyed, this, [this] {
            --m_peers;
            QMetaObject::invokeMethod(this, &InstanceServer::accept_connections, Qt::QueuedConnection);
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_request(socket); });
        QTimer::singleShot(PEER_TIMEOUT_MS, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
    }
}

void InstanceServer::read_request(QLocalSocket* socket)
{
    QByteArray received = socket->property("received").toByteArray();
    received += socket->read(SHOW_REQUEST.size() + 1 - received.size());
    socket->setProperty("received", received);
    if (const std::optional<InstanceRequest> request = parse_instance_request(received)) {
        socket->write(ACCEPTED);
        socket->disconnectFromServer();
        if (*request == InstanceRequest::ShowControlPanel)
            emit show_requested();
        return;
    }
    // Anything that is not a request in the making is dropped unanswered.
    if (!instance_request_may_continue(received)) {
        socket->abort();
        socket->deleteLater();
    }
}
