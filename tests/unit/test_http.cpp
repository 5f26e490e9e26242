#include "foundation/http.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

namespace {
// A server on loopback, served by the event loop that the request itself runs: it answers every
// request with `head` and then `body`, all at once or a byte at a time every `trickle_ms`.
class RawServer : public QObject
{
public:
    RawServer(QByteArray head, QByteArray body, int trickle_ms)
        : m_head(std::move(head)), m_body(std::move(body)), m_trickle_ms(trickle_ms)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
                    return;
                socket->setProperty("answered", true);
                socket->write(m_head);
                if (m_trickle_ms == 0) {
                    socket->write(m_body);
                    return;
                }
                auto* timer = new QTimer(socket);
                connect(timer, &QTimer::timeout, socket, [this, socket, timer] {
                    if (m_sent >= m_body.size())
                        return timer->stop();
                    socket->write(m_body.mid(m_sent++, 1));
                });
                timer->start(m_trickle_ms);
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/api").arg(m_server.serverPort())); }

private:
    QTcpServer m_server;
    QByteArray m_head;
    QByteArray m_body;
    int m_trickle_ms;
    qsizetype m_sent = 0;
};

QByteArray head_for(qint64 length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(length) + "\r\n\r\n";
}
} // namespace

// The service client never holds more than a bounded answer, and never waits without end.
class TestHttp : public QObject
{
    Q_OBJECT
private slots:
    void an_answer_within_bounds_arrives_whole()
    {
        const QByteArray body(MAX_HTTP_BODY_BYTES, 'x');
        RawServer server(head_for(body.size()), body, 0);
        const HttpResponse response = http_request("GET", QNetworkRequest(server.url()), {}, 10000);
        QVERIFY(response.connected);
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body.size(), body.size());
    }

    void a_too_long_answer_is_cut_off()
    {
        const QByteArray body(3 * MAX_HTTP_BODY_BYTES, 'x');
        RawServer server(head_for(body.size()), body, 0);
        const HttpResponse response = http_request("GET", QNetworkRequest(server.url()), {}, 10000);
        QVERIFY(!response.connected);
        QCOMPARE(response.failure, HttpFailure::TooLarge);
        QVERIFY(response.body.isEmpty());
    }

    // A byte now and then keeps the transfer time-out from firing; the whole request still ends.
    void a_trickling_answer_ends_at_the_deadline()
    {
        RawServer server(head_for(1000), QByteArray(1000, 'x'), 100);
        const HttpResponse response = http_request("GET", QNetworkRequest(server.url()), {}, 400);
        QVERIFY(!response.connected);
        QCOMPARE(response.failure, HttpFailure::TimedOut);
        QVERIFY2(response.error.contains("did not end within 1200 ms"), qPrintable(response.error));
    }
};

QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"
