/*
 * Decides when the stored backup is checked, which of its files are read back for comparison, and
 * what the engine's output says about damage. Settings and schedule come from the configuration's
 * [verification] section, and due_checks and storage_check_part turn them into the work for now.
 * For a read-back, drill_candidates draws files by chance with recent ones favoured, and
 * plan_reads fits them into reads within a file and a byte limit. The remaining functions turn
 * engine text into packs, blobs, trees and paths. Nothing is remembered between calls, so progress
 * lasts only through write_verification_schedule.
 */
#include "verification.h"

#include "backup/health.h"
#include "foundation/translator.h"
#include "snapshots/snapshotindex.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <queue>

namespace {
const QString SECTION = QStringLiteral("verification");

// A missing or non-numeric value gives `fallback`, but a number out of range is moved to the
// nearest bound: with bounds 0 and 365, "900" gives 365 and "abc" the fallback.
int stored_int(const IniDocument& document, const QString& key, int fallback, int lowest, int highest)
{
    bool ok = false;
    const int value = document.value(SECTION, key).value_or(QString()).trimmed().toInt(&ok);
    return ok ? std::clamp(value, lowest, highest) : fallback;
}

bool stored_flag(const IniDocument& document, const QString& key)
{
    return document.value(SECTION, key)
               .value_or(QString())
               .trimmed()
               .compare(QLatin1String("True"), Qt::CaseInsensitive) == 0;
}

// Zero days switches the check off, even one that has never run; otherwise a check without a
// recorded time is due at once. With 1 day it is due after 84,600 seconds, which is 23.5 hours. A
// `last` that lies in the future counts as not yet passed.
bool interval_passed(const std::optional<QDateTime>& last, int days, const QDateTime& now)
{
    if (days <= 0)
        return false;
    // A little early is on time: an hourly schedule must not slip a whole cycle a day.
    return !last || last->secsTo(now) >= qint64(days) * 86400 - 30 * 60;
}

// The first 64-hex-digit id after `marker` in `line`.
QString id_after(const QString& line, QLatin1String marker)
{
    static const QRegularExpression id(QStringLiteral("\\b([0-9a-f]{64})\\b"));
    const qsizetype at = line.indexOf(marker);
    if (at < 0)
        return {};
    // The search starts behind the marker, so an id earlier in the line is ignored. The word
    // boundaries refuse shortened ids and longer runs of hex digits.
    const QRegularExpressionMatch match = id.match(line, at + marker.size());
    return match.hasMatch() ? match.captured(1) : QString();
}
} // namespace

// Only the two intervals may be 0, which turns their check off; the counts and the size are kept
// at 1 or more.
VerificationSettings read_verification_settings(const IniDocument& document)
{
    VerificationSettings settings;
    settings.restore_check_days = stored_int(document, QStringLiteral("restore_check_days"), 1, 0, 365);
    settings.restore_check_files = stored_int(document, QStringLiteral("restore_check_files"), 20, 1, 1000);
    // Widened before the multiplication: the upper bound of 100000 MB is 104,857,600,000 bytes,
    // which a 32-bit int cannot hold.
    settings.restore_check_bytes =
        qint64(stored_int(document, QStringLiteral("restore_check_mb"), 50, 1, 100000)) * 1024 * 1024;
    settings.storage_check_days = stored_int(document, QStringLiteral("storage_check_days"), 7, 0, 365);
    settings.storage_check_parts = stored_int(document, QStringLiteral("storage_check_parts"), 12, 1, 1000);
    return settings;
}

