/*
 * Writes and reads the file that lists which paths a snapshot added, removed or modified. A
 * fixed-size header comes first, then a directory of blocks, then the compressed blocks; added and
 * removed paths fill the blocks of one part, modified paths those of the other. ChangeListWriter
 * takes records through add() and lays out the file in finish(). open_file checks the header and
 * directory and leaves the blocks on disk, where find and read_all fetch and check them when
 * asked. Records must arrive in record order, because find searches by first path and read_all
 * merges two sorted parts.
 */
#include "changefile.h"

#include "snapshots/checksum.h"
#include "snapshots/headerfields.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {
using namespace headerfields;
constexpr char MAGIC[8] = {'S', 'T', 'V', 'C', 'H', 'N', 'G', 'S'};
// Reads as 0x04030201 when the bytes are in the other order, so parse_header refuses such a file,
// whose block checksums would come out reversed too.
constexpr uint32_t BYTE_ORDER_MARK = 0x01020304;
// A block stays below this once uncompressed: 256 records of the longest paths the engine lists.
constexpr qsizetype MAX_BLOCK_BYTES = 64 << 20;

// Header fields, by offset.
constexpr int AT_VERSION = 8;
constexpr int AT_BYTE_ORDER = 12;
// Covers the header, with this field as zero, and the directory. The blocks are not included;
// their own checksums stand in the directory, so a file can be opened without reading them.
constexpr int AT_CHECKSUM = 16;
constexpr int AT_FILE_SIZE = 24;
constexpr int AT_DIRECTORY_SIZE = 32;
constexpr int AT_BLOCKS = 40;
constexpr int AT_RECORDS = 48;
constexpr int AT_SNAPSHOT_TIME = 56;
constexpr int AT_PREVIOUS_TIME = 64;
constexpr int AT_COUNTS = 72; // five u64
// The counts end at 72 + 5 * 8 = 112; bytes 112 to 127 stay zero from the fill in finish().
constexpr int AT_SNAPSHOT_ID = 128;
constexpr int AT_COMPUTER_ID = AT_SNAPSHOT_ID + ID_FIELD;
constexpr int AT_PREVIOUS_ID = AT_COMPUTER_ID + ID_FIELD;
// The directory starts right at HEADER_SIZE, so the last id field must end before it.
static_assert(AT_PREVIOUS_ID + ID_FIELD <= ChangeList::HEADER_SIZE);

