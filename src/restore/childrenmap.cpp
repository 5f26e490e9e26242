/*
 * Builds a compact tree from a snapshot listing of one JSON object per line. A node is an int
 * index into parallel arrays, and its name is a slice of one shared byte arena. Lines pass through
 * add_line to add_path, which reuses the nodes shared with the previous path and has child_of
 * create the rest. finish then turns the parent links into flat child ranges and frees what only
 * building needed. Reading children, and so find and as_map, works only after finish, and no path
 * may be added after it.
 */
#include "childrenmap.h"

#include <simdjson.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstring>
#include <functional>

namespace {
// Large node arrays are touched page by page as they fill; asking for huge pages turns hundreds of
// thousands of page faults into a few hundred. Only a hint: nothing depends on it.
void prefer_huge_pages(const void* data, size_t bytes)
{
#if defined(__linux__)
    constexpr uintptr_t HUGE = uintptr_t(2) << 20;
    // Rounds the start up and the end down to 2 MiB, so the advice covers only whole huge pages
    // inside the buffer. For 4 MiB at address 3 MiB, that is the range from 4 to 6 MiB.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE - 1) & ~(HUGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE - 1);
    // A buffer without a whole huge page can give an end below the begin; the unsigned length
    // would then wrap.
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// FNV-1a over the name, mixed with the parent; names are short, so this beats a block hash.
uint64_t edge_hash(int parent, std::string_view name)
{
    uint64_t h = 0xcbf29ce484222325ULL ^ (uint64_t(uint32_t(parent)) * 0x9E3779B97F4A7C15ULL);
    // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended where char is signed.
    for (const char c : name)
        h = (h ^ uint8_t(c)) * 0x100000001b3ULL;
    // The slot comes from the low bits of the hash, so the high bits are folded into them.
    return h ^ (h >> 29);
}

// The position of the slash that ends the segment, or the path's length for the last one: in
// "/home/a", start 1 gives 5 and start 6 gives 7.
size_t segment_end(std::string_view path, size_t start)
{
    const size_t end = path.find('/', start);
    return end == std::string_view::npos ? path.size() : end;
}
} // namespace

ChildrenMap::ChildrenMap(size_t expected_nodes)
{
    // The root is its own parent and has an empty name, so a walk upwards must stop at ROOT; it
    // never meets a negative parent.
    m_parent.push_back(ROOT);
    m_name_offset.push_back(0);
    m_name_length.push_back(0);
    // Room for a large snapshot up front: reserving costs address space, not memory, and spares
    // the copies of repeated growth.
    const size_t reserved = std::max<size_t>(expected_nodes, 1);
    m_parent.reserve(reserved);
    m_name_offset.reserve(reserved);
    m_name_length.reserve(reserved);
    m_last_child.reserve(reserved);
    m_last_child.push_back(-1);
    // 24 bytes per name is a starting size, not a limit: the arena grows when the names need more.
    m_arena.reserve(reserved * 24);
    prefer_huge_pages(m_parent.data(), m_parent.capacity() * sizeof(int));
    prefer_huge_pages(m_last_child.data(), m_last_child.capacity() * sizeof(int));
    prefer_huge_pages(m_name_offset.data(), m_name_offset.capacity() * sizeof(uint32_t));
    prefer_huge_pages(m_name_length.data(), m_name_length.capacity() * sizeof(uint32_t));
    prefer_huge_pages(m_arena.data(), m_arena.capacity());
}

// Linear probing. The node's parent and name must already be stored, since the hash is computed
// from them, and the table must have a free slot or the loop would not end.
void ChildrenMap::insert_into_table(int node)
{
    const uint64_t hash = edge_hash(m_parent[size_t(node)], name_utf8(node));
    const size_t mask = m_table_size - 1;
    size_t slot = hash & mask;
    while (m_table[slot].node_plus_one != 0)
        slot = (slot + 1) & mask;
    // Storing node + 1 lets zeroed memory mean an empty slot. The tag, the upper half of the hash,
    // rules out most other entries without comparing names.
    m_table[slot] = Slot{node + 1, uint32_t(hash >> 32)};
    ++m_table_used;
}

// The slot count must be a power of two, because slots are chosen with a mask. Entries are made
// again from the node arrays, so nothing is read from the old table; the root is left out, as it
// is nobody's child.
void ChildrenMap::rebuild_table(size_t slot_count)
{
    m_table_size = slot_count;
    m_table_used = 0;
    m_table.reset(static_cast<Slot*>(std::calloc(m_table_size, sizeof(Slot))));
    prefer_huge_pages(m_table.get(), m_table_size * sizeof(Slot));
    for (size_t node = 1; node < m_parent.size(); ++node)
        insert_into_table(int(node));
}

int ChildrenMap::new_node(int parent, std::string_view name)
{
    const int node = int(m_parent.size());
    m_parent.push_back(parent);
    m_last_child.push_back(-1);
    // The offset is where the name will start, so it has to be taken before the bytes are
    // appended.
    m_name_offset.push_back(uint32_t(m_arena.size()));
    m_name_length.push_back(uint32_t(name.size()));
    m_arena.insert(m_arena.end(), name.begin(), name.end());
    if (m_table) {
        insert_into_table(node);
        // Keeps the table at most half full, so that probing stays short and finds an empty slot.
        // With 65536 slots, the 32769th entry doubles it.
        if (m_table_used * 2 > m_table_size)
            rebuild_table(m_table_size * 2);
    }
    return node;
}

int ChildrenMap::child_of(int parent, std::string_view name)
{
    // The engine lists a folder's children in name order, so a name above every name seen under
    // this parent is new, and needs no lookup.
    const int last = m_last_child[size_t(parent)];
    // After "b", the name "c" is appended at once, while "a" or a second "b" goes to the lookup
    // below.
    if (last < 0 || name_utf8(last) < name) {
        const int node = new_node(parent, name);
        m_last_child[size_t(parent)] = node;
        return node;
    }
    // Out of order: look it up. The table of (parent, name) pairs is built on first need.
    if (!m_table) {
        // Starts at 65536 slots and doubles up to at least four per node: 100000 nodes get 524288.
        size_t slot_count = size_t(1) << 16;
        while (slot_count < m_parent.size() * 4)
            slot_count *= 2;
        rebuild_table(slot_count);
    }
    const uint64_t hash = edge_hash(parent, name);
    const size_t mask = m_table_size - 1;
    const uint32_t tag = uint32_t(hash >> 32);
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const Slot& entry = m_table[slot];
        // Entries are never removed one by one, so an empty slot proves that the name is not
        // there.
        if (entry.node_plus_one == 0)
            break;
        const int found = entry.node_plus_one - 1;
        if (entry.tag == tag && m_parent[size_t(found)] == parent && name_utf8(found) == name)
            return found;
    }
    // The parent's last child stays as it is: it must remain the greatest name, or a later
    // duplicate could pass for new.
    return new_node(parent, name);
}

