/*
 * Makes, records and removes the folders a restore writes into before its files are moved into
 * place. A folder's path goes into a text journal before the folder is made and comes off only
 * once the folder is gone, so a crash in between leaves a line to clean up by. The clean-up of
 * stale folders goes through the whole journal and can't tell a folder in use from a leftover, so
 * it must run before a restore starts.
 */
#include "staging.h"

#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "platform/moveinplace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>

namespace {
// Held over the whole reading, changing and writing of the journal; otherwise two restores could
// each write back a list that lacks the other's line.
QMutex journal_mutex;

QString journal_path()
{
    return HOME_PATH() + QStringLiteral("/restore-staging.txt");
}

QStringList read_journal()
{
    const std::optional<QString> text = get_generic(journal_path());
    return text ? text->split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
}

Status write_journal(const QStringList& lines)
{
    // An empty journal is no file at all, which read_journal gives back as an empty list.
    if (lines.isEmpty()) {
        QFile::remove(journal_path());
        return Status::ok();
    }
    return write_file_atomically(journal_path(),
                                 (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

QString existing_folder_at_or_above(QString path)
{
    // Climbs one folder at a time: for /mnt/disk/a/b with only /mnt/disk there, it tries b, then
    // a, and returns /mnt/disk. The root is its own parent, which ends the loop.
    while (!path.isEmpty() && !QFileInfo(path).isDir()) {
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            return {};
        path = parent;
    }
    return path;
}

// Asked before a tree is removed, so that a journal line naming an ordinary folder, a file or a
// link deletes nothing.
bool is_staging_folder(const QString& path)
{
    const QFileInfo info(path);
    return info.fileName().startsWith(RESTORE_STAGING_PREFIX) && info.isDir() && !info.isSymLink();
}
} // namespace

Result<QString> make_staging_folder(const QString& destination_folder)
{
    const QString existing = existing_folder_at_or_above(destination_folder);
    const QString data = TMP_PATH();
    QDir().mkpath(data);
    // The data directory's folder when it shares the destination's file system: nothing shows up at
    // the destination then. Else a hidden folder there; a destination that cannot take one is
    // reached from the data directory, each file copied in beside its place and renamed.
    QString parent = data;
    if (!existing.isEmpty() && !same_file_system(data, existing) && QFileInfo(existing).isWritable())
        parent = existing;
    const QString staging = QDir(parent).filePath(
        RESTORE_STAGING_PREFIX + QString::number(QRandomGenerator::global()->generate64(), 36));
    QMutexLocker locker(&journal_mutex);
    QStringList journal = read_journal();
    journal.append(staging);
    // Without a journal line a crash would leave the folder behind unnoticed, so none is made.
    if (const Status noted = write_journal(journal); !noted)
        return Result<QString>::fail(noted.error());
    // mkdir also fails when the name is taken, so two restores can't end up in one folder. The
    // line just noted is taken back.
    if (!QDir().mkdir(staging)) {
        journal.removeAll(staging);
        write_journal(journal);
        return Result<QString>::fail(parent);
    }
    QFile::setPermissions(staging, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return Result<QString>::ok(staging);
}

void remove_staging_folder(const QString& staging)
{
    if (is_staging_folder(staging))
        remove_tree(staging);
    if (QFileInfo::exists(staging)) {
        // Kept in the journal: the next start tries again.
        get_logger().error(
            QStringLiteral("The restore's staging folder %1 could not be removed.").arg(staging));
        return;
    }
    QMutexLocker locker(&journal_mutex);
    QStringList journal = read_journal();
    journal.removeAll(staging);
    write_journal(journal);
}

void remove_stale_staging_folders()
{
    QMutexLocker locker(&journal_mutex);
    QStringList left;
    // Lines that no longer name a staging folder are dropped, and folders that resist removal stay
    // listed for the next try.
    for (const QString& staging : read_journal()) {
        if (!is_staging_folder(staging))
            continue;
        get_logger().info(QStringLiteral("Removing what an interrupted restore left in %1").arg(staging));
        remove_tree(staging);
        if (QFileInfo::exists(staging))
            left.append(staging);
    }
    write_journal(left);
}
