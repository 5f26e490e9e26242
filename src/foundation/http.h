#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

// Why no HTTP status came back.
enum class HttpFailure
{
    None,
    Unreachable,     // no connection, a name that does not resolve, or TLS refused
    TimedOut,        // the transfer stalled
    RedirectRefused, // the service sent us elsewhere, and nothing was sent there
    UnsafeAddress,   // plain http beyond this computer: nothing was sent
    TooLarge,        // the answer was longer than any answer of the service can be
};

// The most a service answer may hold; a longer one is cut off and counts as no answer.
constexpr qint64 MAX_HTTP_BODY_BYTES = 4 * 1024 * 1024;

// The outcome of one HTTP exchange. `connected` is false when no HTTP status came back at all:
// the host could not be reached, TLS failed, or the transfer timed out; `failure` says which.
struct HttpResponse
{
    bool connected = false;
    int status = 0;
    QByteArray body;
    QString error;
    HttpFailure failure = HttpFailure::None;
};

// TLS settings of every request: the system CAs, plus the CA file of STOWVANE_EXTRA_CA when set.
// Peer verification is always on.
QSslConfiguration client_ssl_configuration();

// Whether secrets may be sent to `url`: https anywhere, plain http only to this computer (a loopback
// address or "localhost", where the local stand-in of the service runs).
bool is_safe_destination(const QUrl& url);

// Sends one request and blocks the calling thread until it ends, running a local event loop that
// ignores user input. A transfer that stalls for `timeout_ms`, or has not ended after three times
// that in all (a server trickling a byte at a time), is aborted and counts as not connected, and so
// does an answer longer than MAX_HTTP_BODY_BYTES.
// Nothing is sent to an unsafe destination, and a redirect is followed only within the same origin
// (scheme, host and port): either refusal counts as not connected, with `error` saying why.
HttpResponse http_request(const QByteArray& verb, QNetworkRequest request, const QByteArray& body,
                          int timeout_ms);
