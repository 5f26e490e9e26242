#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <string>
#include <string_view>
#include <vector>

// Questions asked of any snapshot tree (the children map, the index): `Tree` has size(), parent(),
// path(), name_utf8() and children(), whose nodes can be walked with a range for. Node 0 is the root.

// The "/"-separated path of a node, from the root's children down ("/" for the root).
template <typename Tree>
QString node_path(const Tree& tree, int node)
{
    if (node == 0)
        return QStringLiteral("/");
    std::vector<std::string_view> parts;
    for (int n = node; n != 0; n = tree.parent(n))
        parts.push_back(tree.name_utf8(n));
    std::string joined;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        joined += '/';
        joined += *it;
    }
    return QString::fromUtf8(joined.data(), qsizetype(joined.size()));
}

// The node of a "/"-separated path, or -1.
template <typename Tree>
int find_node(const Tree& tree, std::string_view path)
{
    int node = 0;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start) {
            const std::string_view part = path.substr(start, end - start);
            int found = -1;
            for (const int child : tree.children(node))
                if (tree.name_utf8(child) == part) {
                    found = child;
                    break;
                }
            if (found < 0)
                return -1;
            node = found;
        }
        start = end + 1;
    }
    return node;
}

// Every node with children, by path, with its children's paths sorted.
template <typename Tree>
QMap<QString, QStringList> children_paths_map(const Tree& tree)
{
    QMap<QString, QStringList> map;
    for (int node = 0; node < tree.size(); ++node) {
        QStringList children_paths;
        for (const int child : tree.children(node))
            children_paths.append(tree.path(child));
        if (children_paths.isEmpty())
            continue;
        children_paths.sort();
        map.insert(tree.path(node), children_paths);
    }
    return map;
}
