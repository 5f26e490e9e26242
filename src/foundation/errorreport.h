#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <optional>
#include <source_location>

// Reports to the makers' error-report collector, in the envelope format that the common
// self-hosted collectors accept. Nothing here blocks or fails its caller: reports wait in a bounded
// queue for a background sender, and what cannot be delivered is dropped.
namespace errorreport {

inline constexpr int QUEUE_LIMIT = 64;
inline constexpr double TRACES_SAMPLE_RATE = 1.0;

// https://<public key>@<host>[/<path>]/<project id>
struct Dsn
{
    QString raw;
    QString public_key;
    QUrl envelope_url;
};
std::optional<Dsn> parse_dsn(const QString& text);

struct User
{
    QString username;
    QString backup_id;
};

struct Report
{
    QString event_id;
    QDateTime timestamp;
    QString level;
    // Either an exception ...
    QString exception_kind;
    QString exception_text;
    QString file;
    QString function;
    int line = 0;
    // ... or a message.
    QString message;
    std::optional<User> user;
};

// The envelope for one report: header line, item header line, event.
QByteArray build_envelope(const Report& report, const Dsn& dsn, const QDateTime& sent_at);

// Reads the collector address; an empty or malformed address turns reporting off.
void init();
void set_user(const User& user);
void capture_exception(const QString& kind, const QString& text,
                       std::source_location where = std::source_location::current());
void capture_message(const QString& text, const QString& level);
// Waits until every queued report was sent or dropped; false on timeout.
bool flush(int timeout_ms);
// Flushes for at most `timeout_ms` and stops the sender.
void shutdown(int timeout_ms);
// Reports dropped because the queue was full or the collector could not take them.
int dropped_count();

} // namespace errorreport