int ChildrenMap::add_path(std::string_view path)
{
    // Reuse the nodes of the longest whole-segment prefix shared with the previous path.
    size_t keep = 0;
    int node = ROOT;
    size_t start = 0;
    for (const auto& [end, chain_node] : m_last_chain) {
        // A segment is shared only if it ends at the same place in both paths. After
        // "/home/ann/a", the path "/home/anna/b" keeps "/home" but not "ann", because an "a"
        // stands where the slash should be.
        if (end > path.size() || (end < path.size() && path[end] != '/') ||
            std::memcmp(path.data() + start, m_last_path.data() + start, end - start) != 0)
            break;
        node = chain_node;
        start = end + 1;
        ++keep;
    }
    m_last_chain.resize(keep);
    m_last_path.assign(path.data(), path.size());
    while (start < path.size()) {
        const size_t end = segment_end(path, start);
        // Empty segments, from the leading slash or a doubled one, make no node; "/" and an empty
        // path therefore give ROOT.
        if (end > start) {
            const std::string_view name = path.substr(start, end - start);
            node = child_of(node, name);
            m_last_chain.emplace_back(end, node);
        }
        start = end + 1;
    }
    return node;
}

void ChildrenMap::finish()
{
    const size_t count = m_parent.size();
    // A counting sort by parent. Counts are stored one place up, so that the running sum turns
    // them into start offsets. If nodes 1, 2 and 3 have the parents 0, 0 and 1, the offsets become
    // 0, 2, 3, 3, 3 and the children 1, 2, 3.
    m_child_offsets.assign(count + 1, 0);
    for (size_t node = 1; node < count; ++node)
        ++m_child_offsets[size_t(m_parent[node]) + 1];
    for (size_t i = 0; i < count; ++i)
        m_child_offsets[i + 1] += m_child_offsets[i];
    m_child_nodes.assign(count > 0 ? count - 1 : 0, 0);
    // A copy of the start offsets serves as write positions; children keep the order in which they
    // were created.
    std::vector<int> fill(m_child_offsets.begin(), m_child_offsets.end() - 1);
    for (size_t node = 1; node < count; ++node)
        m_child_nodes[size_t(fill[size_t(m_parent[node])]++)] = int(node);
    m_table.reset();
    m_table_size = 0;
    // Swapping with an empty temporary gives the memory back, which clear() would not do.
    std::vector<int>().swap(m_last_child);
    std::vector<std::pair<size_t, int>>().swap(m_last_chain);
    std::string().swap(m_last_path);
    m_arena.shrink_to_fit();
    m_finished = true;
}

std::span<const int> ChildrenMap::children(int node) const
{
    if (!m_finished || node < 0 || size_t(node) + 1 >= m_child_offsets.size())
        return {};
    const int begin = m_child_offsets[size_t(node)];
    const int end = m_child_offsets[size_t(node) + 1];
    return std::span<const int>(m_child_nodes.data() + begin, size_t(end - begin));
}

QString ChildrenMap::name(int node) const
{
    const std::string_view name = name_utf8(node);
    return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

QString ChildrenMap::path(int node) const
{
    // The root has no parts to join and would otherwise come out as an empty string.
    if (node == ROOT)
        return QStringLiteral("/");
    std::vector<std::string_view> parts;
    for (int n = node; n != ROOT; n = parent(n))
        parts.push_back(name_utf8(n));
    std::string joined;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        joined += '/';
        joined += *it;
    }
    return QString::fromUtf8(joined.data(), qsizetype(joined.size()));
}

