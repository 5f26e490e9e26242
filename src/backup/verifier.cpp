/*
 * Reads sampled files of a snapshot back through the engine, compares their SHA-256 with the files
 * on disk, has the engine check one part of the stored data, and turns the two outcomes into a
 * health record and, on damage, a repair. Control runs top down: the restore check comes first,
 * the storage check runs only if the first found no failure, and a failure is recorded before the
 * repair starts. Two lists carry results between the steps: short pack ids noted while reading
 * back are turned into whole ids before the repair, and files the salvage lost are recorded after
 * it. What must outlast a run goes through record() into the configuration.
 */
#include "verifier.h"

#include "backup/health.h"
#include "backup/tarstream.h"
#include "engine/apirestic.h"
#include "engine/operations.h"
#include "engine/turn.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "snapshots/indexcache.h"
#include "snapshots/snapshotloading.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <map>
#include <utility>

namespace {
// A file read back that takes longer than this proves nothing: the child is ended.
constexpr qint64 READ_BACK_LIMIT_MS = 15 * 60 * 1000;
// How many of the files whose data was lost the health record names.
constexpr qsizetype LOST_FILES_KEPT = 20;
// How much of the engine's own words goes into the log.
constexpr qsizetype LOGGED_OUTPUT = 8 * 1024;

// One log per day, shared by the day's runs, so a reader must note where its own text begins, as
// read_back() does.
QString error_log_path()
{
    return LOGS_PATH() + QStringLiteral("/verify-") + clock_now().toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(".txt");
}

// The size and modification time of a file on disk, or nothing when it is not a readable file.
std::optional<std::pair<uint64_t, int64_t>> disk_facts(const QString& path)
{
    const QFileInfo info(path);
    // isFile() follows a link to its target, so links need the second test; otherwise the target's
    // size and time would be taken for the link's.
    if (!info.isFile() || info.isSymLink())
        return std::nullopt;
    return std::pair<uint64_t, int64_t>{uint64_t(info.size()), info.lastModified().toSecsSinceEpoch()};
}

// Nothing comes back for a file that won't open, a read error and a stop alike; the caller asks
// stopped() again to tell the last from the others.
std::optional<QByteArray> disk_sha256(const QString& path, const std::function<bool()>& stop)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Pieces of 1 MiB keep memory use the same for a file of any size, and a stop waits for one
    // piece at most.
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (stop())
            return std::nullopt;
        const qint64 read = file.read(chunk.data(), chunk.size());
        if (read < 0)
            return std::nullopt;
        // Zero is the end of the file. An empty file ends here at once and gives the hash of no
        // bytes, which is a real result and not a failure.
        if (read == 0)
            break;
        hash.addData(QByteArrayView(chunk.constData(), read));
    }
    return hash.result();
}

// Keeps the last 8 KiB and drops what came before. The cut counts bytes, so it may split a
// character, which then shows as a replacement mark.
QString logged(const QByteArray& text)
{
    return QString::fromUtf8(text.right(LOGGED_OUTPUT)).trimmed();
}

// Both records are read afresh from the document being updated, not from the copy run() took at
// its start, so `change` should set only the fields its step has learned. A failed save is logged
// and the run goes on.
void record(const std::function<void(HealthRecord&, VerificationSchedule&)>& change)
{
    const Status saved = config().update([&](IniDocument& document) {
        HealthRecord health = read_health_record(document);
        VerificationSchedule schedule = read_verification_schedule(document);
        change(health, schedule);
        write_health_record(document, health);
        write_verification_schedule(document, schedule);
    });
    if (!saved)
        get_logger().error(QStringLiteral("The verification could not be recorded: %1").arg(saved.error()));
}
} // namespace

Verifier::Verifier(const Computer& computer, std::function<bool()> stop)
    : m_computer(computer), m_stop(std::move(stop))
{
}

