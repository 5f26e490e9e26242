#include "childrenmap.h"

#include <QMap>

#include <simdjson.h>

#include <cstring>

namespace {
constexpr size_t BLOCK_SIZE = 1 << 20;
}

ChildrenMap::ChildrenMap()
{
    m_parent.push_back(ROOT);
    m_name.push_back(intern(std::string_view()));
}

ChildrenMap::ChildrenMap(ChildrenMap&&) noexcept = default;
ChildrenMap& ChildrenMap::operator=(ChildrenMap&&) noexcept = default;
ChildrenMap::~ChildrenMap() = default;

int ChildrenMap::intern(std::string_view name)
{
    if (const auto it = m_name_ids.find(name); it != m_name_ids.end())
        return it->second;
    if (m_blocks.empty() || m_block_used + name.size() > BLOCK_SIZE) {
        m_blocks.push_back(std::make_unique<char[]>(std::max(BLOCK_SIZE, name.size())));
        m_block_used = 0;
    }
    char* stored = m_blocks.back().get() + m_block_used;
    if (!name.empty())
        std::memcpy(stored, name.data(), name.size());
    m_block_used += name.size();
    const std::string_view view(stored, name.size());
    const int id = int(m_names.size());
    m_names.push_back(view);
    m_name_ids.emplace(view, id);
    return id;
}

int ChildrenMap::child_of(int parent, std::string_view name, bool create)
{
    int name_id = -1;
    if (const auto it = m_name_ids.find(name); it != m_name_ids.end())
        name_id = it->second;
    else if (!create)
        return -1;
    else
        name_id = intern(name);
    const uint64_t key = (uint64_t(uint32_t(parent)) << 32) | uint32_t(name_id);
    if (const auto it = m_edges.find(key); it != m_edges.end())
        return it->second;
    if (!create)
        return -1;
    const int node = int(m_parent.size());
    m_parent.push_back(parent);
    m_name.push_back(name_id);
    m_edges.emplace(key, node);
    return node;
}

int ChildrenMap::add_path(std::string_view path)
{
    int node = ROOT;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            node = child_of(node, path.substr(start, end - start), true);
        start = end + 1;
    }
    return node;
}

void ChildrenMap::finish()
{
    const size_t count = m_parent.size();
    m_child_offsets.assign(count + 1, 0);
    for (size_t node = 1; node < count; ++node)
        ++m_child_offsets[size_t(m_parent[node]) + 1];
    for (size_t i = 0; i < count; ++i)
        m_child_offsets[i + 1] += m_child_offsets[i];
    m_child_nodes.assign(count > 0 ? count - 1 : 0, 0);
    std::vector<int> fill(m_child_offsets.begin(), m_child_offsets.end() - 1);
    for (size_t node = 1; node < count; ++node)
        m_child_nodes[size_t(fill[size_t(m_parent[node])]++)] = int(node);
    // The lookup of edges is only needed while building.
    std::unordered_map<uint64_t, int>().swap(m_edges);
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

std::string_view ChildrenMap::name_utf8(int node) const
{
    return m_names[size_t(m_name[size_t(node)])];
}

QString ChildrenMap::name(int node) const
{
    const std::string_view name = name_utf8(node);
    return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

QString ChildrenMap::path(int node) const
{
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

int ChildrenMap::find(std::string_view path) const
{
    int node = ROOT;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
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

ChildrenMapBuilder::ChildrenMapBuilder()
    : m_parser(std::make_unique<Parser>()), m_map(std::make_shared<ChildrenMap>())
{
}

ChildrenMapBuilder::~ChildrenMapBuilder() = default;

bool ChildrenMapBuilder::add_line(const char* data, size_t size)
{
    std::string& buffer = m_parser->buffer;
    buffer.assign(data, size);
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
    m_map->add_path(path);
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
    for (const QByteArray& line : lines)
        if (!builder.add_line(line.constData(), size_t(line.size())))
            return Result<std::shared_ptr<ChildrenMap>>::fail(builder.error());
    return Result<std::shared_ptr<ChildrenMap>>::ok(builder.finish());
}
