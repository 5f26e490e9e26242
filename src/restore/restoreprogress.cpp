#include "restoreprogress.h"

#include <algorithm>
#include <set>
#include <vector>

namespace {
// How long the engine must have written before its rate gives a time left.
constexpr qint64 RATE_AFTER_MS = 5 * 1000;
} // namespace

ChosenSize chosen_size(const SnapshotIndex& index, const QStringList& filter_paths)
{
    std::vector<int> pending;
    // The folders above the chosen paths, each once.
    std::set<std::string> above;
    if (filter_paths.isEmpty()) {
        pending.push_back(SnapshotIndex::ROOT);
    } else {
        for (const QString& path : filter_paths) {
            const std::string wanted = path.toUtf8().toStdString();
            const int node = index.find(wanted);
            if (node < 0)
                continue;
            pending.push_back(node);
            for (size_t slash = wanted.find('/', 1); slash != std::string::npos;
                 slash = wanted.find('/', slash + 1))
                above.insert(wanted.substr(0, slash));
        }
    }
    ChosenSize size;
    size.folders = qint64(above.size());
    while (!pending.empty()) {
        const int node = pending.back();
        pending.pop_back();
        if (index.is_folder(node)) {
            if (node != SnapshotIndex::ROOT)
                ++size.folders;
            for (const int child : index.children(node))
                pending.push_back(child);
            continue;
        }
        ++size.files;
        size.bytes += qint64(index.file_size(node));
    }
    return size;
}

std::optional<EngineRestoreStatus> engine_restore_status(const QJsonObject& message)
{
    const QString type = message.value(QStringLiteral("message_type")).toString();
    const bool summary = type == QLatin1String("summary");
    if (!summary && type != QLatin1String("status"))
        return std::nullopt;
    EngineRestoreStatus status;
    status.summary = summary;
    status.files_restored = message.value(QStringLiteral("files_restored")).toInteger();
    status.total_bytes = message.value(QStringLiteral("total_bytes")).toInteger();
    status.bytes_restored = message.value(QStringLiteral("bytes_restored")).toInteger();
    status.percent =
        summary ? 100.0
                : std::clamp(message.value(QStringLiteral("percent_done")).toDouble() * 100.0, 0.0, 100.0);
    return status;
}

void RestoreMeter::start_run(int run, int runs)
{
    m_bytes_before += m_run_bytes;
    // Each run counts the folders it makes among its files, those above its paths included: what a
    // run leaves, less every folder there is, is never more than the files it wrote.
    m_files_before += std::max<qint64>(0, m_run_files - m_total.folders);
    m_run_bytes = 0;
    m_run_files = 0;
    m_run = run;
    m_runs = std::max(runs, 1);
    m_status.total_files = m_total.files;
    m_status.total_bytes = m_total.bytes;
}

void RestoreMeter::engine_status(const EngineRestoreStatus& status, qint64 elapsed_ms)
{
    m_status.waiting_for_lock = false;
    m_run_bytes = std::max(m_run_bytes, status.bytes_restored);
    m_run_files = std::max(m_run_files, status.files_restored);
    const qint64 bytes = m_bytes_before + m_run_bytes;
    double share = 0;
    if (m_total.bytes > 0) {
        share = 100.0 * double(bytes) / double(m_total.bytes);
    } else {
        // No index: each run's own share, and its own total when it is the only one.
        share = (m_run * 100.0 + status.percent) / m_runs;
        if (m_runs == 1)
            m_status.total_bytes = status.total_bytes;
    }
    // Short of 100 until the check: the engine may still be finishing the last file.
    m_status.percent = std::max(m_status.percent, std::min(99.99, share));
    m_status.bytes = std::max(m_status.bytes, bytes);
    if (m_total.files > 0)
        m_status.files = std::max(
            m_status.files, std::clamp(m_files_before + std::max<qint64>(0, m_run_files - m_total.folders),
                                       qint64(0), m_total.files));

    const qint64 total = m_status.total_bytes;
    if (bytes <= 0 || total <= 0)
        return;
    if (!m_first_bytes_ms) {
        m_first_bytes_ms = elapsed_ms;
        m_first_bytes = bytes;
        return;
    }
    const qint64 since = elapsed_ms - *m_first_bytes_ms;
    const qint64 gained = bytes - m_first_bytes;
    if (since < RATE_AFTER_MS || gained <= 0 || total <= bytes) {
        m_status.seconds_left.reset();
        return;
    }
    const double rate = double(gained) / double(since); // bytes a millisecond
    m_status.seconds_left = qint64(double(total - bytes) / rate / 1000.0 + 0.5);
}

void RestoreMeter::waiting_for_lock(bool waiting)
{
    m_status.waiting_for_lock = waiting;
}

void RestoreMeter::checked()
{
    m_status.percent = 100;
    m_status.files = m_total.files;
    if (m_status.total_bytes > 0)
        m_status.bytes = m_status.total_bytes;
    m_status.seconds_left.reset();
    m_status.waiting_for_lock = false;
}

QString restore_percent_text(double percent)
{
    return QString::number(percent, 'f', 2);
}