// Returns a default result, with `ran` false, when no check is asked for, the turn isn't obtained
// or a stop comes during a check. In the last case the interrupted check's time isn't recorded, so
// it stays due.
VerificationResult Verifier::run(const QString& snapshot_id, DueChecks checks)
{
    VerificationResult result;
    if (!checks.any())
        return result;
    Logger& logger = get_logger();
    // Lives until run() returns, so both checks and the repair fall within one turn.
    const EngineTurn turn([this] { return stopped(); });
    if (!turn.held())
        return result;
    const IniDocument document = config().document();
    const VerificationSettings settings = read_verification_settings(document);
    const VerificationSchedule schedule = read_verification_schedule(document);
    // Taken before anything is recorded, because the failure path below clears the stored flag and
    // still has to know whether this run follows a repair.
    const bool after_repair = schedule.repair_pending;

    Drill drill;
    if (checks.restore_check) {
        const QString id = snapshot_id.isEmpty() ? newest_snapshot() : snapshot_id;
        if (!id.isEmpty())
            drill = restore_check(id);
        if (stopped())
            return result;
        record([&](HealthRecord&, VerificationSchedule& stored) { stored.last_restore_check = clock_now(); });
    }
    CheckReport check;
    int part = 0;
    // After a failed restore check the repair is already needed, so this step is left out. `check`
    // then keeps its default Inconclusive outcome and `part` stays 0, and the storage check's time
    // isn't moved.
    if (checks.storage_check && drill.failure == FailureKind::None) {
        part = storage_check_part(schedule, settings.storage_check_parts);
        check = storage_check(part, settings.storage_check_parts);
        if (stopped())
            return result;
        record([&](HealthRecord&, VerificationSchedule& stored) { stored.last_storage_check = clock_now(); });
    }

    const VerificationRecord known = read_health_record(document).verification;
    const bool damaged_before_known = known.damaged_before.has_value();
    // The restore check's failure comes first. Otherwise Damaged gives BackupUnreadable, and
    // Incomplete depends on the past: with no earlier repair on record it is new damage, with one
    // and lost files it is DamageNotRepaired, and with one and no lost files it counts as passed.
    FailureKind failure = drill.failure;
    if (failure == FailureKind::None && (check.outcome == CheckReport::Damaged ||
                                         (check.outcome == CheckReport::Incomplete && !damaged_before_known)))
        failure = FailureKind::BackupUnreadable;
    // Files whose data a salvage lost and no backup has stored again: the backups that hold them
    // cannot give them back, and the health stays red and names them.
    if (failure == FailureKind::None && check.outcome == CheckReport::Incomplete &&
        !known.lost_files.isEmpty())
        failure = FailureKind::DamageNotRepaired;
    // After a repair, snapshots that refer to data gone for good are expected: they are kept, and
    // the health says so.
    const bool check_passed = check.outcome == CheckReport::NoErrors ||
                              (check.outcome == CheckReport::Incomplete && damaged_before_known);
    result.files_compared = drill.compared;
    result.bytes_compared = drill.bytes;
    result.storage_checked = check_passed;
    // One conclusive step is enough. With no file compared but a storage check that gave NoErrors,
    // `ran` is true; with no file compared and an inconclusive check it is false, and the pending
    // repair, the recorded failure and the next part all stay as they were.
    result.ran = failure != FailureKind::None || drill.conclusive || check_passed;
    if (!result.ran) {
        logger.info("The verification found nothing either way; it runs again next time.");
        return result;
    }

    if (failure == FailureKind::None) {
        result.failure = FailureKind::None;
        record([&](HealthRecord& health, VerificationSchedule& stored) {
            VerificationRecord& verification = health.verification;
            verification.verified_at = clock_now();
            verification.files_compared = drill.compared;
            // Lost files stay said until a check finds every snapshot whole again (below).
            if (known.lost_files.isEmpty() || check.outcome == CheckReport::NoErrors)
                verification.failure = FailureKind::None;
            // Clearing the repair date also changes how later runs judge: the next Incomplete
            // outcome counts as new damage again instead of an expected leftover.
            if (check.outcome == CheckReport::NoErrors) {
                verification.damaged_before.reset();
                verification.lost_files.clear(); // stored again: every snapshot whole
                verification.lost_files_total = 0;
            }
            stored.repair_pending = false;
            // Moves on only when the part was read through: after part 12 of 12 comes 1, while an
            // inconclusive check leaves the same part for next time. check_passed is true only if
            // the storage check ran, so the 0 that `part` starts with never gets here.
            if (check_passed)
                stored.next_part = part_after(part, settings.storage_check_parts);
        });
        logger.info(QStringLiteral("Verification passed: %1 files (%2 bytes) read back and compared%3.")
                        .arg(drill.compared)
                        .arg(drill.bytes)
                        .arg(check_passed ? QStringLiteral(", stored data part %1 of %2 read")
                                                .arg(part)
                                                .arg(settings.storage_check_parts)
                                          : QString()));
        return result;
    }

    // The failure an earlier run left behind. It must be read before the record() below overwrites
    // it.
    const FailureKind previous = read_health_record(document).verification.failure;
    // Packs that are there but damaged can be salvaged, even when an earlier repair did not know of
    // them (a restore check found the damage, and the storage check after the repair named the pack).
    QStringList salvageable = check.damaged_packs;
    // A pack the storage no longer has offers nothing to salvage. With a and b damaged and b
    // missing, only a remains; for b, making the index again is all that can be done.
    for (const QString& missing : check.missing_packs)
        salvageable.removeAll(missing);
    // Adds packs that only the restore check ran into, since the storage check was left out in
    // that case.
    for (const QString& pack : packs_found_by_reads())
        if (!salvageable.contains(pack))
            salvageable.append(pack);
    // A repair was already made and no pack is left to salvage, so a second one would do the same
    // work again. If a damaged pack is named, the repair runs even after an earlier one. A
    // BackupMismatch on a first failure also leads to a repair: without named packs it makes the
    // index again and has the next backup read every file.
    const bool repair_failed =
        (after_repair || previous == FailureKind::DamageNotRepaired) && salvageable.isEmpty();
    result.failure = repair_failed ? FailureKind::DamageNotRepaired : failure;
    logger.error(QStringLiteral("Verification failed: %1%2")
                     .arg(failure_kind_name(failure))
                     .arg(repair_failed ? QStringLiteral(", after a repair") : QString()));
    // Saved before the repair starts, so the failure stands if the repair is stopped or fails. The
    // pending flag is cleared here and set again only once a repair has succeeded.
    record([&](HealthRecord& health, VerificationSchedule& stored) {
        health.verification.failed_at = clock_now();
        health.verification.failure = result.failure;
        stored.repair_pending = false;
    });
    if (!repair_failed && !stopped() && repair(salvageable)) {
        const QDateTime repaired_at = clock_now();
        record([&](HealthRecord& health, VerificationSchedule& stored) {
            // Keeps the date of the first repair; later ones don't move it until a check finds no
            // errors.
            if (!health.verification.damaged_before)
                health.verification.damaged_before = repaired_at;
            for (const QString& file : std::as_const(m_lost_files)) {
                if (health.verification.lost_files.contains(file))
                    continue;
                // The total goes on counting after the list of names is full: 25 new files on an
                // empty record give 20 names and a total of 25.
                ++health.verification.lost_files_total;
                if (health.verification.lost_files.size() < LOST_FILES_KEPT)
                    health.verification.lost_files.append(file);
            }
            stored.repair_pending = true;
            stored.full_read_pending = true;
        });
    }
    return result;
}

