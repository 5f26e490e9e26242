#pragma once

#include "platform/moveinplace.h"
#include "restore/placement.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Puts what the engine restored into a staging folder where the user wants it, one file at a time,
// each in one step. Folders are merged into existing ones, never replaced whole; a symbolic link at
// a destination is never followed. What was at a destination stays unless the rule replaces it.

// What one restore did at its destinations, counted in files (a link counts as a file).
struct PlacingOutcome
{
    struct Failure
    {
        QString path; // the destination ('/' separators)
        MoveError error = MoveError::Other;
        QString detail; // the system's words, for the log
    };

    int restored = 0;    // under their own names: new, or in the place of a different one
    int kept_beside = 0; // beside a different one, under a "(restored ...)" name
    int skipped = 0;     // left out, as something was already there
    int unchanged = 0;   // already there, byte for byte
    QList<Failure> failures;
    bool stopped = false;
};

// The items that would land where something different already is: how many files, and the first few
// destinations.
struct Conflicts
{
    int count = 0;
    QStringList first;
};
Conflicts find_conflicts(const QList<Placement>& placements, const QString& staging,
                         const std::function<bool()>& stop = {});

// Moves every staged item of `placements` (under `staging`, as the engine put them) into its place.
// `snapshot_time` names the copies kept beside. Ends early, with `stopped`, once `stop` says so.
PlacingOutcome place_restored(const QList<Placement>& placements, const QString& staging, ConflictRule rule,
                              const QString& snapshot_time, Os os, const std::function<bool()>& stop = {});

// The longest path the Windows programs that open restored files can take.
constexpr qsizetype WINDOWS_PATH_LIMIT = 259;
