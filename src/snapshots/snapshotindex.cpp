/*
 * Turns a finished children map into one contiguous block of bytes and answers questions about the
 * tree straight from such a block. encode numbers the nodes, writes the arrays and puts the
 * checksum in last. from_bytes and open_file verify a block held in memory or in a file, then
 * adopt points the index at the arrays inside it. The accessors load single values by node number
 * and check what they load before using it as a position. The index owns the buffer or the mapped
 * file, so its pointers, and the name views it hands out, last as long as it does.
 */
#include "snapshotindex.h"

#include "snapshots/checksum.h"
#include "snapshots/headerfields.h"
#include "snapshots/treequeries.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
using namespace headerfields;
constexpr char MAGIC[8] = {'S', 'T', 'V', 'I', 'N', 'D', 'E', 'X'};
// Its four bytes all differ, so read in the opposite byte order it gives 0x04030201 and the header
// is refused.
constexpr uint32_t BYTE_ORDER_MARK = 0x01020304;
// The flags are bits that share one byte per node, so a new one needs a bit of its own.
constexpr uint8_t FOLDER_FLAG = 1;
constexpr uint8_t NON_ASCII_FLAG = 2;

// Header fields, by offset.
constexpr int AT_VERSION = 8;
constexpr int AT_BYTE_ORDER = 12;
constexpr int AT_COUNT = 16;
constexpr int AT_NAME_BYTES = 24;
constexpr int AT_FILE_SIZE = 32;
constexpr int AT_CHECKSUM = 40;
// The two id fields lie one after the other and must end before HEADER_SIZE, where the first array
// begins.
constexpr int AT_SNAPSHOT_ID = 64;
constexpr int AT_COMPUTER_ID = AT_SNAPSHOT_ID + ID_FIELD;

// Offsets from the start of the block rather than pointers, so the same values serve encode, which
// writes a buffer, and adopt, which reads a buffer or a mapping.
struct Layout
{
    qint64 sizes, modified, parents, first_children, name_offsets, flags, names, total;
};

// Lays the arrays end to end without padding, so they may be unaligned. For 3 nodes and 10 name
// bytes: sizes at 512, modified at 536, parents at 560, first_children at 572, name_offsets at
// 588, flags at 604, names at 607, total 617. The order of the calls to take is the file format;
// changing it makes existing files unreadable.
Layout layout_of(uint64_t count, uint64_t name_bytes)
{
    Layout layout{};
    qint64 at = SnapshotIndex::HEADER_SIZE;
    const auto take = [&](uint64_t bytes) {
        const qint64 start = at;
        at += qint64(bytes);
        return start;
    };
    layout.sizes = take(8 * count);
    layout.modified = take(8 * count);
    layout.parents = take(4 * count);
    // One entry more than there are nodes: a node's run ends where the next node's begins, and the
    // last node needs an end too. The name offsets work the same way.
    layout.first_children = take(4 * (count + 1));
    layout.name_offsets = take(4 * (count + 1));
    layout.flags = take(count);
    layout.names = take(name_bytes);
    layout.total = at;
    return layout;
}

// The checksum of a whole index: its header with the checksum field as zeros, then the rest.
uint64_t header_checksum_part(Checksum& sum, const uchar* header)
{
    // Works on a copy because the header may be const or a caller's own buffer. Writing and
    // checking both come through here, so they sum the same bytes; the stored checksum is returned
    // for the caller to compare.
    char copy[SnapshotIndex::HEADER_SIZE];
    std::memcpy(copy, header, sizeof(copy));
    std::memset(copy + AT_CHECKSUM, 0, 8);
    sum.add(copy, sizeof(copy));
    return load<uint64_t>(header + AT_CHECKSUM);
}

// What a header says, when it is one of this format.
struct Header
{
    uint32_t count = 0;
    uint64_t name_bytes = 0;
    uint64_t file_size = 0;
    IndexIdentity identity;
};