VerificationSchedule read_verification_schedule(const IniDocument& document)
{
    VerificationSchedule schedule;
    schedule.last_restore_check =
        stored_time(document.value(SECTION, QStringLiteral("last_restore_check")).value_or(QString()));
    schedule.last_storage_check =
        stored_time(document.value(SECTION, QStringLiteral("last_storage_check")).value_or(QString()));
    // May be larger than the number of parts now set, so it has to go through storage_check_part
    // before use.
    schedule.next_part = stored_int(document, QStringLiteral("storage_check_next"), 1, 1, 1000);
    schedule.repair_pending = stored_flag(document, QStringLiteral("repair_pending"));
    schedule.full_read_pending = stored_flag(document, QStringLiteral("full_read_pending"));
    return schedule;
}

// Writes all five keys each time, so a time that is no longer set replaces the stored one instead
// of leaving it behind.
void write_verification_schedule(IniDocument& document, const VerificationSchedule& schedule)
{
    const auto put_time = [&](const QString& key, const std::optional<QDateTime>& when) {
        document.set(SECTION, key, when ? storable_time(*when) : QString());
    };
    put_time(QStringLiteral("last_restore_check"), schedule.last_restore_check);
    put_time(QStringLiteral("last_storage_check"), schedule.last_storage_check);
    document.set(SECTION, QStringLiteral("storage_check_next"), QString::number(schedule.next_part));
    document.set(SECTION, QStringLiteral("repair_pending"),
                 schedule.repair_pending ? QStringLiteral("True") : QStringLiteral("False"));
    document.set(SECTION, QStringLiteral("full_read_pending"),
                 schedule.full_read_pending ? QStringLiteral("True") : QStringLiteral("False"));
}

DueChecks due_checks(const VerificationSettings& settings, const VerificationSchedule& schedule,
                     const QDateTime& now)
{
    // A pending repair overrides the intervals: once the full read is done both checks are due,
    // even one the settings switch off with 0 days.
    if (schedule.repair_pending)
        // The backup that re-reads every file comes first; the checks prove what it stored again.
        return schedule.full_read_pending ? DueChecks{} : DueChecks{true, true};
    return {interval_passed(schedule.last_restore_check, settings.restore_check_days, now),
            interval_passed(schedule.last_storage_check, settings.storage_check_days, now)};
}

// Keeps the part valid after the setting was lowered: with next_part 9 and now 5 parts it gives 5,
// and part_after then goes on to 1. The inner max keeps the upper bound from falling below the
// lower one, which std::clamp does not allow.
int storage_check_part(const VerificationSchedule& schedule, int parts)
{
    return std::clamp(schedule.next_part, 1, std::max(1, parts));
}

int part_after(int part, int parts)
{
    return part >= parts ? 1 : part + 1;
}

QString storage_check_data_use(const VerificationSettings& settings)
{
    if (settings.storage_check_days <= 0)
        return {};
    const QVariantHash values{{QStringLiteral("parts"), settings.storage_check_parts},
                              {QStringLiteral("days"), settings.storage_check_days}};
    const QString domain = QStringLiteral("SettingsDialog");
    if (settings.storage_check_days == 7)
        return translate(domain, QStringLiteral("about 1/%{parts} of your backup per week"), values);
    if (settings.storage_check_days == 1)
        return translate(domain, QStringLiteral("about 1/%{parts} of your backup per day"), values);
    return translate(domain, QStringLiteral("about 1/%{parts} of your backup every %{days} days"), values);
}

