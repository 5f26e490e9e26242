#pragma once

#include "foundation/result.h"
#include "snapshots/childrenmap.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string_view>

class QFile;

// Which snapshot an index describes: its id, and the computer (repository) it belongs to.
struct IndexIdentity
{
    QString snapshot_id;
    QString computer_id;
};

// A run of node numbers, walked with a range for.
struct NodeRange
{
    struct iterator
    {
        int node;
        int operator*() const { return node; }
        iterator& operator++()
        {
            ++node;
            return *this;
        }
        bool operator!=(const iterator& other) const { return node != other.node; }
    };
    int first;
    int end_node;
    iterator begin() const { return {first}; }
    iterator end() const { return {end_node}; }
};

// The tree of one snapshot as one block of bytes that is used where it lies: a file mapped into
// memory, or a buffer. Nodes are numbered breadth-first with each folder's children in the order
// the tree shows them (folders first, then by the bytes of their names), so a folder's children are
// one run of numbers and nothing is sorted or allocated per node when an index is opened.
//
// Layout, all numbers little-endian: a header of HEADER_SIZE bytes (magic, format version, node
// count, name bytes, file size, a checksum of everything but the checksum itself, the snapshot and
// computer ids), then the arrays size u64[n], modified i64[n], parent u32[n], first child u32[n+1],
// name offset u32[n+1], flags u8[n] and the names.
class SnapshotIndex
{
public:
    static constexpr int ROOT = 0;
    static constexpr uint32_t FORMAT_VERSION = 1;
    static constexpr int HEADER_SIZE = 512;
    static constexpr int64_t NO_TIME = ChildrenMap::NO_TIME;

    // The bytes of an index of `map`, which must be finished.
    static QByteArray encode(const ChildrenMap& map, const IndexIdentity& identity);
    // An index in memory: the bytes are checked as a file's would be.
    static Result<std::shared_ptr<const SnapshotIndex>> from_bytes(QByteArray bytes,
                                                                   const QString& snapshot_id);
    // Maps the file and checks it: its header, its size, that it describes `snapshot_id`, and its
    // checksum (read through the file, so checking adds nothing to the memory in use).
    static Result<std::shared_ptr<const SnapshotIndex>> open_file(const QString& path,
                                                                  const QString& snapshot_id);
    // The identity in a file's header, without checking the rest; nothing when it has none.
    static std::optional<IndexIdentity> read_identity(const QString& path);

    ~SnapshotIndex();
    SnapshotIndex(const SnapshotIndex&) = delete;
    SnapshotIndex& operator=(const SnapshotIndex&) = delete;

    const IndexIdentity& identity() const { return m_identity; }
    int size() const { return int(m_count); }
    qint64 byte_size() const { return m_byte_size; }

    // The accessors stay within the block whatever it holds: a damaged index can show a wrong
    // name, never read outside its bytes or loop.
    int parent(int node) const;
    // The children of `node` are the nodes first_child(node) .. first_child(node) + child_count(node) - 1.
    int first_child(int node) const;
    int child_count(int node) const;
    NodeRange children(int node) const
    {
        const int first = first_child(node);
        return {first, first + child_count(node)};
    }
    bool has_children(int node) const { return child_count(node) > 0; }
    // Listed as a folder, or has children.
    bool is_folder(int node) const;
    // The name holds a byte outside ASCII.
    bool non_ascii_name(int node) const;
    std::string_view name_utf8(int node) const;
    QString name(int node) const;
    QString path(int node) const;
    uint64_t file_size(int node) const;
    int64_t modified(int node) const;
    // The node of a path, or -1.
    int find(std::string_view path) const;
    // Every folder path with its children's paths, for tests.
    QMap<QString, QStringList> as_map() const;

private:
    SnapshotIndex() = default;
    static Result<std::shared_ptr<const SnapshotIndex>>
    adopt(std::unique_ptr<SnapshotIndex> index, const uchar* data, qint64 size, const QString& snapshot_id);
    bool valid(int node) const { return node >= 0 && uint32_t(node) < m_count; }

    QByteArray m_bytes;
    std::unique_ptr<QFile> m_file;
    qint64 m_byte_size = 0;
    uint32_t m_count = 0;
    uint64_t m_name_bytes = 0;
    IndexIdentity m_identity;
    // The arrays, read with unaligned loads (a buffer need not be aligned).
    const uchar* m_sizes = nullptr;
    const uchar* m_modified = nullptr;
    const uchar* m_parents = nullptr;
    const uchar* m_first_children = nullptr;
    const uchar* m_name_offsets = nullptr;
    const uchar* m_flags = nullptr;
    const char* m_names = nullptr;
};

using SharedSnapshotIndex = std::shared_ptr<const SnapshotIndex>;

// An index in memory of the listing lines (tests and tools).
SharedSnapshotIndex index_of_lines(const QList<QByteArray>& lines, const IndexIdentity& identity = {});
// An index in memory of a finished map.
SharedSnapshotIndex index_of_map(const ChildrenMap& map, const IndexIdentity& identity = {});
