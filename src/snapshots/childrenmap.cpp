/*
 * Turns a snapshot listing, one JSON object per line, into a compact tree of numbered nodes. Bytes
 * enter through feed(), which cuts them into lines; add_line() takes the path from the raw text or
 * hands an unusual line to simdjson, and add_node() puts the path and its details into the map.
 * While paths arrive, the map leans on the previous path, on each parent's greatest child and, for
 * names out of order, on a hash table. finish() drops these helpers and builds the flat child
 * arrays, so it must come after the last path and before children() is read.
 */
#include "childrenmap.h"

#include "snapshots/treequeries.h"

#include <simdjson.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstring>
#include <functional>

namespace {
// FNV-1a over the name, mixed with the parent; names are short, so this beats a block hash.
uint64_t edge_hash(int parent, std::string_view name)
{
    uint64_t h = 0xcbf29ce484222325ULL ^ (uint64_t(uint32_t(parent)) * 0x9E3779B97F4A7C15ULL);
    for (const char c : name)
        h = (h ^ uint8_t(c)) * 0x100000001b3ULL;
    // The low bits choose the slot and the top 32 bits become the tag; the shift lets high bits
    // take part in the choice of slot too.
    return h ^ (h >> 29);
}

size_t segment_end(std::string_view path, size_t start)
{
    const size_t end = path.find('/', start);
    return end == std::string_view::npos ? path.size() : end;
}
} // namespace