// Returns up to four times `files`, best key first, because plan_reads may turn candidates down:
// for 20 files up to 80 are drawn. Files larger than `max_bytes` are left out before the draw,
// since they could not fit the byte limit.
std::vector<DrillFile> drill_candidates(const SnapshotIndex& index, int files, qint64 max_bytes,
                                        int64_t snapshot_time, QRandomGenerator& random)
{
    // Weighted sampling without replacement in one pass: each file draws the key u^(1/w) and the
    // largest keys win (Efraimidis and Spirakis), kept in a small heap.
    const size_t wanted = size_t(std::max(1, files)) * 4;
    using Keyed = std::pair<double, int>;
    // std::greater puts the smallest kept key on top, so a new key needs comparing only with the
    // one it would push out.
    std::priority_queue<Keyed, std::vector<Keyed>, std::greater<>> best;
    for (int node = 1; node < index.size(); ++node) {
        if (index.is_folder(node) || qint64(index.file_size(node)) > max_bytes)
            continue;
        const int64_t modified = index.modified(node);
        // A file without a time counts as oldest and gets weight 1. One modified after the
        // snapshot time has a negative age and gets 8.
        const int64_t age = modified == SnapshotIndex::NO_TIME ? INT64_MAX : snapshot_time - modified;
        const double weight = age <= 86400 ? 8.0 : age <= 7 * 86400 ? 4.0 : 1.0;
        // generateDouble can return 0, whose logarithm is minus infinity and would make the weight
        // meaningless. For u = 0.5 the key is about -0.087 at weight 8 and -0.693 at weight 1, so
        // the recent file ranks higher.
        const double u = std::max(random.generateDouble(), 1e-300);
        const double key = std::log(u) / weight; // the log of u^(1/w): the same order
        if (best.size() < wanted) {
            best.emplace(key, node);
        } else if (key > best.top().first) {
            best.pop();
            best.emplace(key, node);
        }
    }
    std::vector<Keyed> chosen;
    chosen.reserve(best.size());
    for (; !best.empty(); best.pop())
        chosen.push_back(best.top());
    // The heap empties from the smallest key up; plan_reads takes candidates from the front, so
    // the largest must come first.
    std::sort(chosen.begin(), chosen.end(), std::greater<>());
    std::vector<DrillFile> candidates;
    candidates.reserve(chosen.size());
    for (const auto& [key, node] : chosen)
        candidates.push_back({index.path(node), index.file_size(node), index.modified(node)});
    return candidates;
}

namespace {
// The bytes of the files below `folder`, counted until they pass `limit` (then limit + 1), and the
// nodes walked no further than `node_limit`: a folder too large to read whole is found out early.
qint64 subtree_bytes(const SnapshotIndex& index, int folder, qint64 limit, int node_limit)
{
    qint64 bytes = 0;
    std::vector<int> pending{folder};
    int walked = 0;
    while (!pending.empty()) {
        const int node = pending.back();
        pending.pop_back();
        for (const int child : index.children(node)) {
            // Folders count as well, so a tree of many empty folders also ends the walk. The
            // result limit + 1 fails the caller's comparison just as too many bytes do.
            if (++walked > node_limit)
                return limit + 1;
            if (index.is_folder(child)) {
                pending.push_back(child);
            } else {
                bytes += qint64(index.file_size(child));
                if (bytes > limit)
                    return limit + 1;
            }
        }
    }
    return bytes;
}
} // namespace