// Proves that the block has exactly the length its counts call for, which is what lets adopt form
// its pointers without further checks. The content of the arrays is not looked at here.
Result<Header> read_header(const uchar* data, qint64 size)
{
    // The size comes first, since every later read takes for granted that HEADER_SIZE bytes are
    // there.
    if (size < SnapshotIndex::HEADER_SIZE || std::memcmp(data, MAGIC, sizeof(MAGIC)) != 0)
        return Result<Header>::fail(QStringLiteral("it is no snapshot index"));
    if (load<uint32_t>(data + AT_VERSION) != SnapshotIndex::FORMAT_VERSION ||
        load<uint32_t>(data + AT_BYTE_ORDER) != BYTE_ORDER_MARK)
        return Result<Header>::fail(QStringLiteral("it has format version %1, not %2")
                                        .arg(load<uint32_t>(data + AT_VERSION))
                                        .arg(SnapshotIndex::FORMAT_VERSION));
    Header header;
    header.count = load<uint32_t>(data + AT_COUNT);
    header.name_bytes = load<uint64_t>(data + AT_NAME_BYTES);
    header.file_size = load<uint64_t>(data + AT_FILE_SIZE);
    header.identity = {load_id(data + AT_SNAPSHOT_ID), load_id(data + AT_COMPUTER_ID)};
    // The bound on name_bytes and the 32-bit count keep the sums in layout_of far below the limit
    // of qint64. Each node takes 29 bytes besides its name, so 3 nodes with 10 name bytes must
    // give 512 + 87 + 8 + 10 = 617. At least one node is required because the root always exists.
    if (header.count < 1 || header.name_bytes > (uint64_t(1) << 32) ||
        uint64_t(layout_of(header.count, header.name_bytes).total) != header.file_size)
        return Result<Header>::fail(QStringLiteral("its header is inconsistent"));
    if (uint64_t(size) != header.file_size)
        return Result<Header>::fail(
            QStringLiteral("it has %1 bytes instead of %2").arg(size).arg(header.file_size));
    return Result<Header>::ok(header);
}
} // namespace