// A drill that comes back with `conclusive` false says nothing about the backup: the listing
// failed, a stop came, or no file could be compared. The first damage or mismatch ends it, since
// one is enough to call for a repair.
Verifier::Drill Verifier::restore_check(const QString& snapshot_id)
{
    Logger& logger = get_logger();
    Drill drill;
    const VerificationSettings settings = read_verification_settings(config().document());
    // A saved index spares an engine run; the snapshot is listed through the engine only when
    // there is none.
    SharedSnapshotIndex index = open_saved_index(snapshot_id);
    if (!index) {
        const SnapshotListing listing = list_snapshot(
            m_computer, snapshot_id, [this] { return stopped(); }, true);
        if (!listing.index) {
            if (!listing.abandoned)
                logger.error(QStringLiteral("The restore check could not list snapshot %1: %2")
                                 .arg(snapshot_id.left(8), listing.error));
            return drill;
        }
        index = listing.index;
    }
    const std::vector<DrillFile> candidates =
        drill_candidates(*index, settings.restore_check_files, settings.restore_check_bytes,
                         clock_now().toSecsSinceEpoch(), *QRandomGenerator::global());
    const Os os = current_os();
    // Passes over files edited or deleted since the snapshot, which would differ from it without
    // any damage to the backup.
    const auto on_disk = [&](const DrillFile& file) {
        const std::optional<std::pair<uint64_t, int64_t>> facts = disk_facts(original_place(file.path, os));
        return facts && unchanged_on_disk(file, facts->first, facts->second);
    };
    const std::vector<DrillRead> reads =
        plan_reads(*index, candidates, settings.restore_check_files, settings.restore_check_bytes, on_disk);
    logger.info(QStringLiteral("Restore check of snapshot %1: %2 engine runs.")
                    .arg(snapshot_id.left(8))
                    .arg(reads.size()));
    for (const DrillRead& read : reads) {
        if (stopped())
            return drill;
        bool damaged = false;
        const std::map<QString, QByteArray> stored = read_back(snapshot_id, read, &damaged);
        if (damaged) {
            drill.failure = FailureKind::BackupUnreadable;
            drill.conclusive = true;
            return drill;
        }
        for (const DrillFile& file : read.files) {
            const auto found = stored.find(file.path);
            if (found == stored.end())
                continue; // proves nothing either way
            const QString local = original_place(file.path, os);
            // The hash is taken between two looks at size and time, the one in on_disk before the
            // read back and the one below, so an edit in the meantime that alters either isn't
            // mistaken for a mismatch.
            const std::optional<QByteArray> disk = disk_sha256(local, [this] { return stopped(); });
            if (!disk) {
                if (!stopped())
                    logger.info(QStringLiteral("Restore check: %1 cannot be read on this computer; skipped.")
                                    .arg(local));
                continue;
            }
            // A file that changed while it was read proves nothing.
            const std::optional<std::pair<uint64_t, int64_t>> after = disk_facts(local);
            if (!after || !unchanged_on_disk(file, after->first, after->second)) {
                logger.info(
                    QStringLiteral("Restore check: %1 changed while it was read; skipped.").arg(local));
                continue;
            }
            // Set only here and on damage: both hashes exist and the disk file held still, so the
            // comparison counts whichever way it falls.
            drill.conclusive = true;
            if (found->second != *disk) {
                logger.error(
                    QStringLiteral("Restore check: %1 read back from snapshot %2 differs from the file "
                                   "on this computer.")
                        .arg(local, snapshot_id.left(8)));
                drill.failure = FailureKind::BackupMismatch;
                return drill;
            }
            ++drill.compared;
            drill.bytes += qint64(file.size);
        }
    }
    return drill;
}