// Goes through the candidates in order and prefers to read a candidate's whole parent folder,
// which gives more files to compare for one read. Where the folder is too large or offers nothing
// else, the file is read alone. Neither limit is exceeded by the planned reads, and no file is
// listed for comparison twice.
std::vector<DrillRead> plan_reads(const SnapshotIndex& index, const std::vector<DrillFile>& candidates,
                                  int files, qint64 max_bytes,
                                  const std::function<bool(const DrillFile&)>& accept)
{
    std::vector<DrillRead> reads;
    QSet<QString> covered;
    int left_files = files;
    qint64 left_bytes = max_bytes;
    for (const DrillFile& candidate : candidates) {
        if (left_files <= 0)
            break;
        // A candidate may already be covered by an earlier folder read. One too large for the
        // bytes left is only passed over, as a smaller one further on may still fit.
        if (covered.contains(candidate.path) || qint64(candidate.size) > left_bytes || !accept(candidate))
            continue;
        const int node = index.find(candidate.path.toStdString());
        const int parent = node > 0 ? index.parent(node) : -1;
        // A file directly under ROOT is read alone, so a read never takes in the whole snapshot.
        if (parent > SnapshotIndex::ROOT) {
            // The engine fetches a folder's files one by one: a folder of many more files than are
            // compared costs more than reading the few alone.
            const qint64 folder_bytes = subtree_bytes(index, parent, left_bytes, 10 * std::max(1, files));
            // subtree_bytes returns left_bytes + 1 for a folder over either limit, so this one
            // test covers both. For 20 files the walk ends after 200 nodes.
            if (folder_bytes <= left_bytes) {
                DrillRead read{index.path(parent), true, {candidate}, folder_bytes};
                // Marked before the loop, which meets the candidate again among its parent's
                // children and would otherwise add it a second time.
                covered.insert(candidate.path);
                for (const int child : index.children(parent)) {
                    // Reaching this cap uses up left_files, so the outer loop ends and the
                    // siblings not taken need no marking.
                    if (int(read.files.size()) >= left_files)
                        break;
                    if (index.is_folder(child))
                        continue;
                    const DrillFile other{index.path(child), index.file_size(child), index.modified(child)};
                    if (covered.contains(other.path) || !accept(other))
                        continue;
                    covered.insert(other.path);
                    read.files.push_back(other);
                }
                if (read.files.size() > 1) {
                    left_files -= int(read.files.size());
                    // The whole subtree is charged, although only files directly in the folder are
                    // compared, because the engine reads all of it. With 20 files and 50 MB left,
                    // a folder of 8 MB with 5 accepted files leaves 15 files and 42 MB.
                    left_bytes -= folder_bytes;
                    reads.push_back(std::move(read));
                    continue;
                }
                // A folder with nothing else to compare is read as the one file.
            }
        }
        covered.insert(candidate.path);
        reads.push_back({candidate.path, false, {candidate}, qint64(candidate.size)});
        --left_files;
        left_bytes -= qint64(candidate.size);
    }
    return reads;
}

// Size and time must both match exactly. A file without a recorded time is never taken as
// unchanged, even when its size is the same.
bool unchanged_on_disk(const DrillFile& file, uint64_t disk_size, int64_t disk_modified)
{
    return file.size == disk_size && file.modified != SnapshotIndex::NO_TIME &&
           file.modified == disk_modified;
}

// Reports damage only when the text matches a known sign of it. A data file that fails to load
// with a 404 is Damaged, while the same load ending in a timeout stays Inconclusive, so a bad
// connection is not mistaken for a broken backup.
ReadBack classify_read_failure(int exit_code, const QByteArray& errors)
{
    if (exit_code == 0)
        return ReadBack::Inconclusive;
    const QString text = QString::fromUtf8(errors);
    // A blob whose bytes do not decrypt, or a pack the storage no longer has.
    static const QRegularExpression damaged(
        QStringLiteral("ciphertext verification failed|does not match|not found in index|"
                       "Load\\(<data/[0-9a-f]+>.*(404|[Nn]ot [Ff]ound|no such file|does not exist)|"
                       "<data/[0-9a-f]+> does not exist|invalid data returned"));
    if (damaged.match(text).hasMatch())
        return ReadBack::Damaged;
    return ReadBack::Inconclusive;
}

