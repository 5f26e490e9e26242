#pragma once

// An in-process stand-in for the error-report collector: accepts envelopes on loopback and keeps
// them for the test to inspect. It can answer slowly or with an error.

#include <httplib.h>

#include <QByteArray>
#include <QString>

#include <atomic>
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

    explicit FakeCollector(int delay_ms = 0, int status = 200) : m_delay_ms(delay_ms), m_status(status)
    {
        m_server.Post(R"(/api/(\d+)/envelope/)",
                      [this](const httplib::Request& request, httplib::Response& response) {
                          if (m_delay_ms > 0)
                              std::this_thread::sleep_for(std::chrono::milliseconds(m_delay_ms));
                          {
                              std::lock_guard lock(m_mutex);
                              m_received.push_back({request.path, request.get_header_value("X-Sentry-Auth"),
                                                    request.get_header_value("Content-Type"), request.body});
                          }
                          response.status = m_status;
                          response.set_content("{}", "application/json");
                      });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeCollector()
    {
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    QString dsn(const QString& key = QStringLiteral("publickey"),
                const QString& project = QStringLiteral("42")) const
    {
        return QStringLiteral("http://%1@127.0.0.1:%2/%3").arg(key).arg(m_port).arg(project);
    }
    std::vector<Received> received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    int m_delay_ms;
    int m_status;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Received> m_received;
};