// An empty map with `damaged` false means nothing was learned: the child didn't start, was stopped
// or ran too long, the archive was unreadable, or the engine failed for a reason other than
// damage. The data is hashed as it streams in and isn't kept.
std::map<QString, QByteArray> Verifier::read_back(const QString& snapshot_id, const DrillRead& read,
                                                  bool* damaged)
{
    *damaged = false;
    std::map<QString, QByteArray> hashes;
    const QString log_path = error_log_path();
    // Where this run's messages will begin in the day's log; a log that doesn't exist yet has size
    // 0. Without it, an earlier run's errors could be taken for this one's.
    const qint64 log_start = QFileInfo(log_path).size();
    QString error;
    std::unique_ptr<EngineChild> child = run_dump(m_computer, snapshot_id, read.path, log_path, &error, true);
    if (!child)
        return hashes;
    QSet<QString> wanted;
    for (const DrillFile& file : read.files)
        wanted.insert(file.path);
    // A file reads as itself; a folder as an archive, whose entries are named without the first "/".
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QString current;
    bool hashing = !read.folder;
    // The three callbacks get an entry's start, its data and its end. An entry "home/a.txt"
    // becomes "/home/a.txt", the form the snapshot lists, and is hashed only if wanted. Its hash
    // is stored at the end callback, so an entry cut short leaves none.
    TarStream archive({[&](const QString& path, qint64) {
                           current = QLatin1Char('/') + path;
                           hashing = wanted.contains(current);
                           hash.reset();
                       },
                       [&](const char* data, qsizetype size) {
                           if (hashing)
                               hash.addData(QByteArrayView(data, size));
                       },
                       [&] {
                           if (hashing)
                               hashes[current] = hash.result();
                           hashing = false;
                       }});
    QByteArray buffer;
    const QDeadlineTimer limit(READ_BACK_LIMIT_MS);
    for (;;) {
        // Asked on every round, so a silent engine can't hold up a stop or outlast the limit,
        // which applies to each engine run and not to the whole restore check.
        if (stopped() || limit.hasExpired()) {
            child->terminate();
            if (!stopped())
                get_logger().error(
                    QStringLiteral("Restore check: reading %1 back took too long; skipped.").arg(read.path));
            return {};
        }
        buffer.clear();
        const EngineChild::Read state = child->read_available(&buffer, 100);
        // Handled before the state is looked at, because the last bytes may arrive together with
        // Ended. After an archive error the data is still taken from the child and dropped, so
        // that it can finish and give its exit code.
        if (!buffer.isEmpty()) {
            if (!read.folder)
                hash.addData(buffer);
            else if (archive.error().isEmpty())
                archive.feed(buffer.constData(), buffer.size());
        }
        if (state == EngineChild::Read::Ended)
            break;
    }
    // Hashes count only when the engine reports success; after any other exit code the output may
    // be partial and is thrown away. A broken archive is logged but isn't taken as damage to the
    // backup.
    if (child->exit_code() == 0) {
        if (!read.folder)
            hashes[read.path] = hash.result();
        else if (!archive.error().isEmpty())
            get_logger().error(
                QStringLiteral("Restore check: the archive of %1 cannot be read (%2); skipped.")
                    .arg(read.path, archive.error()));
        return archive.error().isEmpty() ? hashes : std::map<QString, QByteArray>();
    }
    // Up to 64 KiB of what this run wrote; together with the exit code it decides between damage
    // and a failure that proves nothing.
    const QByteArray errors = read_bytes_from(log_path, log_start, 64 * 1024);
    get_logger().error(QStringLiteral("Restore check: the engine could not read %1 back (exit code %2): %3")
                           .arg(read.path)
                           .arg(child->exit_code())
                           .arg(logged(errors)));
    *damaged = classify_read_failure(child->exit_code(), errors) == ReadBack::Damaged;
    // Noted by short id, each once; packs_found_by_reads() needs the storage's pack list to make
    // them whole.
    if (*damaged)
        for (const QString& pack : packs_named_in_read_failure(errors))
            if (!m_read_failure_packs.contains(pack))
                m_read_failure_packs.append(pack);
    return {};
}

