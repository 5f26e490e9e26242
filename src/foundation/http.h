#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QString>

// The outcome of one HTTP exchange. `connected` is false when no HTTP status came back at all:
// the host could not be reached, TLS failed, or the transfer timed out.
struct HttpResponse
{
    bool connected = false;
    int status = 0;
    QByteArray body;
    QString error;
};

// TLS settings of every request: the system CAs, plus the CA file of STOWVANE_EXTRA_CA when set.
// Peer verification is always on.
QSslConfiguration client_ssl_configuration();

// Sends one request and blocks the calling thread until it ends, running a local event loop that
// ignores user input. A transfer that stalls for `timeout_ms` is aborted and counts as not connected.
HttpResponse http_request(const QByteArray& verb, QNetworkRequest request, const QByteArray& body,
                          int timeout_ms);
