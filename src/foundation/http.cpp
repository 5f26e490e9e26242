/*
 * Carries out one blocking HTTP exchange. The destination is checked before anything is sent; then
 * a local event loop runs until the reply finishes or is aborted, with the body gathered piece by
 * piece so that the size cap can act during the transfer. Afterwards the outcome is classified in
 * a fixed order: the size cap and the overall deadline override what Qt reports, and a refused
 * redirect overrides the status.
 */
#include "http.h"

#include "logger.h"
#include "settings.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QTimer>

#include <mutex>

QSslConfiguration client_ssl_configuration()
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // The extra file adds to the default CAs and does not replace them; a path that does not exist
    // is skipped.
    const QString extra = extra_ca_path();
    if (!extra.isEmpty() && QFileInfo::exists(extra))
        ssl.addCaCertificates(extra, QSsl::Pem);
    return ssl;
}

bool is_safe_destination(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

HttpResponse http_request(const QByteArray& verb, QNetworkRequest request, const QByteArray& body,
                          int timeout_ms)
{
    if (!is_safe_destination(request.url())) {
        HttpResponse refused;
        refused.failure = HttpFailure::UnsafeAddress;
        // Only scheme, host and port go into the message, because the path and query may hold
        // secrets and the text is logged.
        refused.error = QStringLiteral("Refused to send to %1: only https is used beyond this computer.")
                            .arg(request.url().toString(QUrl::RemoveUserInfo | QUrl::RemovePath |
                                                        QUrl::RemoveQuery | QUrl::RemoveFragment));
        get_logger().error(refused.error);
        return refused;
    }
    // The proxy setting holds for the whole process; call_once keeps it to one call even when
    // requests start on several threads.
    static std::once_flag proxy_once;
    std::call_once(proxy_once, [] { QNetworkProxyFactory::setUseSystemConfiguration(true); });

    request.setSslConfiguration(client_ssl_configuration());
    // This timeout starts again whenever bytes move, so it catches a stall but not a slow trickle;
    // the deadline below covers that.
    request.setTransferTimeout(timeout_ms);
    // A redirect elsewhere would carry the Authorization header and, for a 307 or 308, the body.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);

    QNetworkAccessManager manager;
    // POST, PUT and PATCH go out with a body even when it is empty; other verbs only when there is
    // data.
    const bool has_body = !body.isEmpty() || verb == "POST" || verb == "PUT" || verb == "PATCH";
    QNetworkReply* reply =
        has_body ? manager.sendCustomRequest(request, verb, body) : manager.sendCustomRequest(request, verb);
    QByteArray received;
    bool too_large = false;
    bool too_slow = false;
    // The flag is set before abort, which emits finished at once, and it keeps a later call from
    // aborting again.
    const auto take = [&] {
        received += reply->readAll();
        if (received.size() > MAX_HTTP_BODY_BYTES && !too_large) {
            too_large = true;
            reply->abort();
        }
    };
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, take);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        too_slow = true;
        reply->abort();
    });
    // A reply that is already finished has emitted its signal, so nothing would be left to end the
    // loop.
    if (!reply->isFinished()) {
        deadline.start(std::max(3 * timeout_ms, 1));
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }

    HttpResponse response;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A status line may arrive before the transfer is cut off; such a reply still does not count
    // as an answer.
    response.connected = status.isValid() && reply->error() != QNetworkReply::OperationCanceledError &&
                         reply->error() != QNetworkReply::TimeoutError;
    response.status = response.connected ? status.toInt() : 0;
    // Picks up bytes that no readyRead delivered. This read can itself cross the cap, so too_large
    // is tested again below.
    if (reply->isOpen() && !too_large)
        take();
    if (!too_large)
        response.body = std::move(received);
    if (reply->error() != QNetworkReply::NoError)
        response.error = reply->errorString();
    // After the deadline the body may hold part of an answer, so a caller must look at connected
    // before using it.
    if (too_large || too_slow) {
        response.connected = false;
        response.status = 0;
        response.failure = too_large ? HttpFailure::TooLarge : HttpFailure::TimedOut;
        response.error = too_large
                             ? QStringLiteral("The answer was longer than %1 bytes and was cut off.")
                                   .arg(MAX_HTTP_BODY_BYTES)
                             : QStringLiteral("The answer did not end within %1 ms.").arg(3 * timeout_ms);
        get_logger().error(QStringLiteral("%1 %2: %3")
                               .arg(QString::fromLatin1(verb),
                                    request.url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery),
                                    response.error));
        delete reply;
        return response;
    }
    if (!response.connected)
        response.failure = reply->error() == QNetworkReply::TimeoutError ||
                                   reply->error() == QNetworkReply::OperationCanceledError
                               ? HttpFailure::TimedOut
                               : HttpFailure::Unreachable;
    if (reply->error() == QNetworkReply::InsecureRedirectError ||
        (response.status >= 300 && response.status < 400)) {
        // resolved turns a relative Location such as "/login" into a full address for the message.
        const QUrl target = request.url().resolved(reply->header(QNetworkRequest::LocationHeader).toUrl());
        response.error =
            QStringLiteral("The service redirected to %1; nothing was sent there.")
                .arg(target.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
        response.connected = false;
        response.status = 0;
        response.failure = HttpFailure::RedirectRefused;
        get_logger().error(response.error);
    }
    // The reply is a child of manager; deleting it here takes it off the manager's list, so it is
    // freed once.
    delete reply;
    return response;
}
