#pragma once

#include "foundation/result.h"
#include "snapshots/indexdiff.h"

#include <QByteArray>
#include <QString>

class QFile;

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

// What one snapshot's change list says of itself: which snapshot it belongs to, which one it is
// measured from (none: the list is the whole snapshot, each node added), their times and the counts.
struct ChangeListHeader
{
    QString snapshot_id;
    QString computer_id;
    QString previous_id;
    int64_t snapshot_time = 0; // seconds since 1970 (UTC)
    int64_t previous_time = 0;
    ChangeCounts counts;
    uint64_t records = 0;

    bool whole() const { return previous_id.isEmpty(); }
};

// One snapshot's change list as a file: small enough to keep for every snapshot, and read one block
// at a time, so that a question about one path touches one block of each list.
//
// Layout, numbers little-endian: a header of HEADER_SIZE bytes (magic, format version, the checksum
// of the header and the directory, the sizes, times, counts and ids), the directory (per block: its
// part, offset, stored size, record count, checksum and first path), then the blocks. A block holds
// up to RECORDS_PER_BLOCK records in record order, each path written as what it shares with the one
// before and the rest, the numbers as variable-length integers, and is compressed. The additions and
// removals lie in one part and the modifications in another, so that the question for deleted files
// never reads the modifications.
class ChangeList
{
public:
    static constexpr uint32_t FORMAT_VERSION = 1;
    static constexpr int HEADER_SIZE = 512;
    static constexpr int RECORDS_PER_BLOCK = 256;
    enum class Part : uint8_t
    {
        Presence = 0, // added and removed
        Modified = 1,
    };

    // The file's bytes; `changes` in record order.
    static QByteArray encode(ChangeListHeader header, const std::vector<PathChange>& changes);
    // The file's bytes of a whole snapshot, each node added, made as the index is walked: no list of
    // its records is held.
    static QByteArray encode_whole(ChangeListHeader header, const SnapshotIndex& index);
    // Reads and checks the header and the directory; the blocks are read, and checked, when asked for.
    static Result<std::shared_ptr<const ChangeList>> open_file(const QString& path,
                                                               const QString& snapshot_id);
    // The header alone, unchecked beyond its magic and version (for listing a folder).
    static std::optional<ChangeListHeader> read_header(const QString& path);

    const ChangeListHeader& header() const { return m_header; }
    const QString& path() const { return m_path; }
    qint64 file_size() const { return m_file_size; }

    // The records of one path (none, one, or a removal and an addition), in record order.
    Result<std::vector<PathChange>> find(std::string_view path) const;
    // Every record of a part, or of both, in record order.
    Result<std::vector<PathChange>> read_part(Part part) const;
    Result<std::vector<PathChange>> read_all() const;

private:
    struct Block
    {
        Part part;
        qint64 offset;
        uint32_t stored_size;
        uint32_t records;
        uint64_t checksum;
        QByteArray first_path;
    };
    ChangeList() = default;
    // Reads one block through `file` (opened on first use) and hands each record to `each`; the
    // record's storage is reused for the next one.
    Status scan_block(QFile& file, const Block& block,
                      const std::function<void(const PathChange&)>& each) const;

    QString m_path;
    qint64 m_file_size = 0;
    ChangeListHeader m_header;
    std::vector<Block> m_blocks;
};

using SharedChangeList = std::shared_ptr<const ChangeList>;

// Makes a change list's bytes from records given one at a time in record order; only the compressed
// blocks are held. The header's counts come from the records.
class ChangeListWriter
{
public:
    ChangeListWriter();
    void add(const PathChange& change);
    QByteArray finish(ChangeListHeader header);

private:
    struct StoredBlock
    {
        QByteArray stored;
        uint32_t records;
        QByteArray first;
    };
    // The additions and removals, then the modifications.
    struct Part
    {
        QByteArray raw;
        QByteArray previous;
        QByteArray first;
        uint32_t in_block = 0;
        std::vector<StoredBlock> blocks;
    };
    void flush(Part& part);

    Part m_parts[2];
    ChangeCounts m_counts;
    uint64_t m_records = 0;
};
