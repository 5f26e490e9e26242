#pragma once

// A small HTTP/1.1 server on loopback for the in-process fakes: it runs on a thread of its own, reads
// each request whole (Content-Length bodies, keep-alive) and answers with what the handler returns.
// The handler runs on the server's thread, so it may take its time without blocking the test.
// Written on Qt's sockets, so the same fakes run on Linux and, cross-compiled, under Wine.

#include <QByteArray>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

class LoopbackHttpServer
{
public:
    struct Request
    {
        std::string method;
        std::string path;                           // without the query
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
        std::string header(const std::string& name) const
        {
            const auto it = headers.find(QByteArray::fromStdString(name).toLower().toStdString());
            return it == headers.end() ? std::string() : it->second;
        }
    };
    struct Response
    {
        int status = 200;
        std::string body = "{}";
        std::string content_type = "application/json";
    };
    using Handler = std::function<Response(const Request&)>;

    explicit LoopbackHttpServer(Handler handler) : m_handler(std::move(handler))
    {
        std::promise<quint16> listening;
        auto port = listening.get_future();
        m_thread.reset(QThread::create([this, &listening] {
            QTcpServer server;
            server.listen(QHostAddress::LocalHost, 0);
            QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
                while (QTcpSocket* socket = server.nextPendingConnection())
                    serve(socket);
            });
            listening.set_value(server.serverPort());
            QEventLoop loop;
            loop.exec(); // until the destructor quits the thread
        }));
        m_thread->start();
        m_port = port.get();
    }
    ~LoopbackHttpServer()
    {
        m_thread->quit();
        m_thread->wait();
    }

    int port() const { return m_port; }

private:
    void serve(QTcpSocket* socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            Request request;
            while (take_request(*buffer, request))
                socket->write(reply(m_handler(request)));
        });
    }

    // Takes one complete request off the front of the buffer, if it holds one.
    static bool take_request(QByteArray& buffer, Request& request)
    {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        request = Request{};
        request.method = start.value(0).toStdString();
        request.path = start.value(1).split('?').value(0).toStdString();
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request.headers[name.toStdString()] = value.toStdString();
            if (name == "content-length")
                length = value.toLongLong();
        }
        if (buffer.size() < end + 4 + length)
            return false;
        request.body = buffer.mid(end + 4, length).toStdString();
        buffer.remove(0, end + 4 + length);
        return true;
    }

    static QByteArray reply(const Response& response)
    {
        QByteArray bytes = "HTTP/1.1 " + QByteArray::number(response.status) +
                           (response.status < 400 ? " OK" : " Error") +
                           "\r\nContent-Type: " + QByteArray::fromStdString(response.content_type) +
                           "\r\nContent-Length: " + QByteArray::number(qsizetype(response.body.size())) +
                           "\r\nConnection: keep-alive\r\n\r\n";
        return bytes + QByteArray::fromStdString(response.body);
    }

    Handler m_handler;
    std::unique_ptr<QThread> m_thread;
    int m_port = 0;
};
