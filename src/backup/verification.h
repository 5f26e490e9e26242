#pragma once

#include "engine/plainerrors.h"
#include "foundation/ini.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QRandomGenerator;
class SnapshotIndex;

// Proof that the stored backup restores: the decisions, with no side effect. A restore check reads
// a few files of the newest snapshot back through the engine and compares them with the disk; a
// storage check has the engine read one part of the stored data (`check --read-data-subset=n/t`),
// the parts taken in turn so that every stored pack is read once in `t` checks.

// The [verification] settings and what is remembered between runs.
struct VerificationSettings
{
    int restore_check_days = 1; // 0: never
    int restore_check_files = 20;
    qint64 restore_check_bytes = 50LL * 1024 * 1024;
    int storage_check_days = 7; // 0: never
    int storage_check_parts = 12;
};
struct VerificationSchedule
{
    std::optional<QDateTime> last_restore_check;
    std::optional<QDateTime> last_storage_check;
    int next_part = 1; // the part the next storage check reads, 1..parts
    // Damage was found and repaired: the next backup re-reads every file, and a verification right
    // after it decides whether the repair worked.
    bool repair_pending = false;
    bool full_read_pending = false;
};
VerificationSettings read_verification_settings(const IniDocument& document);
VerificationSchedule read_verification_schedule(const IniDocument& document);
void write_verification_schedule(IniDocument& document, const VerificationSchedule& schedule);

// Which checks are due after a successful backup. A pending repair is checked at once, the rest
// when its interval has gone by (a check that never ran is due).
struct DueChecks
{
    bool restore_check = false;
    bool storage_check = false;
    bool any() const { return restore_check || storage_check; }
};
DueChecks due_checks(const VerificationSettings& settings, const VerificationSchedule& schedule,
                     const QDateTime& now);

// The part a storage check reads: the remembered one, brought into 1..parts (the number of parts
// may have changed since); and the one after it, back to 1 after the last.
int storage_check_part(const VerificationSchedule& schedule, int parts);
int part_after(int part, int parts);

// "about 1/12 of your backup per week", in the current language; empty when the check is off.
QString storage_check_data_use(const VerificationSettings& settings);

// A file of a snapshot to read back, with what the snapshot recorded of it.
struct DrillFile
{
    QString path; // as the snapshot lists it
    uint64_t size = 0;
    int64_t modified = 0; // seconds since the epoch
    bool operator==(const DrillFile&) const = default;
};
// Files of the snapshot to read back, best first: chosen at random, a file changed in the week
// before `snapshot_time` four times as likely and one changed the day before eight times, each
// within `max_bytes` alone. More than `files` are given, so that files changed on disk since can be
// passed over; plan_reads() picks from them.
std::vector<DrillFile> drill_candidates(const SnapshotIndex& index, int files, qint64 max_bytes,
                                        int64_t snapshot_time, QRandomGenerator& random);
// One engine run of a restore check: one file, or a whole folder (the engine then writes it as an
// archive) of which `files` are compared. `bytes` is what the engine reads.
struct DrillRead
{
    QString path; // as the snapshot lists it
    bool folder = false;
    std::vector<DrillFile> files;
    qint64 bytes = 0;
};
// The engine runs that read the candidates back, within `files` and `max_bytes` and taking only
// files that `accept` takes. Each engine run costs more than the bytes of a small file, so where a
// candidate's folder holds other files and all of it fits in what is left of the budget (and holds no
// more than ten times `files` entries), the folder is read in one run and its files compared with it.
std::vector<DrillRead> plan_reads(const SnapshotIndex& index, const std::vector<DrillFile>& candidates,
                                  int files, qint64 max_bytes,
                                  const std::function<bool(const DrillFile&)>& accept);

// Whether the file on disk is still the one the snapshot holds: the engine's own test, size and
// modification time (whole seconds, as the listing gives them).
bool unchanged_on_disk(const DrillFile& file, uint64_t disk_size, int64_t disk_modified);

// What the engine said when reading back a file failed: damage to the stored data, or a failure
// that proves nothing (the storage out of reach, the run stopped).
enum class ReadBack
{
    Damaged,
    Inconclusive,
};
ReadBack classify_read_failure(int exit_code, const QByteArray& errors);

// The outcome of `restic check`, from its text output (the engine has no other form for it).
struct CheckReport
{
    enum Outcome
    {
        NoErrors,
        Damaged,     // stored data is missing or damaged
        Incomplete,  // every stored pack reads, but snapshots refer to data that is gone
        Inconclusive // it could not run to the end: nothing is known
    };
    Outcome outcome = Inconclusive;
    QStringList damaged_packs;    // ids of packs that are missing or do not match their id
    QStringList missing_packs;    // of those, the ones the storage no longer has
    QStringList incomplete_trees; // ids of trees that refer to data that is gone
};
CheckReport parse_check_output(int exit_code, const QByteArray& output, const QByteArray& errors);

// The packs, by the short ids the engine gives them, that a failed read back names as the ones it could
// not decrypt ("decrypting blob <data/1a2b3c4d> from 5e6f7a8b failed"), each once.
QStringList packs_named_in_read_failure(const QByteArray& errors);
// The whole ids among `stored` (the storage's packs) of the packs named by `prefixes`; a prefix that
// names none or several is left out.
QStringList whole_pack_ids(const QStringList& prefixes, const QStringList& stored);

// The ids of the blobs that `restic repair packs` could not salvage, from what it printed, each once.
QStringList lost_blobs(const QByteArray& output);
// The paths of the files that hold those blobs, from `restic find --blob --json`, each once, in the
// engine's order.
QStringList files_holding_blobs(const QByteArray& json);