// Outcomes other than NoErrors are logged with the ends of both streams, even Incomplete, which
// run() may still accept. After a stop, run() discards the report.
CheckReport Verifier::storage_check(int part, int parts)
{
    get_logger().info(QStringLiteral("Storage check of part %1 of %2.").arg(part).arg(parts));
    const FinishedProcess checked = run_check(m_computer, part, parts, [this] { return stopped(); });
    const CheckReport report = parse_check_output(checked.exit_code, checked.output, checked.errors);
    if (report.outcome != CheckReport::NoErrors)
        get_logger().error(QStringLiteral("Storage check (%1): %2\n%3")
                               .arg(checked.describe(), logged(checked.output), logged(checked.errors)));
    return report;
}

// True means the index was made again, even if the salvage before it failed; only then does run()
// mark the repair as pending and ask for a full read. With no damaged packs the salvage is skipped
// and the index alone is made again.
bool Verifier::repair(const QStringList& damaged_packs)
{
    Logger& logger = get_logger();
    if (!damaged_packs.isEmpty()) {
        // The engine salvages what it can read of each damaged pack into new packs and removes the
        // packs; it leaves a copy of each in its working folder, which goes with the folder.
        logger.info(QStringLiteral("Repairing the stored backup: %1 damaged packs are salvaged and removed.")
                        .arg(damaged_packs.size()));
        // QTemporaryDir doesn't create missing parent folders, so the one above it has to exist
        // first.
        QDir().mkpath(TMP_PATH());
        // Deleted with its contents when this block ends, after the salvage and the search for
        // lost files but before the index is made.
        QTemporaryDir working(TMP_PATH() + QStringLiteral("/repair-XXXXXX"));
        if (!working.isValid()) {
            logger.error(
                QStringLiteral("The repair failed: no working folder (%1).").arg(working.errorString()));
            return false;
        }
        const FinishedProcess salvaged =
            run_repair_packs(m_computer, damaged_packs, working.path(), [this] { return stopped(); });
        // The index is made again whatever came of it: it does not depend on the salvage.
        if (!salvaged.succeeded())
            logger.error(QStringLiteral("The repair of the damaged packs failed (%1): %2")
                             .arg(salvaged.describe(), logged(salvaged.errors)));
        // Both streams are searched. The line break between them keeps the last line of one from
        // running into the first line of the other.
        const QStringList lost = lost_blobs(salvaged.output + '\n' + salvaged.errors);
        if (!lost.isEmpty()) {
            logger.error(QStringLiteral("%1 pieces of stored data could not be salvaged; the next backup "
                                        "stores again what is still on this computer: %2")
                             .arg(lost.size())
                             .arg(lost.join(QStringLiteral(", "))));
            // The engine names the files that held them.
            const FinishedProcess found = find_blobs(m_computer, lost, [this] { return stopped(); });
            // If the search fails, the list is emptied and run() adds no names to the health
            // record, but the repair carries on.
            m_lost_files = found.succeeded() ? files_holding_blobs(found.output) : QStringList();
            if (!found.succeeded())
                logger.error(QStringLiteral("The files of the lost data could not be found (%1).")
                                 .arg(found.describe()));
        }
    }
    logger.info("Repairing the stored backup: its index is made again from the stored packs.");
    // Comes after the salvage so that the index describes the packs as the salvage left them, new
    // ones included and removed ones gone.
    const FinishedProcess rebuilt = run_repair_index(m_computer, [this] { return stopped(); });
    if (!rebuilt.succeeded()) {
        get_logger().error(
            QStringLiteral("The repair failed (%1): %2").arg(rebuilt.describe(), logged(rebuilt.errors)));
        return false;
    }
    get_logger().info("Repair done: the next backup reads every file again.");
    return true;
}

