#include "instancechannel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace {
const QByteArray SHOW_REQUEST = QByteArrayLiteral("show-control-panel\n");
const QByteArray ACCEPTED = QByteArrayLiteral("ok\n");
// A Unix socket path must fit in sockaddr_un (108 bytes on Linux, 104 on macOS) with its terminator.
constexpr qsizetype MAX_SOCKET_PATH = 100;
// A peer that has not sent a whole request by then is dropped.
constexpr int PEER_TIMEOUT_MS = 2000;
} // namespace

QString instance_server_name(const QString& data_dir, Os os)
{
    const QString path = QDir(data_dir).filePath(QStringLiteral("control.sock"));
    if (os != Os::Windows && path.toUtf8().size() <= MAX_SOCKET_PATH)
        return path;
    const QByteArray digest =
        QCryptographicHash::hash(QDir::cleanPath(data_dir).toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("stowvane-") + QString::fromLatin1(digest.left(24));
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
    connect(m_server, &QLocalServer::newConnection, this, &InstanceServer::accept_connections);
}

InstanceServer::~InstanceServer()
{
    m_server->close();
}

bool InstanceServer::listen(const QString& server_name, QString* error)
{
    // Only the copy that passed the heartbeat check gets here, so a socket already there was left by
    // a copy that is gone.
    QLocalServer::removeServer(server_name);
    if (m_server->listen(server_name))
        return true;
    if (error)
        *error = m_server->errorString();
    return false;
}

void InstanceServer::accept_connections()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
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
