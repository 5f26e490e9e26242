#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <optional>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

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
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Where a call was made, for a standard library without std::source_location (clang 14 with
// libstdc++ 12, which the fuzzers are built with).
struct SourceLocation
{
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept
    {
        return SourceLocation{file, line, function};
    }
    constexpr const char* file_name() const noexcept { return m_file; }
    constexpr const char* function_name() const noexcept { return m_function; }
    constexpr unsigned line() const noexcept { return unsigned(m_line); }

    const char* m_file = "";
    int m_line = 0;
    const char* m_function = "";
};
#endif
void capture_exception(const QString& kind, const QString& text,
                       SourceLocation where = SourceLocation::current());
void capture_message(const QString& text, const QString& level);
// Waits until every queued report was sent or dropped; false on timeout.
bool flush(int timeout_ms);
// Flushes for at most `timeout_ms` and stops the sender.
void shutdown(int timeout_ms);
// Reports dropped because the queue was full or the collector could not take them.
int dropped_count();

} // namespace errorreport
