/*
 * Sizes up a restore and tells how far it has come. The chosen paths are added up from the
 * snapshot index and a folder walk counts what has arrived; the meter compares the two totals.
 * Counted bytes and the engine's own percentage both feed one percentage, where the higher value
 * wins, so either source may lag or be absent.
 */
#include "restoreprogress.h"

#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <vector>

ChosenSize chosen_size(const SnapshotIndex& index, const QStringList& filter_paths)
{
    std::vector<int> pending;
    if (filter_paths.isEmpty()) {
        pending.push_back(SnapshotIndex::ROOT);
    } else {
        for (const QString& path : filter_paths) {
            // A path the index does not know gives a negative node and adds nothing to the total.
            const int node = index.find(path.toUtf8().toStdString());
            if (node >= 0)
                pending.push_back(node);
        }
    }
    ChosenSize size;
    // The stack replaces recursion. A path listed together with its parent folder would be counted
    // twice, so the filters must not overlap.
    while (!pending.empty()) {
        const int node = pending.back();
        pending.pop_back();
        if (index.is_folder(node)) {
            for (const int child : index.children(node))
                pending.push_back(child);
            continue;
        }
        ++size.files;
        size.bytes += qint64(index.file_size(node));
    }
    return size;
}

ChosenSize arrived_size(const QString& folder)
{
    ChosenSize size;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        ++size.files;
        size.bytes += info.size();
    }
    return size;
}

void RestoreMeter::arrived(ChosenSize arrived, qint64 elapsed_ms)
{
    m_status.files = std::max(m_status.files, std::min(arrived.files, m_total.files));
    m_status.total_files = m_total.files;
    if (m_total.bytes > 0) {
        // Short of 100 until the check: the engine may still be writing the last file.
        const double share = std::min(99.99, 100.0 * double(arrived.bytes) / double(m_total.bytes));
        m_status.percent = std::max(m_status.percent, share);
    }
    if (arrived.bytes <= 0)
        return;
    // The first count above zero is only the baseline, which keeps the engine's start-up time out
    // of the rate.
    if (!m_first_bytes_ms) {
        m_first_bytes_ms = elapsed_ms;
        m_first_bytes = arrived.bytes;
        return;
    }
    const qint64 since = elapsed_ms - *m_first_bytes_ms;
    const qint64 gained = arrived.bytes - m_first_bytes;
    if (since < 60 * 1000 || gained <= 0 || m_total.bytes <= arrived.bytes) {
        m_status.seconds_left.reset();
        return;
    }
    // With 1000 MB in total, 100 MB at 5 s and 400 MB at 65 s, 300 MB came in 60 s; the other 600
    // MB need 120 s.
    const double rate = double(gained) / double(since); // bytes a millisecond
    m_status.seconds_left = qint64(double(m_total.bytes - arrived.bytes) / rate / 1000.0);
}

void RestoreMeter::engine_share(int run, int runs, double percent)
{
    // Run 1 of 4 at 50 percent gives (100 + 50) / 4 = 37.5.
    const double share = (run * 100.0 + std::clamp(percent, 0.0, 100.0)) / std::max(runs, 1);
    m_status.percent = std::max(m_status.percent, std::min(99.99, share));
}

void RestoreMeter::checked()
{
    m_status.percent = 100;
    m_status.files = m_total.files;
    m_status.seconds_left.reset();
}

RestoreStatus RestoreMeter::status() const
{
    // The total is filled in here because the stored status gets it only with the first arrived()
    // call.
    RestoreStatus status = m_status;
    status.total_files = m_total.files;
    return status;
}

QString restore_percent_text(double percent)
{
    return QString::number(percent, 'f', 2);
}