void prefer_huge_pages(const void* data, size_t bytes)
{
#if defined(__linux__)
    constexpr uintptr_t HUGE = uintptr_t(2) << 20;
    // The range is rounded inwards to whole 2 MiB pages, so that no memory outside the array is
    // advised: 6 MiB starting at 3 MiB gives 4 to 8 MiB. An array that covers no whole page is
    // left alone.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE - 1) & ~(HUGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(HUGE - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

std::optional<int64_t> parse_listing_time(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SS, a fraction, then Z or an offset +HH:MM
    const auto digits = [&](size_t at, size_t count) -> int {
        // Text that is too short and text that is not a number both give -1, which the range
        // checks below turn away.
        if (at + count > text.size())
            return -1;
        int value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    // The number checks must stay ahead of the separator checks: once the seconds were read, the
    // text has at least 19 characters and text[4] to text[16] exist. Second 60 is let through for
    // leap seconds and counts as the first second of the next minute.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    size_t at = 19;
    if (at < text.size() && text[at] == '.')
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9';)
            ++at;
    int offset_seconds = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int offset_hours = digits(at + 1, 2), offset_minutes = digits(at + 4, 2);
        if (offset_hours < 0 || offset_minutes < 0 || at + 6 != text.size())
            return std::nullopt;
        // Local time is ahead of UTC for a plus sign, so the offset is subtracted at the end:
        // 03:04:05+01:00 gives 3600 here and 02:04:05 UTC.
        offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (text[at] == '-' ? -1 : 1);
    } else if (at + 1 != text.size() || text[at] != 'Z') {
        return std::nullopt;
    }
    // Days from the civil date (proleptic Gregorian), after H. Hinnant's algorithm.
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int year_of_era = y - era * 400;
    // Years run from March to February here, which puts the leap day last, where it shifts no
    // other month. January is month 10 of the year before.
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 2026-01-02 counts as year 2025: era 5, year of era 25, day of year 307, day of era 9438,
    // which gives day 20455 since 1970-01-01.
    const int64_t days = int64_t(era) * 146097 + day_of_era - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

ChildrenMap::ChildrenMap(size_t expected_nodes)
{
    // The root is its own parent and has an empty name. Loops over parents therefore start at node
    // 1, or the root would appear among its own children.
    m_parent.push_back(ROOT);
    m_name_offset.push_back(0);
    m_name_length.push_back(0);
    m_size.push_back(0);
    m_modified.push_back(NO_TIME);
    m_listed_folder.push_back(1);
    // Room for a large snapshot up front: reserving costs address space, not memory, and spares
    // the copies of repeated growth.
    const size_t reserved = std::max<size_t>(expected_nodes, 1);
    m_parent.reserve(reserved);
    m_name_offset.reserve(reserved);
    m_name_length.reserve(reserved);
    m_size.reserve(reserved);
    m_modified.reserve(reserved);
    m_listed_folder.reserve(reserved);
    m_last_child.reserve(reserved);
    m_last_child.push_back(-1);
    m_arena.reserve(reserved * 24);
    prefer_huge_pages(m_parent.data(), m_parent.capacity() * sizeof(int));
    prefer_huge_pages(m_last_child.data(), m_last_child.capacity() * sizeof(int));
    prefer_huge_pages(m_name_offset.data(), m_name_offset.capacity() * sizeof(uint32_t));
    prefer_huge_pages(m_name_length.data(), m_name_length.capacity() * sizeof(uint32_t));
    prefer_huge_pages(m_arena.data(), m_arena.capacity());
    prefer_huge_pages(m_size.data(), m_size.capacity() * sizeof(uint64_t));
    prefer_huge_pages(m_modified.data(), m_modified.capacity() * sizeof(int64_t));
}

// Overwrites what was there, so a folder first implied by a deeper path gets its details when its
// own line comes, and the last line wins for a path listed twice.
void ChildrenMap::set_details(int node, uint64_t size, int64_t modified, bool folder)
{
    m_size[size_t(node)] = size;
    m_modified[size_t(node)] = modified;
    m_listed_folder[size_t(node)] = folder ? 1 : 0;
}

// Does not look for an equal entry: the caller must know that the node is not in the table. The
// probe ends only at an empty slot, which new_node() ensures by keeping the table at most half
// full.
void ChildrenMap::insert_into_table(int node)
{
    const uint64_t hash = edge_hash(m_parent[size_t(node)], name_utf8(node));
    const size_t mask = m_table_size - 1;
    size_t slot = hash & mask;
    while (m_table[slot].node_plus_one != 0)
        slot = (slot + 1) & mask;
    m_table[slot] = Slot{node + 1, uint32_t(hash >> 32)};
    ++m_table_used;
}

// `slot_count` must be a power of two, because the slot is taken with a mask. Entries are made
// again from the node arrays, so the old table can be freed first.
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
    m_name_offset.push_back(uint32_t(m_arena.size()));
    m_name_length.push_back(uint32_t(name.size()));
    m_size.push_back(0);
    m_modified.push_back(NO_TIME);
    m_listed_folder.push_back(0);
    m_arena.insert(m_arena.end(), name.begin(), name.end());
    // The name must already be in the arena here, since hashing reads it back through name_utf8().
    // Without a table nothing is lost: rebuild_table() later takes in all nodes.
    if (m_table) {
        insert_into_table(node);
        // With 65536 slots, entry 32769 doubles the table.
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
    // An equal name is not below itself, so a repeated child goes on to the lookup instead of
    // being added twice.
    if (last < 0 || name_utf8(last) < name) {
        const int node = new_node(parent, name);
        m_last_child[size_t(parent)] = node;
        return node;
    }
    // Out of order: look it up. The table of (parent, name) pairs is built on first need.
    if (!m_table) {
        size_t slot_count = size_t(1) << 16;
        // Starts at most a quarter full: 20000 nodes need 80000 slots, so 65536 is doubled to
        // 131072.
        while (slot_count < m_parent.size() * 4)
            slot_count *= 2;
        rebuild_table(slot_count);
    }
    const uint64_t hash = edge_hash(parent, name);
    const size_t mask = m_table_size - 1;
    const uint32_t tag = uint32_t(hash >> 32);
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const Slot& entry = m_table[slot];
        if (entry.node_plus_one == 0)
            break;
        const int found = entry.node_plus_one - 1;
        // The tag only spares comparisons; parent and name decide, as different pairs may share a
        // hash.
        if (entry.tag == tag && m_parent[size_t(found)] == parent && name_utf8(found) == name)
            return found;
    }
    // m_last_child stays as it is, because this name is below the greatest one: after "a" and "c",
    // a late "b" leaves "c" in place.
    return new_node(parent, name);
}

int ChildrenMap::add_path(std::string_view path)
{
    // Reuse the nodes of the longest whole-segment prefix shared with the previous path.
    size_t keep = 0;
    int node = ROOT;
    size_t start = 0;
    for (const auto& [end, chain_node] : m_last_chain) {
        // A segment counts only if it ends at a slash or at the path's end, so "/etc2" does not
        // reuse "/etc". After "/etc/hosts", the path "/etc/passwd" keeps the node of "etc" and
        // goes on from offset 5.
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
        // Empty segments are skipped, so a leading, doubled or trailing slash makes no node, and
        // "/" yields the root.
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
    // A counting sort by parent. Counts are stored one place to the right, so that the running sum
    // turns them into start offsets. If nodes 1 and 3 lie under the root and 2 under 1, the
    // offsets are 0, 2, 3, 3, 3 and the child array is 1, 3, 2.
    m_child_offsets.assign(count + 1, 0);
    for (size_t node = 1; node < count; ++node)
        ++m_child_offsets[size_t(m_parent[node]) + 1];
    for (size_t i = 0; i < count; ++i)
        m_child_offsets[i + 1] += m_child_offsets[i];
    m_child_nodes.assign(count > 0 ? count - 1 : 0, 0);
    // A copy of the starts moves forward as children are placed, which leaves the offsets intact.
    // Siblings end up in the order they were first added.
    std::vector<int> fill(m_child_offsets.begin(), m_child_offsets.end() - 1);
    for (size_t node = 1; node < count; ++node)
        m_child_nodes[size_t(fill[size_t(m_parent[node])]++)] = int(node);
    m_table.reset();
    m_table_size = 0;
    // Swapping with an empty vector gives the memory back, which clear() would not. child_of()
    // needs this array, so no path may be added from here on.
    std::vector<int>().swap(m_last_child);
    std::vector<std::pair<size_t, int>>().swap(m_last_chain);
    std::string().swap(m_last_path);
    m_arena.shrink_to_fit();
    m_finished = true;
}

std::span<const int> ChildrenMap::children(int node) const
{
    // Before finish(), and for a node out of range such as the -1 of a failed find(), there are no
    // children; is_folder() is then false as well.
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
    return node_path(*this, node);
}

int ChildrenMap::find(std::string_view path) const
{
    return find_node(*this, path);
}

QMap<QString, QStringList> ChildrenMap::as_map() const
{
    return children_paths_map(*this);
}

// Made at the first line that needs it and kept for later ones, so its buffers are reused.
struct ChildrenMapBuilder::Parser
{
    simdjson::ondemand::parser parser;
    std::string buffer;
};

ChildrenMapBuilder::ChildrenMapBuilder(size_t expected_nodes)
    : m_map(std::make_shared<ChildrenMap>(expected_nodes))
{
}

// Defined here because unique_ptr can delete a Parser only where the type is complete.
ChildrenMapBuilder::~ChildrenMapBuilder() = default;

bool ChildrenMapBuilder::add_line(const char* data, size_t size)
{
    // The engine writes every node as one object with a plain "path" member. The common case is
    // read straight from the bytes; a path with escapes (or anything unusual) goes to the parser.
    // The key is looked for from its first letter: quotes are everywhere in a line.
    static constexpr std::string_view KEY = "path\":\"";
    const std::string_view line(data, size);
    if (size >= 2 && line.front() == '{' && line.back() == '}') {
        const size_t key = line.find(KEY);
        // A key that merely ends in "path" lacks the quote in front and sends the line to the
        // parser.
        if (key != std::string_view::npos && key > 0 && line[key - 1] == '"') {
            const size_t begin = key + KEY.size();
            const size_t end = line.find('"', begin);
            if (end != std::string_view::npos) {
                const std::string_view path = line.substr(begin, end - begin);
                // Without a backslash the quote found is the closing one and the bytes are the
                // path itself. In "a\"b" the search stops at the inner quote, but the backslash
                // before it sends the line to the parser.
                if (path.find('\\') == std::string_view::npos) {
                    add_node(path, line, begin);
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
    // simdjson may read past the end of its input, so the buffer needs this spare room. Growing it
    // must come before the view is made, as it can move the bytes.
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
    // `path` is valid only until the parser's next run; the map copies the names it keeps.
    // Position 0 makes add_node() search the whole line.
    add_node(path, std::string_view(data, size), 0);
    return true;
}

// The type, size and time are read from the line's text. A key is found by its name between quotes
// ('"size":'): inside a JSON string every quote is escaped, so these appear only as keys. The
// engine writes the type before the path and the size and time after it, which keeps each search
// short.
void ChildrenMapBuilder::add_node(std::string_view path, std::string_view line, size_t path_at)
{
    const int node = m_map->add_path(path);
    // The root's own line changes nothing: it keeps the details set by the constructor.
    if (node == ChildrenMap::ROOT)
        return;
    path_at = std::min(path_at, line.size());
    const std::string_view before = line.substr(0, path_at);
    std::string_view after = line.substr(path_at);
    // Where the value of `key` starts: the key's name must follow a quote ("type", not
    // "struct_type").
    const auto find = [](std::string_view text, std::string_view key) {
        for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1))
            if (at > 0 && text[at - 1] == '"')
                return at + key.size();
        return std::string_view::npos;
    };
    size_t type = find(before, "type\":\"");
    if (type == std::string_view::npos) { // another order: look everywhere
        type = find(line, "type\":\"");
        after = line;
    }
    // The closing quote is part of the comparison, so a longer type that starts with "dir" does
    // not match. Without a type the node counts as no folder.
    const bool folder = type != std::string_view::npos && line.substr(type, 4) == "dir\"";
    uint64_t size = 0;
    if (size_t at = find(after, "size\":"); at != std::string_view::npos) {
        for (; at < after.size() && after[at] >= '0' && after[at] <= '9'; ++at)
            size = size * 10 + uint64_t(after[at] - '0');
    }
    int64_t modified = ChildrenMap::NO_TIME;
    if (const size_t begin = find(after, "mtime\":\""); begin != std::string_view::npos) {
        const size_t end = after.find('"', begin);
        // A missing or unreadable time does not reject the line; the node just has NO_TIME.
        if (end != std::string_view::npos)
            modified = parse_listing_time(after.substr(begin, end - begin)).value_or(ChildrenMap::NO_TIME);
    }
    m_map->set_details(node, size, modified, folder);
}

bool ChildrenMapBuilder::feed(QByteArray& pending)
{
    const char* data = pending.constData();
    const char* const stop = data + pending.size();
    const char* line = data;
    while (line < stop) {
        const char* end = static_cast<const char*>(std::memchr(line, '\n', size_t(stop - line)));
        // The last line is still incomplete and stays in `pending`, to which the caller appends
        // the next piece.
        if (!end)
            break;
        size_t length = size_t(end - line);
        if (length > 0 && line[length - 1] == '\r')
            --length;
        // The flag is a member, so the skip still holds when the first line end arrives only in a
        // later piece.
        if (m_skip_first) {
            m_skip_first = false;
        } else if (length > 0 && !add_line(line, length)) {
            // Lines before the bad one are already in the map, so the caller should give up the
            // whole map; error() tells why.
            pending.clear();
            return false;
        }
        line = end + 1;
    }
    // Removed once, after the loop, because `line` and `data` point into these bytes. A final line
    // without a line end remains here, and finish() does not read it.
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
    // Unlike feed(), this does not skip empty lines: one goes to the parser and fails the whole
    // call. An empty list gives a map with just the root.
    for (const QByteArray& line : lines)
        if (!builder.add_line(line.constData(), size_t(line.size())))
            return Result<std::shared_ptr<ChildrenMap>>::fail(builder.error());
    return Result<std::shared_ptr<ChildrenMap>>::ok(builder.finish());
}