// Scans the children at each level, so it needs finish first; before that, every path with a name
// gives -1.
int ChildrenMap::find(std::string_view path) const
{
    int node = ROOT;
    size_t start = 0;
    while (start < path.size()) {
        const size_t end = segment_end(path, start);
        if (end > start) {
            const std::string_view part = path.substr(start, end - start);
            int found = -1;
            for (const int child : children(node))
                if (name_utf8(child) == part)
                    found = child;
            if (found < 0)
                return -1;
            node = found;
        }
        start = end + 1;
    }
    return node;
}

QMap<QString, QStringList> ChildrenMap::as_map() const
{
    QMap<QString, QStringList> map;
    for (int node = 0; node < size(); ++node) {
        if (!is_folder(node))
            continue;
        QStringList children_paths;
        for (const int child : children(node))
            children_paths.append(path(child));
        children_paths.sort();
        map.insert(path(node), children_paths);
    }
    return map;
}

struct ChildrenMapBuilder::Parser
{
    simdjson::ondemand::parser parser;
    std::string buffer;
};

ChildrenMapBuilder::ChildrenMapBuilder(size_t expected_nodes)
    : m_map(std::make_shared<ChildrenMap>(expected_nodes))
{
}

// Defined here because the unique_ptr needs the complete Parser type to delete it.
ChildrenMapBuilder::~ChildrenMapBuilder() = default;

bool ChildrenMapBuilder::add_line(const char* data, size_t size)
{
    // The engine writes every node as one object with a plain "path" member. The common case is
    // read straight from the bytes; a path with escapes (or anything unusual) goes to the parser.
    static constexpr std::string_view KEY = "\"path\":\"";
    const std::string_view line(data, size);
    if (size >= 2 && line.front() == '{' && line.back() == '}') {
        const size_t key = line.find(KEY);
        if (key != std::string_view::npos) {
            const size_t begin = key + KEY.size();
            const size_t end = line.find('"', begin);
            if (end != std::string_view::npos) {
                const std::string_view path = line.substr(begin, end - begin);
                // With a backslash in it, the quote found above may be an escaped one and not the
                // end of the path.
                if (path.find('\\') == std::string_view::npos) {
                    m_map->add_path(path);
                    return true;
                }
            }
        }
    }
    return add_escaped_line(data, size);
}

bool ChildrenMapBuilder::add_escaped_line(const char* data, size_t size)
{
    if (!m_parser)
        m_parser = std::make_unique<Parser>();
    std::string& buffer = m_parser->buffer;
    buffer.assign(data, size);
    // simdjson may read past the end of the text, so the buffer must have its padding as spare
    // capacity.
    buffer.reserve(size + simdjson::SIMDJSON_PADDING);
    std::string_view path;
    simdjson::ondemand::document document;
    auto error = m_parser->parser
                     .iterate(simdjson::padded_string_view(buffer.data(), buffer.size(), buffer.capacity()))
                     .get(document);
    if (!error)
        error = document["path"].get_string().get(path);
    if (error) {
        m_error = QStringLiteral("a listing line is not a JSON object with a path: %1")
                      .arg(QString::fromUtf8(simdjson::error_message(error)));
        return false;
    }
    // The path points into memory that the next line reuses; add_path copies what it keeps.
    m_map->add_path(path);
    return true;
}

// Takes the complete lines out of `pending` and leaves an unfinished last line for the next call.
// On a bad line it empties `pending` and returns false, but the lines before it are already in the
// map.
bool ChildrenMapBuilder::feed(QByteArray& pending)
{
    const char* data = pending.constData();
    const char* const stop = data + pending.size();
    const char* line = data;
    while (line < stop) {
        const char* end = static_cast<const char*>(std::memchr(line, '\n', size_t(stop - line)));
        if (!end)
            break;
        size_t length = size_t(end - line);
        if (length > 0 && line[length - 1] == '\r')
            --length;
        if (m_skip_first) {
            m_skip_first = false;
        } else if (length > 0 && !add_line(line, length)) {
            pending.clear();
            return false;
        }
        line = end + 1;
    }
    // Cut once after the loop, so the rest is not moved for every line.
    pending.remove(0, line - data);
    return true;
}

std::shared_ptr<ChildrenMap> ChildrenMapBuilder::finish()
{
    m_map->finish();
    return m_map;
}

Result<std::shared_ptr<ChildrenMap>> prepare_lazy_tree(const QList<QByteArray>& lines)
{
    ChildrenMapBuilder builder;
    // Lines are taken as they are: unlike feed, this skips no empty line and strips no carriage
    // return.
    for (const QByteArray& line : lines)
        if (!builder.add_line(line.constData(), size_t(line.size())))
            return Result<std::shared_ptr<ChildrenMap>>::fail(builder.error());
    return Result<std::shared_ptr<ChildrenMap>>::ok(builder.finish());
}
