/*
 * One handler serves all registered verbs on the server's threads: under the mutex it stores the
 * request, then looks up the reply by path alone, so GET and POST to one path get the same answer.
 * The test's thread sets replies and reads copies of the record under that same mutex.
 */
#pragma once

// A programmable HTTP stand-in on loopback: answers every request with the reply set for its path
// (404 otherwise) and keeps what it received, headers included, for exact protocol checks.

#include <httplib.h>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class FakeService
{
public:
    struct Received
    {
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string body;
        std::string header(const std::string& name) const
        {
            // The marker tells a header that was not sent from one sent empty, which gives "".
            const auto it = headers.find(name);
            return it == headers.end() ? std::string("<absent>") : it->second;
        }
    };
    struct Reply
    {
        int status = 200;
        std::string body;
    };

    FakeService()
    {
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_received.push_back({request.method, request.path, request.headers, request.body});
            const auto it = m_replies.find(request.path);
            const Reply reply = it == m_replies.end() ? Reply{404, "{}"} : it->second;
            response.status = reply.status;
            response.set_content(reply.body, "application/json");
        };
        // A verb not registered here, such as DELETE, does not reach the handler and so is not
        // recorded.
        m_server.Get(".*", handler);
        m_server.Post(".*", handler);
        m_server.Put(".*", handler);
        // The system picks a free port, which must be known before the thread starts listening on
        // it.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Once the constructor returns, the server is running and base() can be used.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeService()
    {
        // Stopping makes the listening call return; without it the join would wait forever.
        m_server.stop();
        m_thread.join();
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    void set_reply(const std::string& path, int status, const std::string& body)
    {
        std::lock_guard lock(m_mutex);
        m_replies[path] = {status, body};
    }
    std::vector<Received> received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    void clear()
    {
        // Only the recorded requests go; the prepared replies stay in force.
        std::lock_guard lock(m_mutex);
        m_received.clear();
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_replies;
    std::vector<Received> m_received;
};
