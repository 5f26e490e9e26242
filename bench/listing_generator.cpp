// Writes a realistic engine file listing (one JSON line per node, depth-first, the snapshot's own
// line first) to standard output: folders 6 to 10 deep, names with spaces and non-ASCII letters.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const long total = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::mt19937 random(42);
    const char* words[] = {"Projekt",     "photos",  "Résumé",   "notes",     "année 2024",
                           "backup copy", "src",     "données",  "Übersicht", "client files",
                           "media",       "čeština", "invoices", "drafts"};
    const char* extensions[] = {".txt", ".jpg", ".pdf", ".docx", ".cpp", ".png", ".xlsx", ".mp3"};
    std::printf(
        "{\"time\":\"2026-12-15T10:00:00Z\",\"tree\":\"abc\",\"paths\":[\"/home\"],\"hostname\":\"bench\","
        "\"username\":\"ann\",\"id\":\"0123\",\"short_id\":\"0123\",\"struct_type\":\"snapshot\"}\n");
    std::vector<std::string> stack = {"/home/ann"};
    std::printf("{\"name\":\"home\",\"type\":\"dir\",\"path\":\"/home\",\"struct_type\":\"node\"}\n");
    std::printf("{\"name\":\"ann\",\"type\":\"dir\",\"path\":\"/home/ann\",\"struct_type\":\"node\"}\n");
    long written = 2;
    long serial = 0;
    while (written < total) {
        const size_t depth = stack.size() + 1; // /home/ann is 2 deep
        const int roll = int(random() % 100);
        if ((depth < 6 || (depth < 10 && roll < 12)) && written + 1 < total) {
            std::string name = std::string(words[random() % 14]) + " " + std::to_string(serial++);
            std::string path = stack.back() + "/" + name;
            std::printf(
                "{\"name\":\"%s\",\"type\":\"dir\",\"path\":\"%s\",\"uid\":1000,\"gid\":1000,\"size\":0,"
                "\"mode\":2147484141,\"permissions\":\"drwxr-xr-x\",\"mtime\":\"2026-01-02T03:04:05."
                "123456789+01:00\","
                "\"atime\":\"2026-01-02T03:04:05.123456789+01:00\",\"ctime\":\"2026-01-02T03:04:05.123456789+"
                "01:00\","
                "\"struct_type\":\"node\"}\n",
                name.c_str(), path.c_str());
            stack.push_back(path);
        } else if (depth > 6 && roll > 93) {
            stack.pop_back();
            continue;
        } else {
            std::string name =
                std::string(words[random() % 14]) + "_" + std::to_string(serial++) + extensions[random() % 8];
            std::printf("{\"name\":\"%s\",\"type\":\"file\",\"path\":\"%s/"
                        "%s\",\"uid\":1000,\"gid\":1000,\"size\":%ld,"
                        "\"mode\":420,\"permissions\":\"-rw-r--r--\",\"mtime\":\"2026-01-02T03:04:05."
                        "123456789+01:00\","
                        "\"atime\":\"2026-01-02T03:04:05.123456789+01:00\",\"ctime\":\"2026-01-02T03:04:05."
                        "123456789+01:00\","
                        "\"struct_type\":\"node\"}\n",
                        name.c_str(), stack.back().c_str(), name.c_str(), long(random() % 5000000));
        }
        ++written;
    }
    return 0;
}
