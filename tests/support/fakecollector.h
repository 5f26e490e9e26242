#pragma once

// An in-process stand-in for the error-report collector: accepts envelopes on loopback and keeps
// them for the test to inspect. It can answer slowly or with an error.

#include "support/loopbackhttp.h"

#include <QString>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

class FakeCollector
{
public:
    struct Received
    {
        std::string path;
        std::string auth;
        std::string content_type;
        std::string body;
    };

    explicit FakeCollector(int delay_ms = 0, int status = 200)
        : m_delay_ms(delay_ms), m_status(status),
          m_server([this](const LoopbackHttpServer::Request& request) { return answer(request); })
    {
    }

    int port() const { return m_server.port(); }
    QString dsn(const QString& key = QStringLiteral("publickey"),
                const QString& project = QStringLiteral("42")) const
    {
        return QStringLiteral("http://%1@127.0.0.1:%2/%3").arg(key).arg(port()).arg(project);
    }
    std::vector<Received> received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    LoopbackHttpServer::Response answer(const LoopbackHttpServer::Request& request)
    {
        const QString path = QString::fromStdString(request.path);
        if (request.method != "POST" || !path.startsWith(QStringLiteral("/api/")) ||
            !path.endsWith(QStringLiteral("/envelope/")))
            return {404, "{}"};
        if (m_delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_delay_ms));
        {
            std::lock_guard lock(m_mutex);
            m_received.push_back({request.path, request.header("X-Sentry-Auth"),
                                  request.header("Content-Type"), request.body});
        }
        return {m_status, "{}"};
    }

    int m_delay_ms;
    int m_status;
    mutable std::mutex m_mutex;
    std::vector<Received> m_received;
    LoopbackHttpServer m_server; // last: it answers from its thread as soon as it exists
};
