// Writes a realistic engine file listing (one JSON line per node, the snapshot's own line first) to
// standard output: folders 6 to 10 deep, names with spaces and non-ASCII letters, and, as the engine
// lists a snapshot, depth-first with each folder's entries in byte order of their names.
//   listing_generator [LINES] [--unsorted]
// --unsorted keeps the entries in the order they were made, for listings that are not in name order.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {
struct Node
{
    std::string name;
    bool folder = false;
    long size = 0;
    std::vector<int> children;
    long entries = 0; // how many entries it has numbered
};

void print(const std::vector<Node>& nodes, int index, const std::string& path, bool sorted)
{
    const Node& node = nodes[size_t(index)];
    if (node.folder)
        std::printf("{\"name\":\"%s\",\"type\":\"dir\",\"path\":\"%s\",\"uid\":1000,\"gid\":1000,\"size\":0,"
                    "\"mode\":2147484141,\"permissions\":\"drwxr-xr-x\","
                    "\"mtime\":\"2026-01-02T03:04:05.123456789+01:00\","
                    "\"atime\":\"2026-01-02T03:04:05.123456789+01:00\","
                    "\"ctime\":\"2026-01-02T03:04:05.123456789+01:00\",\"struct_type\":\"node\"}\n",
                    node.name.c_str(), path.c_str());
    else
        std::printf(
            "{\"name\":\"%s\",\"type\":\"file\",\"path\":\"%s\",\"uid\":1000,\"gid\":1000,\"size\":%ld,"
            "\"mode\":420,\"permissions\":\"-rw-r--r--\","
            "\"mtime\":\"2026-01-02T03:04:05.123456789+01:00\","
            "\"atime\":\"2026-01-02T03:04:05.123456789+01:00\","
            "\"ctime\":\"2026-01-02T03:04:05.123456789+01:00\",\"struct_type\":\"node\"}\n",
            node.name.c_str(), path.c_str(), node.size);
    std::vector<int> children = node.children;
    if (sorted)
        std::sort(children.begin(), children.end(),
                  [&](int a, int b) { return nodes[size_t(a)].name < nodes[size_t(b)].name; });
    for (const int child : children)
        print(nodes, child, path + "/" + nodes[size_t(child)].name, sorted);
}
} // namespace

int main(int argc, char** argv)
{
    const long total = argc > 1 ? std::atol(argv[1]) : 1000000;
    const bool sorted = !(argc > 2 && std::strcmp(argv[2], "--unsorted") == 0);
    std::mt19937 random(42);
    const char* words[] = {"Projekt",     "photos",  "Résumé",   "notes",     "année 2024",
                           "backup copy", "src",     "données",  "Übersicht", "client files",
                           "media",       "čeština", "invoices", "drafts"};
    const char* extensions[] = {".txt", ".jpg", ".pdf", ".docx", ".cpp", ".png", ".xlsx", ".mp3"};

    // A walk that goes down into new folders and climbs back out; each folder numbers its own
    // entries, so names stay short and unique among siblings.
    std::vector<Node> nodes(3);
    nodes[0].name = "home";
    nodes[0].folder = true;
    nodes[0].children = {1};
    nodes[1].name = "ann";
    nodes[1].folder = true;
    nodes.pop_back();
    nodes.reserve(size_t(total));
    std::vector<int> stack = {1};
    while (long(nodes.size()) < total) {
        const size_t depth = stack.size() + 1; // /home/ann is 2 deep
        const int roll = int(random() % 100);
        Node& parent = nodes[size_t(stack.back())];
        Node node;
        if ((depth < 6 || (depth < 10 && roll < 12)) && long(nodes.size()) + 1 < total) {
            node.name = std::string(words[random() % 14]) + " " + std::to_string(parent.entries++);
            node.folder = true;
        } else if (depth > 6 && roll > 93) {
            stack.pop_back();
            continue;
        } else {
            node.name = std::string(words[random() % 14]) + "_" + std::to_string(parent.entries++) +
                        extensions[random() % 8];
            node.size = long(random() % 5000000);
        }
        const int index = int(nodes.size());
        parent.children.push_back(index);
        const bool folder = node.folder;
        nodes.push_back(std::move(node));
        if (folder)
            stack.push_back(index);
    }

    std::printf(
        "{\"time\":\"2026-12-15T10:00:00Z\",\"tree\":\"abc\",\"paths\":[\"/home\"],\"hostname\":\"bench\","
        "\"username\":\"ann\",\"id\":\"0123\",\"short_id\":\"0123\",\"struct_type\":\"snapshot\"}\n");
    print(nodes, 0, "/home", sorted);
    return 0;
}