// Works in two passes: the first fixes the numbering and adds up the name bytes, the second writes
// the values. If the root holds a file b and a folder a, and a holds c, the numbers are root 0, a
// 1, b 2, c 3 and first_children is 1, 3, 4, 4, 4.
QByteArray SnapshotIndex::encode(const ChildrenMap& map, const IndexIdentity& identity)
{
    const uint32_t count = uint32_t(map.size());
    const auto folder = [&](int node) { return map.is_folder(node) || map.listed_as_folder(node); };
    // Breadth-first numbering: each folder's children, in the order they are shown, get the next
    // numbers.
    std::vector<int> order;
    order.reserve(count);
    order.push_back(ChildrenMap::ROOT);
    std::vector<uint32_t> first_children(size_t(count) + 1);
    // The vector is its own queue: it grows while it is walked, so the loop goes by index and asks
    // for the size each time. It ends when the last node has added no children.
    for (size_t i = 0; i < order.size(); ++i) {
        // Noted before the children are appended, so it is the number the first of them will get.
        // A node without children gets the same value as the node after it, which makes its run
        // empty.
        first_children[i] = uint32_t(order.size());
        const std::span<const int> children = map.children(order[i]);
        const size_t begin = order.size();
        order.insert(order.end(), children.begin(), children.end());
        // The engine lists each folder in name order: then only the folders move to the front.
        const auto by_name = [&](int a, int b) { return map.name_utf8(a) < map.name_utf8(b); };
        if (!std::is_sorted(order.begin() + qsizetype(begin), order.end(), by_name))
            std::sort(order.begin() + qsizetype(begin), order.end(), by_name);
        // The partition must be stable to keep the name order within the folders and within the
        // files.
        std::stable_partition(order.begin() + qsizetype(begin), order.end(), folder);
    }
    first_children[count] = count;
    // The inverse of order: from a node's number in the map to its number in the index. Parents
    // come from the map in the old numbering and are translated through it.
    std::vector<uint32_t> number_of(count);
    uint64_t name_bytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        number_of[size_t(order[i])] = i;
        name_bytes += map.name_utf8(order[i]).size();
    }

    const Layout layout = layout_of(count, name_bytes);
    // The buffer starts uninitialized, which is sound because the header is zeroed below and the
    // loop and the two closing entries fill every array to its end.
    QByteArray bytes(layout.total, Qt::Uninitialized);
    char* data = bytes.data();
    prefer_huge_pages(data, size_t(layout.total));
    // Zeroing also covers the gaps between the fields, so equal input gives equal bytes and no
    // leftover memory reaches the file or the checksum.
    std::memset(data, 0, HEADER_SIZE);
    std::memcpy(data, MAGIC, sizeof(MAGIC));
    store<uint32_t>(data + AT_VERSION, FORMAT_VERSION);
    store<uint32_t>(data + AT_BYTE_ORDER, BYTE_ORDER_MARK);
    store<uint32_t>(data + AT_COUNT, count);
    store<uint64_t>(data + AT_NAME_BYTES, name_bytes);
    store<uint64_t>(data + AT_FILE_SIZE, uint64_t(layout.total));
    store_id(data + AT_SNAPSHOT_ID, identity.snapshot_id);
    store_id(data + AT_COMPUTER_ID, identity.computer_id);

    uint32_t name_offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int old = order[i];
        const std::string_view name = map.name_utf8(old);
        store<uint64_t>(data + layout.sizes + 8 * qint64(i), map.file_size(old));
        store<int64_t>(data + layout.modified + 8 * qint64(i), map.modified(old));
        store<uint32_t>(data + layout.parents + 4 * qint64(i), number_of[size_t(map.parent(old))]);
        store<uint32_t>(data + layout.first_children + 4 * qint64(i), first_children[i]);
        store<uint32_t>(data + layout.name_offsets + 4 * qint64(i), name_offset);
        // In UTF-8 every byte of a character outside ASCII is 0x80 or higher. The cast is needed
        // because char may be signed, and such bytes would then compare as negative.
        const bool non_ascii =
            std::any_of(name.begin(), name.end(), [](char c) { return uint8_t(c) >= 0x80; });
        data[layout.flags + i] = char((folder(old) ? FOLDER_FLAG : 0) | (non_ascii ? NON_ASCII_FLAG : 0));
        if (!name.empty()) // the root's name is empty, and may have no bytes at all
            std::memcpy(data + layout.names + name_offset, name.data(), name.size());
        name_offset += uint32_t(name.size());
    }
    // The closing entries: the end of the last node's children and the end of the last name.
    store<uint32_t>(data + layout.first_children + 4 * qint64(count), count);
    store<uint32_t>(data + layout.name_offsets + 4 * qint64(count), name_offset);

    // Comes last, since it covers everything written above; a later change to any other byte would
    // make the block fail its check.
    Checksum sum;
    header_checksum_part(sum, reinterpret_cast<const uchar*>(data));
    sum.add(data + HEADER_SIZE, size_t(layout.total - HEADER_SIZE));
    store<uint64_t>(data + AT_CHECKSUM, sum.finish());
    return bytes;
}

// The last step of both ways to open an index. `data` must point into the buffer or mapping that
// `index` already owns, because only raw pointers into it are kept. The checksum is the callers'
// task; the header is read here for the counts and the identity.
Result<std::shared_ptr<const SnapshotIndex>> SnapshotIndex::adopt(std::unique_ptr<SnapshotIndex> index,
                                                                  const uchar* data, qint64 size,
                                                                  const QString& snapshot_id)
{
    const Result<Header> header = read_header(data, size);
    if (!header)
        return Result<std::shared_ptr<const SnapshotIndex>>::fail(header.error());
    // A sound index of another snapshot is refused too, so a file under the wrong name cannot show
    // the wrong tree.
    if (header->identity.snapshot_id != snapshot_id)
        return Result<std::shared_ptr<const SnapshotIndex>>::fail(
            QStringLiteral("it describes snapshot %1").arg(header->identity.snapshot_id));
    const Layout layout = layout_of(header->count, header->name_bytes);
    index->m_byte_size = size;
    index->m_count = header->count;
    index->m_name_bytes = header->name_bytes;
    index->m_identity = header->identity;
    index->m_sizes = data + layout.sizes;
    index->m_modified = data + layout.modified;
    index->m_parents = data + layout.parents;
    index->m_first_children = data + layout.first_children;
    index->m_name_offsets = data + layout.name_offsets;
    index->m_flags = data + layout.flags;
    index->m_names = reinterpret_cast<const char*>(data + layout.names);
    return Result<std::shared_ptr<const SnapshotIndex>>::ok(
        std::shared_ptr<const SnapshotIndex>(index.release()));
}

