#pragma once

#include "s3server.h"
#include "store.h"

#include <httplib.h>

#include <QJsonArray>
#include <QRegularExpression>
#include <QString>

#include <atomic>
#include <mutex>
#include <vector>

namespace devcloud {

// A fault forced by a test: a status, a delay, or both, on the requests whose path matches; a
// redirect carries its Location.
struct Fault
{
    QString method;
    QRegularExpression path;
    int status = 0;
    int delay_ms = 0;
    int remaining = -1; // -1: until cleared
    int skip = 0;       // matching requests let through before the fault starts
    std::string body;
    std::string location; // sent as Location, for redirects
};

struct Options
{
    QString data;
    QString listen = QStringLiteral("127.0.0.1");
    int port = 0;
    int storage_port = 0;
    QString seed;
    bool test_hooks = false;
    // The account API over plain HTTP, for clients whose TLS cannot reach it (Wine); loopback only.
    bool plain_http = false;
    QString storage = STORAGE_REST; // of seeded accounts that do not name their own
    QString s3_modules = QStringLiteral(DEVCLOUD_S3_MODULES);
};

// Shared by the account server (HTTPS) and the storage server (HTTP).
class Service
{
public:
    Service(Store& store, Options options) : m_store(store), m_options(std::move(options)) {}

    void register_account_api(httplib::Server& server);
    void register_storage(httplib::Server& server);
    void register_collector(httplib::Server& server);
    void register_test_hooks(httplib::Server& server);
    // Applies faults and records requests; installed on both servers.
    httplib::Server::HandlerResponse before_routing(const httplib::Request& request,
                                                    httplib::Response& response);
    // Records what the account interface received (test hooks only, in memory only).
    void after_routing(const httplib::Request& request, const httplib::Response& response);

    QString storage_url;
    // The S3 storage, when an account uses it, and how to start it again after a test stopped it.
    S3Server* s3 = nullptr;
    S3Settings s3_settings;

private:
    StorageEndpoints endpoints() const;

    std::optional<Account> authorised(const httplib::Request& request, httplib::Response& response);
    bool storage_authorised(const httplib::Request& request, const ComputerRecord& computer);
    void handle_storage(const httplib::Request& request, httplib::Response& response);

    Store& m_store;
    Options m_options;
    mutable std::mutex m_faults_mutex;
    std::vector<Fault> m_faults;
    QJsonArray m_requests;
    // The storage uploads that arrived whole since the last reset: their type, size and time.
    QJsonArray m_uploads;
    std::atomic<int> m_collected{0};
    // A test's key id handed out instead of the right one (empty: the right one).
    QString m_s3_key_override;
};

} // namespace devcloud
