#pragma once

#include "foundation/result.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The children map of one snapshot's listing: every node path with its direct children. Built for
// listings of millions of lines: a node is a parent index and a name kept once in one byte arena,
// and the children are one flat array. Node 0 is "/".
class ChildrenMap
{
public:
    // Room is reserved up front for `expected_nodes` nodes (address space, not memory).
    explicit ChildrenMap(size_t expected_nodes = size_t(1) << 20);
    static constexpr int ROOT = 0;

    // Adds a path and its missing ancestors; a path seen before adds nothing. Paths are absolute
    // and "/"-separated, as the engine lists them.
    int add_path(std::string_view path);
    // Call once after the last add_path, before reading children.
    void finish();

    // What the listing says of a node beyond its path; nodes only implied by a path keep the
    // defaults.
    static constexpr int64_t NO_TIME = INT64_MIN;
    void set_details(int node, uint64_t size, int64_t modified, bool folder);
    uint64_t file_size(int node) const { return m_size[size_t(node)]; }
    // Seconds since 1970 (UTC), or NO_TIME.
    int64_t modified(int node) const { return m_modified[size_t(node)]; }
    // Listed as a folder (an empty one has no children).
    bool listed_as_folder(int node) const { return m_listed_folder[size_t(node)] != 0; }

    int size() const { return int(m_parent.size()); }
    int parent(int node) const { return m_parent[size_t(node)]; }
    std::span<const int> children(int node) const;
    bool is_folder(int node) const { return !children(node).empty(); }
    std::string_view name_utf8(int node) const
    {
        return std::string_view(m_arena.data() + m_name_offset[size_t(node)], m_name_length[size_t(node)]);
    }
    QString name(int node) const;
    QString path(int node) const;
    // The node of a path, or -1.
    int find(std::string_view path) const;

    // Every key of the map (folder paths) with its children's paths, for tests.
    QMap<QString, QStringList> as_map() const;

private:
    int child_of(int parent, std::string_view name);
    int new_node(int parent, std::string_view name);
    void insert_into_table(int node);
    void rebuild_table(size_t slot_count);

    std::vector<int> m_parent;
    std::vector<uint32_t> m_name_offset;
    std::vector<uint32_t> m_name_length;
    std::vector<char> m_arena;
    std::vector<uint64_t> m_size;
    std::vector<int64_t> m_modified;
    std::vector<uint8_t> m_listed_folder;
    // Per node, its child with the greatest name so far (-1 for none); dropped by finish().
    std::vector<int> m_last_child;
    // (parent, name) -> node for listings out of name order, built only when one is: open
    // addressing with a part of the hash kept beside each node so that most probes never touch the
    // nodes themselves; dropped by finish(). node + 1, so that zeroed memory is an empty table.
    struct Slot
    {
        int node_plus_one;
        uint32_t tag;
    };
    struct FreeTable
    {
        void operator()(Slot* table) const { std::free(table); }
    };
    std::unique_ptr<Slot[], FreeTable> m_table;
    size_t m_table_size = 0;
    size_t m_table_used = 0;
    // The previous path and the node at the end of each of its segments: listings come depth-first,
    // so most paths share all but their last segment with the one before.
    std::string m_last_path;
    std::vector<std::pair<size_t, int>> m_last_chain; // (end of segment in m_last_path, node)
    std::vector<int> m_child_offsets;
    std::vector<int> m_child_nodes;
    bool m_finished = false;
};

// Large arrays are touched page by page as they fill; asking for huge pages turns hundreds of
// thousands of page faults into a few hundred. Only a hint: nothing depends on it.
void prefer_huge_pages(const void* data, size_t bytes);

// The time of a listing ("2026-01-02T03:04:05.123456789+01:00") as seconds since 1970 (UTC).
std::optional<int64_t> parse_listing_time(std::string_view text);

// Builds the map from listing lines (each one JSON object with "path"); fails as a whole on a line
// that is not JSON or has no path.
Result<std::shared_ptr<ChildrenMap>> prepare_lazy_tree(const QList<QByteArray>& lines);

// Streams the engine's listing into a map, line by line, as the bytes arrive.
class ChildrenMapBuilder
{
public:
    explicit ChildrenMapBuilder(size_t expected_nodes = size_t(1) << 20);
    ~ChildrenMapBuilder();
    // One line without its line end. False (with `error` set) when it is not a JSON object with a
    // text "path". Its type, size and modification time are kept when it has them.
    bool add_line(const char* data, size_t size);
    // A piece of the listing as it arrives: complete lines are added, the rest waits for the next
    // piece. The first line (the snapshot's own) is skipped when `skip_first_line` was given.
    bool feed(QByteArray& pending);
    void skip_first_line() { m_skip_first = true; }
    std::shared_ptr<ChildrenMap> finish();
    QString error() const { return m_error; }

private:
    bool add_escaped_line(const char* data, size_t size);
    // `path_at`: where the path stands in the line (0 when unknown).
    void add_node(std::string_view path, std::string_view line, size_t path_at);

    struct Parser;
    std::unique_ptr<Parser> m_parser;
    bool m_skip_first = false;
    std::shared_ptr<ChildrenMap> m_map;
    QString m_error;
};
