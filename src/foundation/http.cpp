#include "http.h"

#include "settings.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QTimer>

#include <mutex>

QSslConfiguration client_ssl_configuration()
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString extra = extra_ca_path();
    if (!extra.isEmpty() && QFileInfo::exists(extra))
        ssl.addCaCertificates(extra, QSsl::Pem);
    return ssl;
}

HttpResponse http_request(const QByteArray& verb, QNetworkRequest request, const QByteArray& body,
                          int timeout_ms)
{
    static std::once_flag proxy_once;
    std::call_once(proxy_once, [] { QNetworkProxyFactory::setUseSystemConfiguration(true); });

    request.setSslConfiguration(client_ssl_configuration());
    request.setTransferTimeout(timeout_ms);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);

    QNetworkAccessManager manager;
    const bool has_body = !body.isEmpty() || verb == "POST" || verb == "PUT" || verb == "PATCH";
    QNetworkReply* reply =
        has_body ? manager.sendCustomRequest(request, verb, body) : manager.sendCustomRequest(request, verb);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    HttpResponse response;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    response.connected = status.isValid() && reply->error() != QNetworkReply::OperationCanceledError &&
                         reply->error() != QNetworkReply::TimeoutError;
    response.status = response.connected ? status.toInt() : 0;
    if (reply->isOpen())
        response.body = reply->readAll();
    if (reply->error() != QNetworkReply::NoError)
        response.error = reply->errorString();
    delete reply;
    return response;
}
