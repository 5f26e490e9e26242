/*
 * Picks out the error lines in which the engine says it retries the storage, and decides from them
 * when a run has waited long enough. OutageWatch::note has outage_of_line name the failure and
 * retry_delay_ms read the announced wait; due and retrying then only compare the times note has
 * kept. All three take the time from the caller, so it must come from one clock that does not go
 * back. A stored time of -1 means that no retry was seen yet.
 */
#include "outage.h"

#include <QRegularExpression>

#include <algorithm>

FailureKind outage_of_line(const QByteArray& line)
{
    if (!line.contains("retrying after"))
        return FailureKind::None;
    // Tried before the 5xx expression below, which matches 507 as well: a full storage would
    // otherwise pass for an outage worth waiting out.
    static const QRegularExpression full(
        QStringLiteral(R"(unexpected HTTP response \((507|413)\)|server response unexpected: (507|413)\b|)"
                       R"(\b(507 Insufficient Storage|413 Request Entity Too Large)\b)"));
    static const QRegularExpression down(QStringLiteral(
        R"(unexpected HTTP response \(5\d\d\)|server response unexpected: 5\d\d\b|)"
        R"(\b5\d\d (Internal Server Error|Bad Gateway|Service Unavailable|Gateway Timeout)\b)"));
    static const QRegularExpression unreachable(QStringLiteral(
        R"(dial tcp.*?(connection refused|no such host|network is unreachable|no route to host|i/o timeout)|)"
        R"(server misbehaving|connection reset by peer)"));
    const QString text = QString::fromUtf8(line);
    if (full.match(text).hasMatch())
        return FailureKind::StorageFull;
    if (down.match(text).hasMatch())
        return FailureKind::ServiceDown;
    if (unreachable.match(text).hasMatch())
        return FailureKind::NetworkUnreachable;
    // What no retry mends: keys the storage refuses, a bucket or repository that is not there.
    if (line.contains("The specified bucket does not exist"))
        return FailureKind::RepositoryNotFound;
    // Exit code 1 has no case of its own there, so the text alone decides. Other kinds, such as
    // the NetworkUnreachable given for a certificate error, become None.
    switch (const FailureKind kind = classify_engine_failure(1, line)) {
    case FailureKind::StorageRefused:
    case FailureKind::RepositoryNotFound:
    case FailureKind::WrongPassword:
        return kind;
    default:
        return FailureKind::None;
    }
}

namespace {
// Failures that waiting does not mend: a run ends at once whatever its patience.
bool lasting(FailureKind kind)
{
    return kind == FailureKind::StorageFull || kind == FailureKind::StorageRefused ||
           kind == FailureKind::RepositoryNotFound || kind == FailureKind::WrongPassword;
}
} // namespace

void OutageWatch::note(const QByteArray& line, qint64 now_ms)
{
    const FailureKind kind = outage_of_line(line);
    if (kind == FailureKind::None)
        return;
    // With a patience of 180000, retries at 0, 100000 and 200000 are one outage that began at 0.
    if (m_last_ms < 0 || now_ms - m_last_ms > m_patience_ms)
        m_first_ms = now_ms; // a new outage
    m_last_ms = now_ms;
    m_retry_at_ms = now_ms + retry_delay_ms(line).value_or(0);
    m_kind = kind;
}

bool OutageWatch::due(qint64 now_ms) const
{
    if (m_first_ms < 0)
        return false;
    if (m_patience_ms == 0 || lasting(m_kind))
        return true;
    // That outage is due at 200000. The second condition drops one whose last retry is older than
    // the patience.
    return now_ms - m_first_ms >= m_patience_ms && now_ms - m_last_ms <= m_patience_ms;
}

bool OutageWatch::retrying(qint64 now_ms) const
{
    constexpr qint64 grace_ms = 5000; // the retry itself takes a moment
    return m_last_ms >= 0 && now_ms <= m_retry_at_ms + grace_ms;
}

std::optional<qint64> retry_delay_ms(const QByteArray& line)
{
    static const QByteArray marker("retrying after ");
    const qsizetype at = line.indexOf(marker);
    if (at < 0)
        return std::nullopt;
    // "ms" stands before "m", or "500ms" would read as 500 minutes.
    static const QRegularExpression piece(QStringLiteral(R"(^(\d+(?:\.\d+)?)(h|ms|us|µs|ns|m|s))"));
    QString text = QString::fromUtf8(line.mid(at + marker.size()));
    // Without a colon, indexOf gives -1 and left(-1) keeps the whole text.
    text = text.left(text.indexOf(QLatin1Char(':')));
    double total = 0;
    bool any = false;
    while (!text.isEmpty()) {
        const QRegularExpressionMatch match = piece.match(text);
        if (!match.hasMatch())
            break;
        const double value = match.captured(1).toDouble();
        const QString unit = match.captured(2);
        // "1m29.28s" adds 60000 and 29280 to make 89280.
        total += unit == QLatin1String("h")    ? value * 3600e3
                 : unit == QLatin1String("m")  ? value * 60e3
                 : unit == QLatin1String("s")  ? value * 1e3
                 : unit == QLatin1String("ms") ? value
                                               : value / 1e3 / (unit == QLatin1String("ns") ? 1e3 : 1.0);
        any = true;
        text.remove(0, match.capturedLength());
    }
    if (!any)
        return std::nullopt;
    // The engine never waits a day; whatever a line says beyond that is no wait at all.
    constexpr double day_ms = 24.0 * 3600e3;
    return qint64(std::min(total, day_ms));
}
