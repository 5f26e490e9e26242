#pragma once

#include <QString>

#include <mutex>
#include <sys/types.h>

namespace devcloud {

// What the S3 storage is started with.
struct S3Settings
{
    QString modules;  // the node_modules folder that holds s3rver (installed by scripts/install-deps)
    QString launcher; // s3/s3server.js
    QString data;     // its data folder: one folder per bucket
    QString address;
    QString certificate; // devcloud's certificate and key, issued by devcloud's CA
    QString private_key;
    QString key_id; // the one key pair it accepts
    QString secret;
};

// The S3-compatible storage (s3rver under Node.js) as a child of devcloud. It is stopped with
// devcloud, and ends by itself when devcloud ends in any other way (its standard input closes).
// Thread-safe: the test hooks stop and start it from the server's threads.
class S3Server
{
public:
    ~S3Server() { stop(); }

    // Starts it and waits until it listens; the first start takes any free port, a start after a
    // stop takes the same port again, so the addresses handed out stay valid.
    bool start(const S3Settings& settings, QString* error);
    void stop();
    bool running() const;
    int port() const;

private:
    void stop_locked();

    mutable std::mutex m_mutex;
    S3Settings m_settings;
    pid_t m_pid = -1;
    int m_stdin = -1;  // our end of its standard input
    int m_stdout = -1; // our end of its standard output
    int m_port = 0;
};

} // namespace devcloud