// Collects every pack and tree named in either stream, each once, and then picks a single outcome.
// The lists stay filled whatever the outcome is.
CheckReport parse_check_output(int exit_code, const QByteArray& output, const QByteArray& errors)
{
    CheckReport report;
    const QString text = QString::fromUtf8(output) + QLatin1Char('\n') + QString::fromUtf8(errors);
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        QString pack;
        // Such a line can name two ids; the one after "want " is the id the pack is stored under.
        // A line without a full 64-digit id adds no pack.
        if (line.startsWith(QLatin1String("Pack ID does not match")))
            pack = id_after(line, QLatin1String("want "));
        else if (line.startsWith(QLatin1String("pack ")) &&
                 (line.contains(QLatin1String("does not exist")) ||
                  line.contains(QLatin1String("failed to download")) || line.contains(QLatin1String(": "))))
            pack = id_after(line, QLatin1String("pack "));
        if (!pack.isEmpty() && !report.damaged_packs.contains(pack))
            report.damaged_packs.append(pack);
        // A missing pack has already been added to damaged_packs above, so missing_packs is always
        // a subset of it.
        if (!pack.isEmpty() && line.contains(QLatin1String("does not exist")) &&
            !report.missing_packs.contains(pack))
            report.missing_packs.append(pack);
        if (line.startsWith(QLatin1String("error for tree "))) {
            // 15 is the length of "error for tree "; what follows up to the first colon is the
            // tree's id.
            const QString tree = line.mid(15).section(QLatin1Char(':'), 0, 0).trimmed();
            if (!tree.isEmpty() && !report.incomplete_trees.contains(tree))
                report.incomplete_trees.append(tree);
        }
    }
    const bool said_no_errors = lines.contains(QStringLiteral("no errors were found"));
    // Exit code 0 is not enough without the engine's own sentence. After that, damaged packs
    // outrank incomplete trees: one bad pack and two bad trees give Damaged. Output with nothing
    // recognised is Inconclusive, not a pass.
    if (exit_code == 0 && said_no_errors)
        report.outcome = CheckReport::NoErrors;
    else if (!report.damaged_packs.isEmpty())
        report.outcome = CheckReport::Damaged;
    else if (!report.incomplete_trees.isEmpty())
        report.outcome = CheckReport::Incomplete;
    else
        report.outcome = CheckReport::Inconclusive;
    return report;
}

// Takes the id between the marker and the next colon, wherever in the line the marker stands. Each
// blob is listed once, in the order of its first report.
QStringList lost_blobs(const QByteArray& output)
{
    static const QLatin1String marker("failed to load blob ");
    QStringList blobs;
    for (const QByteArray& raw : output.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype at = line.indexOf(marker);
        if (at < 0)
            continue;
        const QString blob = line.mid(at + marker.size()).section(QLatin1Char(':'), 0, 0).trimmed();
        if (!blob.isEmpty() && !blobs.contains(blob))
            blobs.append(blob);
    }
    return blobs;
}

QStringList packs_named_in_read_failure(const QByteArray& errors)
{
    // Captures the pack after "from", not the data file named before it. The id may be shortened
    // to as few as 8 digits, so it needs whole_pack_ids before it can stand for a stored pack.
    static const QRegularExpression named(
        QStringLiteral(R"(decrypting blob <data/[0-9a-f]+> from ([0-9a-f]{8,64}) failed)"));
    QStringList packs;
    for (const QRegularExpressionMatch& match : named.globalMatch(QString::fromUtf8(errors)))
        if (!packs.contains(match.captured(1)))
            packs.append(match.captured(1));
    return packs;
}

QStringList whole_pack_ids(const QStringList& prefixes, const QStringList& stored)
{
    QStringList whole;
    for (const QString& prefix : prefixes) {
        QStringList matches;
        for (const QString& id : stored)
            if (id.startsWith(prefix))
                matches.append(id);
        // A prefix that fits no stored id, or more than one, is dropped rather than guessed at.
        // `stored` must therefore hold each id once, since a repeated id would look ambiguous.
        if (matches.size() == 1 && !whole.contains(matches.first()))
            whole.append(matches.first());
    }
    return whole;
}

QStringList files_holding_blobs(const QByteArray& json)
{
    QStringList files;
    // Output that is not a JSON array gives an empty list, the same result as when no file was
    // found. Entries without a path are skipped, and a path found for several blobs is listed
    // once.
    for (const QJsonValue& found : QJsonDocument::fromJson(json).array()) {
        const QString path = found.toObject().value(QStringLiteral("path")).toString();
        if (!path.isEmpty() && !files.contains(path))
            files.append(path);
    }
    return files;
}
