#include "indexcache.h"

#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/os.h"
#include "foundation/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {
const QString SUFFIX = QStringLiteral(".index");

// Leftovers of a write that never finished are deleted once they are this old: a younger one may
// still be written by another worker.
constexpr qint64 LEFTOVER_AGE_S = 3600;

// The folder is the client's own: one put in its place by a link (to the user's documents, say) is
// never read from, written to or cleaned.
bool folder_is_ours()
{
    const QFileInfo folder(INDEX_FOLDER_PATH());
    if (!folder.isSymLink())
        return true;
    get_logger().error(
        QStringLiteral("%1 is a link; the snapshot indexes are not kept there.").arg(folder.filePath()));
    return false;
}

QFileInfoList index_files()
{
    if (!folder_is_ours())
        return {};
    return QDir(INDEX_FOLDER_PATH())
        .entryInfoList({QStringLiteral("*") + SUFFIX}, QDir::Files | QDir::Hidden);
}

// Only the temporary names the writer makes ("<id>.index.<8 hex digits>") are leftovers.
void delete_leftovers()
{
    static const QRegularExpression temporary(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{8,64}\\.index\\.[0-9a-f]{8}")));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QFileInfo& file : QDir(INDEX_FOLDER_PATH()).entryInfoList(QDir::Files | QDir::Hidden))
        if (temporary.match(file.fileName()).hasMatch() && file.lastModified().secsTo(now) > LEFTOVER_AGE_S &&
            QFile::remove(file.filePath()))
            get_logger().info(QStringLiteral("Left-over snapshot index %1 deleted.").arg(file.fileName()));
}
} // namespace

QString INDEX_FOLDER_PATH()
{
    return CACHE_PATH() + QStringLiteral("/snapshot-index");
}

bool valid_snapshot_id(const QString& id)
{
    static const QRegularExpression hex(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{8,64}")));
    return hex.match(id).hasMatch();
}

QString index_path_of(const QString& snapshot_id)
{
    return INDEX_FOLDER_PATH() + QLatin1Char('/') + snapshot_id + SUFFIX;
}

qint64 index_budget_bytes()
{
    bool ok = false;
    const double megabytes =
        config().value(QStringLiteral("general"), QStringLiteral("restore_index_budget_mb")).toDouble(&ok);
    // "inf" or a huge number would overflow into a negative budget that evicts everything.
    constexpr double MAX_MB = 1000.0 * 1000; // a terabyte
    const double usable = ok && megabytes >= 0 && !std::isnan(megabytes) ? std::min(megabytes, MAX_MB)
                                                                         : double(DEFAULT_INDEX_BUDGET_MB);
    return qint64(usable * 1000 * 1000);
}

QStringList plan_index_eviction(QList<IndexFile> files, qint64 budget, const QString& keep)
{
    std::sort(files.begin(), files.end(), [](const IndexFile& a, const IndexFile& b) {
        return a.last_opened != b.last_opened ? a.last_opened < b.last_opened : a.path < b.path;
    });
    qint64 total = 0;
    for (const IndexFile& file : files)
        total += file.size;
    QStringList doomed;
    for (const IndexFile& file : files) {
        if (total <= budget)
            break;
        if (file.path == keep)
            continue;
        doomed.append(file.path);
        total -= file.size;
    }
    return doomed;
}

QStringList plan_stale_indexes(const QList<std::pair<QString, IndexIdentity>>& indexes,
                               const QString& computer_id, const QSet<QString>& existing)
{
    QStringList stale;
    for (const auto& [path, identity] : indexes)
        if (identity.computer_id == computer_id && !existing.contains(identity.snapshot_id))
            stale.append(path);
    return stale;
}

Status save_snapshot_index(const QString& snapshot_id, const QByteArray& bytes)
{
    if (!valid_snapshot_id(snapshot_id))
        return Status::fail(QStringLiteral("%1 is no snapshot id").arg(snapshot_id));
    if (!folder_is_ours())
        return Status::fail(QStringLiteral("%1 is a link").arg(INDEX_FOLDER_PATH()));
    if (!QDir().mkpath(INDEX_FOLDER_PATH()))
        return Status::fail(QStringLiteral("cannot create the folder %1").arg(INDEX_FOLDER_PATH()));
    if (!is_windows())
        QFile::setPermissions(INDEX_FOLDER_PATH(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A cache needs no flush to the disk: an index cut short by a crash fails its checksum.
    return replace_file_quickly(index_path_of(snapshot_id), bytes);
}

void mark_index_opened(const QString& path)
{
    // Only an index that is still there: one deleted meanwhile must not come back as an empty file.
    QFile file(path);
    if (file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
}

void delete_index(const QString& path, const QString& why)
{
    if (QFile::remove(path) || !QFile::exists(path))
        get_logger().info(
            QStringLiteral("Snapshot index %1 deleted: %2.").arg(QFileInfo(path).fileName(), why));
    else
        get_logger().error(QStringLiteral("Snapshot index %1 could not be deleted.").arg(path));
}

void evict_indexes(const QString& keep)
{
    if (!folder_is_ours())
        return;
    delete_leftovers();
    QList<IndexFile> files;
    for (const QFileInfo& file : index_files())
        files.append({file.filePath(), file.size(), file.lastModified()});
    const qint64 budget = index_budget_bytes();
    for (const QString& path : plan_index_eviction(files, budget, keep))
        delete_index(path, QStringLiteral("the indexes outgrew their budget of %1 MB").arg(budget / 1000000));
}

void remove_stale_indexes(const QString& computer_id, const QSet<QString>& existing)
{
    QList<std::pair<QString, IndexIdentity>> indexes;
    for (const QFileInfo& file : index_files())
        if (const std::optional<IndexIdentity> identity = SnapshotIndex::read_identity(file.filePath()))
            indexes.append({file.filePath(), *identity});
    for (const QString& path : plan_stale_indexes(indexes, computer_id, existing))
        delete_index(path, QStringLiteral("its snapshot no longer exists"));
}