// Asks the engine for the pack list only when a read back named a pack. If the listing fails the
// result is empty, and run() goes on with the packs the storage check named.
QStringList Verifier::packs_found_by_reads()
{
    if (m_read_failure_packs.isEmpty())
        return {};
    const FinishedProcess listed = list_packs(m_computer, [this] { return stopped(); });
    if (!listed.succeeded()) {
        get_logger().error(
            QStringLiteral("The stored packs could not be listed (%1).").arg(listed.describe()));
        return {};
    }
    const QStringList stored = QString::fromUtf8(listed.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return whole_pack_ids(m_read_failure_packs, stored);
}

// Empty when the listing fails, isn't JSON, holds no snapshot or gives an id of the wrong form;
// run() then leaves the restore check out.
QString Verifier::newest_snapshot()
{
    const FinishedProcess listed = list_snapshots(m_computer, [this] { return stopped(); });
    if (!listed.succeeded())
        return {};
    // The engine lists snapshots oldest first.
    const QJsonArray listing = QJsonDocument::fromJson(listed.output).array();
    // Relies on the engine's order, taking the last entry without comparing times. Output that
    // doesn't parse becomes an empty array and so an empty id.
    const QString newest =
        listing.isEmpty() ? QString() : listing.last().toObject().value(QStringLiteral("id")).toString();
    return valid_snapshot_id(newest) ? newest : QString();
}

DueChecks verification_due_now()
{
    const IniDocument document = config().document();
    return due_checks(read_verification_settings(document), read_verification_schedule(document),
                      clock_now());
}

// Kept in the configuration, so the request survives a restart of the program between the repair
// and the backup.
bool full_read_pending()
{
    return read_verification_schedule(config().document()).full_read_pending;
}

// Call it only once the full backup has completed; clearing the flag earlier would lose the
// request if that backup failed. The pending repair is a separate flag, which stays until a
// verification decides on it.
void full_read_done()
{
    record([](HealthRecord&, VerificationSchedule& schedule) { schedule.full_read_pending = false; });
}
