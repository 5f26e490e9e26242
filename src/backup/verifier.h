#pragma once

#include "account/computer.h"
#include "backup/verification.h"
#include "engine/turn.h"

#include <QString>

#include <functional>
#include <map>

// Proves that the stored backup restores, and repairs what it can when it does not: the restore
// check (files of the newest snapshot read back through the engine and compared with the disk, by
// SHA-256, with nothing written), the storage check (one part of the stored data read by the
// engine), and after damage the repair (the index made again from the packs the storage holds, and
// the next backup told to read every file). It runs on the caller's worker thread under the engine
// turn, and records each result in the configuration only once that step has ended.

struct VerificationResult
{
    bool ran = false; // something conclusive was found
    FailureKind failure = FailureKind::None;
    int files_compared = 0;
    qint64 bytes_compared = 0;
    bool storage_checked = false; // a storage check read its part to the end
};

class Verifier
{
public:
    // `stop` ends the run between files and ends a running engine child.
    Verifier(const Computer& computer, std::function<bool()> stop);

    // Runs `checks` against `snapshot_id` (empty: the newest snapshot), records the result in the
    // health record and the schedule, and repairs damage it found.
    VerificationResult run(const QString& snapshot_id, DueChecks checks);

private:
    struct Drill
    {
        bool conclusive = false;
        FailureKind failure = FailureKind::None;
        int compared = 0;
        qint64 bytes = 0;
    };
    Drill restore_check(const QString& snapshot_id);
    // The SHA-256 of each file of `read` that the engine gave back, by its path in the snapshot;
    // `damaged` when the engine could not read stored data.
    std::map<QString, QByteArray> read_back(const QString& snapshot_id, const DrillRead& read, bool* damaged);
    CheckReport storage_check(int part, int parts);
    // Salvages the damaged packs (when the check named any) and makes the index again from the stored
    // packs; the backup after it reads every file, so that data still on the disk is stored again.
    bool repair(const QStringList& damaged_packs);
    // The whole ids of the packs that reads back named as undecryptable.
    QStringList packs_found_by_reads();
    QString newest_snapshot();
    // Asked to stop, or a person waits on an engine run against this repository (turn.h).
    bool stopped() const { return (m_stop && m_stop()) || UserEngineRun::running(m_computer.id); }

    Computer m_computer;
    std::function<bool()> m_stop;
    QStringList m_read_failure_packs; // short ids, from reads back that failed
    QStringList m_lost_files;         // whose data the salvage could not save
};

// The checks due now after a successful backup, from the configuration.
DueChecks verification_due_now();
// Whether the next backup must read every file (a repair asked for it).
bool full_read_pending();
// Called after a backup that read every file completed.
void full_read_done();