Result<std::shared_ptr<const SnapshotIndex>> SnapshotIndex::from_bytes(QByteArray bytes,
                                                                       const QString& snapshot_id)
{
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    // A shorter buffer skips the checksum, which would read past its end, and is then refused by
    // adopt for its size.
    if (bytes.size() >= HEADER_SIZE) {
        Checksum sum;
        const uint64_t expected = header_checksum_part(sum, data);
        sum.add(bytes.constData() + HEADER_SIZE, size_t(bytes.size() - HEADER_SIZE));
        // The checksum counts only when the header is readable. Otherwise adopt gives the more
        // exact reason, such as another format version.
        if (read_header(data, bytes.size()) && sum.finish() != expected)
            return Result<std::shared_ptr<const SnapshotIndex>>::fail(
                QStringLiteral("its checksum does not match"));
    }
    std::unique_ptr<SnapshotIndex> index(new SnapshotIndex);
    index->m_bytes = std::move(bytes);
    // Taken again from the buffer the index now owns; `bytes` has been moved from, so the size is
    // asked of the member as well.
    data = reinterpret_cast<const uchar*>(index->m_bytes.constData());
    const qint64 size = index->m_bytes.size();
    return adopt(std::move(index), data, size, snapshot_id);
}

// Reads the file once from start to end for the checksum, and maps it only when that has
// succeeded.
Result<std::shared_ptr<const SnapshotIndex>> SnapshotIndex::open_file(const QString& path,
                                                                      const QString& snapshot_id)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return Result<std::shared_ptr<const SnapshotIndex>>::fail(file->errorString());
    const qint64 size = file->size();
    // The header first: an index of another format or snapshot is not read any further.
    uchar header[HEADER_SIZE];
    if (file->read(reinterpret_cast<char*>(header), HEADER_SIZE) != HEADER_SIZE)
        return Result<std::shared_ptr<const SnapshotIndex>>::fail(QStringLiteral("it has no header"));
    if (const Result<Header> read = read_header(header, size); !read)
        return Result<std::shared_ptr<const SnapshotIndex>>::fail(read.error());
    // Read, not mapped, for the checksum: mapped pages would stay in the memory of the process.
    Checksum sum;
    const uint64_t expected = header_checksum_part(sum, header);
    std::vector<char> buffer(size_t(1) << 20);
    // A read gives 0 at the end and -1 on an error, and both end the loop. A failed read leaves
    // the sum incomplete, so it is reported as a checksum mismatch.
    for (qint64 read = 0; (read = file->read(buffer.data(), qint64(buffer.size()))) > 0;)
        sum.add(buffer.data(), size_t(read));
    if (sum.finish() != expected)
        return Result<std::shared_ptr<const SnapshotIndex>>::fail(
            QStringLiteral("its checksum does not match"));
    // Mapped from offset 0, header included, so the offsets of layout_of hold for the mapping
    // unchanged.
    const uchar* data = file->map(0, size);
    if (!data)
        return Result<std::shared_ptr<const SnapshotIndex>>::fail(file->errorString());
    std::unique_ptr<SnapshotIndex> index(new SnapshotIndex);
    // The mapping lasts only as long as its QFile, so the index keeps the file. Moving the pointer
    // does not move the QFile itself, and `data` stays valid.
    index->m_file = std::move(file);
    return adopt(std::move(index), data, size, snapshot_id);
}

// Only the magic is compared, so an index with another format version or a damaged body still
// gives ids, read from the same offsets.
std::optional<IndexIdentity> SnapshotIndex::read_identity(const QString& path)
{
    QFile file(path);
    uchar header[HEADER_SIZE];
    if (!file.open(QIODevice::ReadOnly) ||
        file.read(reinterpret_cast<char*>(header), HEADER_SIZE) != HEADER_SIZE ||
        std::memcmp(header, MAGIC, sizeof(MAGIC)) != 0)
        return std::nullopt;
    return IndexIdentity{load_id(header + AT_SNAPSHOT_ID), load_id(header + AT_COMPUTER_ID)};
}

// Defined here, where QFile is a complete type; the header only declares it, and the unique_ptr
// needs the full type to delete it.
SnapshotIndex::~SnapshotIndex() = default;

