#pragma once

#include "engine/plainerrors.h"

#include <QByteArray>

#include <optional>

// The engine retries a storage that does not answer for about a quarter of an hour before it gives
// up. Nobody waits that long: a run a person waits on ends at the first such retry, and a backup
// rides out a short outage only.

// The failure that an error line of the engine stands for when it says it retries a storage that
// refused the connection, could not be found, answered with a 5xx, said it is full, or refused the keys
// or has no such bucket; None for every other line.
FailureKind outage_of_line(const QByteArray& line);

// The delay in the engine's "retrying after 1m29.28s:" (its duration form: h, m, s, ms, us, ns), in
// milliseconds; nothing when the line has none.
std::optional<qint64> retry_delay_ms(const QByteArray& line);

// How long a backup waits for the storage to answer again before it fails, unless
// `[general] backup_outage_seconds` says otherwise.
inline constexpr qint64 BACKUP_OUTAGE_PATIENCE_MS = 3 * 60 * 1000;
// How long the repository's creation does. The engine writes the repository's key before its config:
// a creation ended between the two leaves a repository that no later creation can finish, so a short
// outage is ridden out here too.
inline constexpr qint64 INIT_OUTAGE_PATIENCE_MS = 60 * 1000;

// Follows one run's error lines. An outage lasts from its first retry for as long as retries follow
// each other within the patience; once it has lasted the run's patience (0: none at all), the run is
// due to end with that outage's failure. A full storage stays full and refused keys stay refused: they
// end the run at once.
class OutageWatch
{
public:
    explicit OutageWatch(qint64 patience_ms = 0) : m_patience_ms(patience_ms) {}

    // One error line, at `now_ms` on any steady clock.
    void note(const QByteArray& line, qint64 now_ms);
    // Whether the run must end now.
    bool due(qint64 now_ms) const;
    // Whether the engine waits to try the storage again: from a retry line until the moment it named
    // (and a little after); once that has passed without another, the storage answered.
    bool retrying(qint64 now_ms) const;
    // The outage seen last; None while there was none.
    FailureKind kind() const { return m_kind; }

private:
    qint64 m_patience_ms;
    qint64 m_first_ms = -1;
    qint64 m_last_ms = -1;
    qint64 m_retry_at_ms = -1;
    FailureKind m_kind = FailureKind::None;
};
