#pragma once

#include "foundation/result.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

// The children map of one snapshot's listing: every node path with its direct children. Stored
// compactly for listings of millions of lines: each node is a parent index and an interned name
// (UTF-8, each distinct name kept once), and the children are one flat array. Node 0 is "/".
class ChildrenMap
{
public:
    ChildrenMap();
    ChildrenMap(ChildrenMap&&) noexcept;
    ChildrenMap& operator=(ChildrenMap&&) noexcept;
    ~ChildrenMap();

    static constexpr int ROOT = 0;

    // Adds a path and its missing ancestors; a path seen before adds nothing. Paths are absolute
    // and "/"-separated, as the engine lists them.
    int add_path(std::string_view path);
    // Call once after the last add_path, before reading children.
    void finish();

    int size() const { return int(m_parent.size()); }
    int parent(int node) const { return m_parent[size_t(node)]; }
    std::span<const int> children(int node) const;
    bool is_folder(int node) const { return !children(node).empty(); }
    std::string_view name_utf8(int node) const;
    QString name(int node) const;
    QString path(int node) const;
    // The node of a path, or -1.
    int find(std::string_view path) const;

    // Every key of the map (folder paths) with its children's paths, for tests.
    QMap<QString, QStringList> as_map() const;

private:
    int intern(std::string_view name);
    int child_of(int parent, std::string_view name, bool create);

    std::vector<int> m_parent;
    std::vector<int> m_name;
    // Interned names: views into blocks that never move.
    std::vector<std::unique_ptr<char[]>> m_blocks;
    size_t m_block_used = 0;
    std::vector<std::string_view> m_names;
    std::unordered_map<std::string_view, int> m_name_ids;
    std::unordered_map<uint64_t, int> m_edges; // (parent, name id) -> node
    std::vector<int> m_child_offsets;
    std::vector<int> m_child_nodes;
    bool m_finished = false;
};

// Builds the map from listing lines (each one JSON object with "path"); fails as a whole on a line
// that is not JSON or has no path.
Result<std::shared_ptr<ChildrenMap>> prepare_lazy_tree(const QList<QByteArray>& lines);

// Streams lines into a map, for the tree-loading worker.
class ChildrenMapBuilder
{
public:
    ChildrenMapBuilder();
    ~ChildrenMapBuilder();
    // False (with `error` set) when the line is not JSON or has no "path".
    bool add_line(const char* data, size_t size);
    std::shared_ptr<ChildrenMap> finish();
    QString error() const { return m_error; }

private:
    struct Parser;
    std::unique_ptr<Parser> m_parser;
    std::shared_ptr<ChildrenMap> m_map;
    QString m_error;
};