// Takes an optional second range so that header and directory can be summed together without being
// joined in memory.
uint64_t checksum_of(const char* data, size_t size, const char* more = nullptr, size_t more_size = 0)
{
    Checksum sum;
    sum.add(data, size);
    if (more)
        sum.add(more, more_size);
    return sum.finish();
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02,
// and 0 takes one byte.
void put_varint(QByteArray& out, uint64_t value)
{
    while (value >= 0x80) {
        out.append(char(uint8_t(value) | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

// Moves the sign into the lowest bit so that small numbers of either sign stay short as varints:
// 0, -1, 1, -2 become 0, 1, 2, 3. Cast directly, -1 would take ten bytes.
uint64_t zigzag(int64_t value)
{
    return (uint64_t(value) << 1) ^ uint64_t(value >> 63);
}

// The lowest bit turns into a mask of all zeros or all ones: 3 gives 1 ^ -1 = -2.
int64_t unzigzag(uint64_t value)
{
    return int64_t(value >> 1) ^ -int64_t(value & 1);
}

// Reads what a writer wrote, never past the end: a damaged block gives an error.
class Reader
{
public:
    // Keeps pointers into the caller's buffer and copies nothing, so the buffer must outlive the
    // reader and whatever bytes() hands out.
    Reader(const char* data, qsizetype size) : m_at(data), m_end(data + size) {}
    bool varint(uint64_t& value)
    {
        value = 0;
        // Shifts run from 0 to 63, which allows ten bytes, enough for 64 bits. A tenth byte that
        // still asks for more is refused.
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_at == m_end)
                return false;
            const uint8_t byte = uint8_t(*m_at++);
            value |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return true;
        }
        return false;
    }
    bool byte(uint8_t& value)
    {
        if (m_at == m_end)
            return false;
        value = uint8_t(*m_at++);
        return true;
    }
    bool bytes(uint64_t count, const char*& start)
    {
        // Compared with the bytes left before the pointer moves, so a huge count from a damaged
        // file cannot carry m_at past the end.
        if (count > uint64_t(m_end - m_at))
            return false;
        start = m_at;
        m_at += count;
        return true;
    }
    bool at_end() const { return m_at == m_end; }

private:
    const char* m_at;
    const char* m_end;
};

// Stores a path as the length it shares with the one before plus the rest: after /a/b.txt,
// /a/c.txt is written as 3 shared bytes, 5 new ones and "c.txt". An empty previous path stores the
// whole path. decode_record must read the fields in exactly this order.
void encode_record(QByteArray& out, const PathChange& change, const QByteArray& previous_path)
{
    // The kind takes the two low bits and the folder mark is the bit worth 4, so a valid tag is at
    // most 7.
    out.append(char(uint8_t(change.kind) | (change.folder ? 4 : 0)));
    qsizetype shared = 0;
    const qsizetype most = std::min(previous_path.size(), change.path.size());
    while (shared < most && previous_path[shared] == change.path[shared])
        ++shared;
    put_varint(out, uint64_t(shared));
    put_varint(out, uint64_t(change.path.size() - shared));
    out.append(change.path.constData() + shared, change.path.size() - shared);
    // Only the side that exists is written: an added path has no old size or time, a removed one
    // no new ones.
    switch (change.kind) {
    case PathChange::Kind::Added:
        put_varint(out, change.new_size);
        put_varint(out, zigzag(change.new_modified));
        break;
    case PathChange::Kind::Removed:
        put_varint(out, change.old_size);
        put_varint(out, zigzag(change.old_modified));
        break;
    case PathChange::Kind::Modified:
        put_varint(out, change.old_size);
        put_varint(out, zigzag(change.old_modified));
        put_varint(out, change.new_size);
        // Mostly a short step from the old time.
        put_varint(out, zigzag(int64_t(uint64_t(change.new_modified) - uint64_t(change.old_modified))));
        break;
    }
}

// Reads the next record into `change`, whose path holds the record before it (or nothing).
bool decode_record(Reader& reader, PathChange& change)
{
    uint8_t tag = 0;
    uint64_t shared = 0;
    uint64_t rest = 0;
    const char* bytes = nullptr;
    // The conditions run left to right and so also read the fields in order. A low-bit value of 3
    // names no kind, a tag above 7 has unknown bits, and a shared length beyond the previous path
    // has nothing to copy from.
    if (!reader.byte(tag) || (tag & 3) > 2 || tag > 7 || !reader.varint(shared) ||
        shared > uint64_t(change.path.size()) || !reader.varint(rest) || !reader.bytes(rest, bytes))
        return false;
    change.kind = PathChange::Kind(tag & 3);
    change.folder = (tag & 4) != 0;
    // The same object is reused for record after record, so the side that this kind does not store
    // has to be cleared of the last record's values.
    change.old_size = 0;
    change.old_modified = SnapshotIndex::NO_TIME;
    change.new_size = 0;
    change.new_modified = SnapshotIndex::NO_TIME;
    // Keeps the shared beginning of the previous path and appends the rest, so a caller must leave
    // the path alone between two calls.
    change.path.truncate(qsizetype(shared));
    change.path.append(bytes, qsizetype(rest));
    uint64_t a = 0;
    uint64_t b = 0;
    switch (change.kind) {
    case PathChange::Kind::Added:
        if (!reader.varint(change.new_size) || !reader.varint(a))
            return false;
        change.new_modified = unzigzag(a);
        return true;
    case PathChange::Kind::Removed:
        if (!reader.varint(change.old_size) || !reader.varint(a))
            return false;
        change.old_modified = unzigzag(a);
        return true;
    case PathChange::Kind::Modified:
        if (!reader.varint(change.old_size) || !reader.varint(a) || !reader.varint(change.new_size) ||
            !reader.varint(b))
            return false;
        change.old_modified = unzigzag(a);
        // Undoes the subtraction in encode_record. Both use unsigned numbers, which wrap, where
        // signed overflow would be undefined. From 1000 to 1060 the step of 60 is stored as the
        // single byte 120.
        change.new_modified = int64_t(uint64_t(change.old_modified) + uint64_t(unzigzag(b)));
        return true;
    }
    return false;
}

// Expects HEADER_SIZE bytes. It tests the magic, version and byte order; the sizes and the
// checksum are left to open_file, which has the directory at hand.
std::optional<ChangeListHeader> parse_header(const char* header)
{
    if (std::memcmp(header, MAGIC, sizeof(MAGIC)) != 0 ||
        load<uint32_t>(header + AT_VERSION) != ChangeList::FORMAT_VERSION ||
        load<uint32_t>(header + AT_BYTE_ORDER) != BYTE_ORDER_MARK)
        return std::nullopt;
    ChangeListHeader parsed;
    parsed.snapshot_id = load_id(header + AT_SNAPSHOT_ID);
    parsed.computer_id = load_id(header + AT_COMPUTER_ID);
    parsed.previous_id = load_id(header + AT_PREVIOUS_ID);
    parsed.snapshot_time = load<int64_t>(header + AT_SNAPSHOT_TIME);
    parsed.previous_time = load<int64_t>(header + AT_PREVIOUS_TIME);
    parsed.counts.added_files = load<uint64_t>(header + AT_COUNTS);
    parsed.counts.added_folders = load<uint64_t>(header + AT_COUNTS + 8);
    parsed.counts.modified = load<uint64_t>(header + AT_COUNTS + 16);
    parsed.counts.removed_files = load<uint64_t>(header + AT_COUNTS + 24);
    parsed.counts.removed_folders = load<uint64_t>(header + AT_COUNTS + 32);
    parsed.records = load<uint64_t>(header + AT_RECORDS);
    return parsed;
}

} // namespace

ChangeListWriter::ChangeListWriter() = default;

// Within each part, records must come in record order. The order between the two parts does not
// matter here, as each part keeps its own block and previous path.
void ChangeListWriter::add(const PathChange& change)
{
    Part& part = m_parts[change.kind == PathChange::Kind::Modified ? 1 : 0];
    // The first path goes into the directory uncompressed, where find can search it without
    // opening a block.
    if (part.in_block == 0)
        part.first = change.path;
    encode_record(part.raw, change, part.previous);
    part.previous = change.path;
    ++m_records;
    switch (change.kind) {
    case PathChange::Kind::Added:
        ++(change.folder ? m_counts.added_folders : m_counts.added_files);
        break;
    case PathChange::Kind::Removed:
        ++(change.folder ? m_counts.removed_folders : m_counts.removed_files);
        break;
    case PathChange::Kind::Modified:
        ++m_counts.modified;
        break;
    }
    if (++part.in_block == ChangeList::RECORDS_PER_BLOCK)
        flush(part);
}

// Closes the current block. Clearing `previous` makes the next block's first record carry its full
// path, so a block can be decoded without the one before it. An empty block is skipped, which lets
// finish() call this for both parts in any state.
void ChangeListWriter::flush(Part& part)
{
    if (part.in_block == 0)
        return;
    part.blocks.push_back({qCompress(part.raw, 6), part.in_block, part.first});
    part.raw.clear();
    part.previous.clear();
    part.in_block = 0;
}

QByteArray ChangeListWriter::finish(ChangeListHeader header)
{
    // The counts and the record total come from the writer's own tally and replace what the caller
    // put in the header.
    header.counts = m_counts;
    header.records = m_records;
    // The directory: each part's blocks in turn, at their offsets as if the directory were empty (a
    // reader adds its size).
    QByteArray directory;
    // The offsets are varints inside the directory, so their values affect its length; leaving
    // that length out avoids the circle. A block noted at 1000 behind a directory of 200 bytes is
    // found at 1200.
    qint64 offset = ChangeList::HEADER_SIZE;
    uint64_t block_count = 0;
    // Part 0 goes entirely before part 1, so the blocks of a part lie together in the directory,
    // as the search in find requires.
    for (int part = 0; part < 2; ++part) {
        flush(m_parts[part]);
        for (const StoredBlock& block : m_parts[part].blocks) {
            put_varint(directory, uint64_t(part));
            put_varint(directory, uint64_t(offset));
            put_varint(directory, uint64_t(block.stored.size()));
            put_varint(directory, block.records);
            // Taken over the compressed bytes, so that scan_block can reject a damaged block
            // before it decompresses it.
            const uint64_t sum = checksum_of(block.stored.constData(), size_t(block.stored.size()));
            directory.append(reinterpret_cast<const char*>(&sum), 8);
            put_varint(directory, uint64_t(block.first.size()));
            directory.append(block.first);
            offset += block.stored.size();
            ++block_count;
        }
    }

    QByteArray file(ChangeList::HEADER_SIZE, '\0');
    char* at = file.data();
    std::memcpy(at, MAGIC, sizeof(MAGIC));
    store<uint32_t>(at + AT_VERSION, ChangeList::FORMAT_VERSION);
    store<uint32_t>(at + AT_BYTE_ORDER, BYTE_ORDER_MARK);
    // By now `offset` is the header plus all blocks, so adding the directory gives the length of
    // the whole file.
    store<uint64_t>(at + AT_FILE_SIZE, uint64_t(offset + directory.size()));
    store<uint64_t>(at + AT_DIRECTORY_SIZE, uint64_t(directory.size()));
    store<uint64_t>(at + AT_BLOCKS, block_count);
    store<uint64_t>(at + AT_RECORDS, header.records);
    store<int64_t>(at + AT_SNAPSHOT_TIME, header.snapshot_time);
    store<int64_t>(at + AT_PREVIOUS_TIME, header.previous_time);
    const ChangeCounts& counts = header.counts;
    store<uint64_t>(at + AT_COUNTS, counts.added_files);
    store<uint64_t>(at + AT_COUNTS + 8, counts.added_folders);
    store<uint64_t>(at + AT_COUNTS + 16, counts.modified);
    store<uint64_t>(at + AT_COUNTS + 24, counts.removed_files);
    store<uint64_t>(at + AT_COUNTS + 32, counts.removed_folders);
    store_id(at + AT_SNAPSHOT_ID, header.snapshot_id);
    store_id(at + AT_COMPUTER_ID, header.computer_id);
    store_id(at + AT_PREVIOUS_ID, header.previous_id);
    // Has to be the last field stored: the sum covers the other header fields and counts on its
    // own being zero still.
    store<uint64_t>(file.data() + AT_CHECKSUM, checksum_of(file.constData(), size_t(file.size()),
                                                           directory.constData(), size_t(directory.size())));
    file.reserve(qsizetype(offset) + directory.size());
    file.append(directory);
    // The same order as in the directory, or the offsets would point at the wrong blocks. Each
    // block's bytes are let go once they are copied, so the writer is used up afterwards.
    for (Part& part : m_parts)
        for (StoredBlock& block : part.blocks)
            file.append(std::exchange(block.stored, {}));
    return file;
}

QByteArray ChangeList::encode(ChangeListHeader header, const std::vector<PathChange>& changes)
{
    ChangeListWriter writer;
    for (const PathChange& change : changes)
        writer.add(change);
    return writer.finish(std::move(header));
}

// Lists every node the walk visits as added, with an empty old side, as if nothing had come before
// this snapshot.
QByteArray ChangeList::encode_whole(ChangeListHeader header, const SnapshotIndex& index)
{
    ChangeListWriter writer;
    walk_in_record_order(index, [&](int node, const QByteArray& path) {
        writer.add({PathChange::Kind::Added, index.is_folder(node), path, 0, SnapshotIndex::NO_TIME,
                    index.file_size(node), index.modified(node)});
    });
    return writer.finish(std::move(header));
}

// Reads just the header, not the directory, and so cannot compare the checksum that covers both.
std::optional<ChangeListHeader> ChangeList::read_header(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray header = file.read(HEADER_SIZE);
    if (header.size() != HEADER_SIZE)
        return std::nullopt;
    return parse_header(header.constData());
}

Result<SharedChangeList> ChangeList::open_file(const QString& path, const QString& snapshot_id)
{
    using Opened = Result<SharedChangeList>;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Opened::fail(file.errorString());
    QByteArray header = file.read(HEADER_SIZE);
    if (header.size() != HEADER_SIZE)
        return Opened::fail(QStringLiteral("it has no header"));
    const std::optional<ChangeListHeader> parsed = parse_header(header.constData());
    if (!parsed)
        return Opened::fail(QStringLiteral("it is not a change list of this version"));
    const uint64_t file_size = load<uint64_t>(header.constData() + AT_FILE_SIZE);
    const uint64_t directory_size = load<uint64_t>(header.constData() + AT_DIRECTORY_SIZE);
    // The full header was read, so a file_size equal to the real size is at least HEADER_SIZE and
    // the subtraction cannot wrap. This also bounds the directory read that follows.
    if (file_size != uint64_t(file.size()) || directory_size > file_size - HEADER_SIZE)
        return Opened::fail(QStringLiteral("its size does not match its header"));
    const QByteArray directory = file.read(qint64(directory_size));
    if (uint64_t(directory.size()) != directory_size)
        return Opened::fail(QStringLiteral("its directory cannot be read"));
    const uint64_t expected = load<uint64_t>(header.constData() + AT_CHECKSUM);
    // The sum was made with this field at zero, so it is cleared again once the expected value has
    // been taken out.
    store<uint64_t>(header.data() + AT_CHECKSUM, 0);
    if (checksum_of(header.constData(), size_t(header.size()), directory.constData(),
                    size_t(directory.size())) != expected)
        return Opened::fail(QStringLiteral("its checksum does not match"));
    if (parsed->snapshot_id != snapshot_id)
        return Opened::fail(QStringLiteral("it describes another snapshot"));

    std::unique_ptr<ChangeList> list(new ChangeList);
    list->m_path = path;
    list->m_file_size = qint64(file_size);
    list->m_header = *parsed;
    const uint64_t block_count = load<uint64_t>(header.constData() + AT_BLOCKS);
    Reader reader(directory.constData(), directory.size());
    for (uint64_t i = 0; i < block_count; ++i) {
        uint64_t part = 0;
        uint64_t offset = 0;
        uint64_t stored = 0;
        uint64_t records = 0;
        uint64_t first_size = 0;
        const char* sum = nullptr;
        const char* first = nullptr;
        if (!reader.varint(part) || part > 1 || !reader.varint(offset) || !reader.varint(stored) ||
            !reader.varint(records) || records > RECORDS_PER_BLOCK || !reader.bytes(8, sum) ||
            !reader.varint(first_size) || !reader.bytes(first_size, first))
            return Opened::fail(QStringLiteral("its directory is damaged"));
        // Turns the stored offset, counted without the directory, into the position in the file.
        offset += directory_size;
        // The offset is tested first and the size against what remains, so a huge stored size
        // cannot wrap round in a sum.
        if (offset > file_size || stored > file_size - offset)
            return Opened::fail(QStringLiteral("a block lies outside it"));
        // The first path is copied, since `first` points into a directory buffer that ends with
        // this function.
        list->m_blocks.push_back({Part(part), qint64(offset), uint32_t(stored), uint32_t(records),
                                  load<uint64_t>(sum), QByteArray(first, qsizetype(first_size))});
    }
    // Bytes left over mean that the block count and the directory disagree.
    if (!reader.at_end())
        return Opened::fail(QStringLiteral("its directory is damaged"));
    return Opened::ok(SharedChangeList(list.release()));
}

// Opens the file on first use, so a loop over several blocks shares one handle. Records reach
// `each` as they are decoded, before the block's end is checked: on a failure the caller must
// discard what it has gathered. The record is reused, so a callback has to copy what it keeps.
Status ChangeList::scan_block(QFile& file, const Block& block,
                              const std::function<void(const PathChange&)>& each) const
{
    if (!file.isOpen() && !file.open(QIODevice::ReadOnly))
        return Status::fail(QStringLiteral("%1 cannot be read").arg(m_path));
    if (!file.seek(block.offset))
        return Status::fail(QStringLiteral("%1 cannot be read").arg(m_path));
    const QByteArray stored = file.read(block.stored_size);
    if (stored.size() != qsizetype(block.stored_size) ||
        checksum_of(stored.constData(), size_t(stored.size())) != block.checksum)
        return Status::fail(QStringLiteral("a block of %1 is damaged").arg(m_path));
    // qCompress puts the size first; a damaged one could ask for any amount of memory.
    if (stored.size() < 4 || qFromBigEndian<quint32>(stored.constData()) > MAX_BLOCK_BYTES)
        return Status::fail(QStringLiteral("a block of %1 is damaged").arg(m_path));
    const QByteArray raw = qUncompress(stored);
    Reader reader(raw.constData(), raw.size());
    // Starts with an empty path, matching the writer, and carries each path over to the next
    // record.
    PathChange record;
    for (uint32_t i = 0; i < block.records; ++i) {
        if (!decode_record(reader, record))
            return Status::fail(QStringLiteral("a block of %1 is damaged").arg(m_path));
        each(record);
    }
    if (!reader.at_end())
        return Status::fail(QStringLiteral("a block of %1 is damaged").arg(m_path));
    return Status::ok();
}

Result<std::vector<PathChange>> ChangeList::find(std::string_view path) const
{
    using Records = Result<std::vector<PathChange>>;
    std::vector<PathChange> found;
    QFile file(m_path);
    for (const Part part : {Part::Presence, Part::Modified}) {
        // A path's records begin in the block before the first one that starts at or after it (or
        // in that block), and may run on through every block that starts with it.
        const auto first_of_part = std::find_if(m_blocks.begin(), m_blocks.end(),
                                                [part](const Block& block) { return block.part == part; });
        const auto end_of_part = std::find_if(first_of_part, m_blocks.end(),
                                              [part](const Block& block) { return block.part != part; });
        const auto at_or_after = std::lower_bound(
            first_of_part, end_of_part, path, [](const Block& block, std::string_view wanted) {
                return compare_paths(path_view(block.first_path), wanted) < 0;
            });
        // With blocks starting at /a, /m and /t, a search for /p lands on /t and steps back to /m.
        // A search for /m steps back to /a, where a first record for /m might be the last one. In
        // a part without blocks, start equals end_of_part and the loop does not run.
        const auto start = at_or_after == first_of_part ? first_of_part : at_or_after - 1;
        for (auto block = start; block != end_of_part; ++block) {
            // Blocks are in path order, so once one starts after the wanted path no later one can
            // hold it.
            if (compare_paths(path_view(block->first_path), path) > 0)
                break;
            const Status scanned = scan_block(file, *block, [&](const PathChange& record) {
                if (path_view(record.path) == path)
                    found.push_back(record);
            });
            if (!scanned)
                return Records::fail(scanned.error());
        }
    }
    // The matches were gathered part by part; sorting puts them into the order that read_all
    // returns.
    std::sort(found.begin(), found.end(), change_before);
    return Records::ok(std::move(found));
}

// Blocks of the other part are passed over without being read. The result is in the order in which
// the records were added.
Result<std::vector<PathChange>> ChangeList::read_part(Part part) const
{
    using Records = Result<std::vector<PathChange>>;
    std::vector<PathChange> all;
    QFile file(m_path);
    for (const Block& block : m_blocks) {
        if (block.part != part)
            continue;
        const Status scanned =
            scan_block(file, block, [&](const PathChange& record) { all.push_back(record); });
        if (!scanned)
            return Records::fail(scanned.error());
    }
    return Records::ok(std::move(all));
}

Result<std::vector<PathChange>> ChangeList::read_all() const
{
    using Records = Result<std::vector<PathChange>>;
    Records presence = read_part(Part::Presence);
    if (!presence)
        return presence;
    const Records modified = read_part(Part::Modified);
    if (!modified)
        return modified;
    std::vector<PathChange> all = std::move(presence).value();
    const size_t middle = all.size();
    all.insert(all.end(), modified->begin(), modified->end());
    // Merging needs both halves sorted by change_before already, which holds when the records were
    // added in that order.
    std::inplace_merge(all.begin(), all.begin() + qsizetype(middle), all.end(), change_before);
    return Records::ok(std::move(all));
}