// The root and numbers outside the tree give ROOT. A stored parent that is not smaller than its
// node counts as damaged and gives ROOT as well: node 5 with parent 7 yields 0.
int SnapshotIndex::parent(int node) const
{
    if (!valid(node))
        return ROOT;
    const uint32_t parent = load<uint32_t>(m_parents + 4 * size_t(node));
    // Breadth-first: a parent always has a smaller number, so walking up always ends.
    return parent < uint32_t(node) ? int(parent) : ROOT;
}

// For a node without children this is merely where they would be, and it can be the index's size.
// Use it together with child_count, which is then 0.
int SnapshotIndex::first_child(int node) const
{
    return valid(node) ? int(std::min(load<uint32_t>(m_first_children + 4 * size_t(node)), m_count))
                       : int(m_count);
}

// The difference between this node's entry and the next one's: with entries 3 and 4 there is one
// child, node 3. The extra entry at the end makes node + 1 readable for the last node.
int SnapshotIndex::child_count(int node) const
{
    if (!valid(node))
        return 0;
    const uint32_t begin = load<uint32_t>(m_first_children + 4 * size_t(node));
    const uint32_t end = load<uint32_t>(m_first_children + 4 * size_t(node + 1));
    // Children come after their parent and within the nodes.
    if (begin <= uint32_t(node) || end < begin || end > m_count)
        return 0;
    return int(end - begin);
}

// The flag is what keeps an empty folder a folder, since it has no children to tell it by.
bool SnapshotIndex::is_folder(int node) const
{
    return valid(node) && ((m_flags[node] & FOLDER_FLAG) != 0 || has_children(node));
}

bool SnapshotIndex::non_ascii_name(int node) const
{
    return valid(node) && (m_flags[node] & NON_ASCII_FLAG) != 0;
}

// A view into the block, without a copy and not null-terminated; it must not outlive the index.
// Offsets 0, 0, 1, 3 mean an empty root name, then a name of one byte and one of two.
std::string_view SnapshotIndex::name_utf8(int node) const
{
    if (!valid(node))
        return {};
    const uint32_t begin = load<uint32_t>(m_name_offsets + 4 * size_t(node));
    const uint32_t end = load<uint32_t>(m_name_offsets + 4 * size_t(node + 1));
    if (end < begin || end > m_name_bytes)
        return {};
    return std::string_view(m_names + begin, end - begin);
}

// Bytes that are not valid UTF-8 become replacement characters, so two different names can look
// alike here. Compare with name_utf8 where that matters.
QString SnapshotIndex::name(int node) const
{
    const std::string_view name = name_utf8(node);
    return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

// The walk up to the root ends because parent gives a smaller number at each step.
QString SnapshotIndex::path(int node) const
{
    return valid(node) ? node_path(*this, node) : QStringLiteral("/");
}

// A number outside the tree gives 0, the same as an empty file.
uint64_t SnapshotIndex::file_size(int node) const
{
    return valid(node) ? load<uint64_t>(m_sizes + 8 * size_t(node)) : 0;
}

int64_t SnapshotIndex::modified(int node) const
{
    return valid(node) ? load<int64_t>(m_modified + 8 * size_t(node)) : NO_TIME;
}

// Goes down one name at a time, comparing bytes exactly and trying each folder's children in turn.
// Empty parts are skipped, so "/a//b/" finds the same node as "a/b", and "/" gives the root.
int SnapshotIndex::find(std::string_view path) const
{
    return find_node(*this, path);
}

QMap<QString, QStringList> SnapshotIndex::as_map() const
{
    return children_paths_map(*this);
}

// Goes through the same encoding and checks as an index on disk. The id written into the header is
// also the one asked for.
SharedSnapshotIndex index_of_map(const ChildrenMap& map, const IndexIdentity& identity)
{
    return *SnapshotIndex::from_bytes(SnapshotIndex::encode(map, identity), identity.snapshot_id);
}

// The finished map is a temporary that lives until the return statement is done; the index keeps
// nothing of it, because encode copies the names.
SharedSnapshotIndex index_of_lines(const QList<QByteArray>& lines, const IndexIdentity& identity)
{
    ChildrenMapBuilder builder(64);
    for (const QByteArray& line : lines)
        builder.add_line(line.constData(), size_t(line.size()));
    return index_of_map(*builder.finish(), identity);
}
