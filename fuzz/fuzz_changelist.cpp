// A change list written and read back: whatever the records (paths of any bytes, any sizes and times,
// removals and additions of one path), reading gives exactly what was written, whole and one path at
// a time.
#include "snapshots/changefile.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Takes bytes off the front of the input.
struct Input
{
    const uint8_t* data;
    size_t size;
    // Past the end this gives 0 instead of reading on, so a record cut short by the input still
    // gets defined values.
    uint8_t byte() { return size > 0 ? (--size, *data++) : 0; }
    // The first byte picks a length of 1 to 8, capped by what is left after that byte is taken;
    // the rest is read high byte first. The bytes 01 02 03 give length 2 and the value 0x0203.
    uint64_t number()
    {
        uint64_t value = 0;
        const size_t take = std::min<size_t>(size, 1 + byte() % 8);
        for (size_t i = 0; i < take; ++i)
            value = (value << 8) | byte();
        return value;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir folder;
    Input input{data, size};
    std::vector<PathChange> changes;
    QByteArray previous = "/";
    // Each pass takes at least the tag byte, so the loop ends even without the cap of 2000
    // records.
    while (input.size > 0 && changes.size() < 2000) {
        PathChange change;
        const uint8_t tag = input.byte();
        // One tag sets both fields: 4 gives kind 1 with the folder bit set. A Modified record is
        // never marked as a folder.
        change.kind = PathChange::Kind(tag % 3);
        change.folder = change.kind != PathChange::Kind::Modified && (tag & 4);
        // A path near the one before: some of its bytes kept, a few new ones.
        change.path = previous.left(input.byte() % (previous.size() + 1));
        // With no new bytes and all the old ones kept, the path repeats, which gives several
        // records for one path.
        for (int n = input.byte() % 6; n > 0; --n)
            change.path.append(char(input.byte()));
        if (change.kind != PathChange::Kind::Added) {
            change.old_size = input.number();
            change.old_modified = int64_t(input.number());
        }
        if (change.kind != PathChange::Kind::Removed) {
            change.new_size = input.number();
            change.new_modified = int64_t(input.number());
        }
        previous = change.path;
        changes.push_back(change);
    }
    // The sorted order is what gets encoded, and also what the records read back are compared
    // with.
    std::sort(changes.begin(), changes.end(), change_before);
    const QString id = QStringLiteral("0123abcd");
    const QString path = folder.filePath(id + ".changes");
    {
        // The inner scope closes the file, flushing its buffered bytes before open_file reads it.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            std::abort();
        file.write(ChangeList::encode({id, QStringLiteral("1"), {}, 0, 0, {}, 0}, changes));
    }
    const Result<SharedChangeList> opened = ChangeList::open_file(path, id);
    if (!opened) {
        std::fprintf(stderr, "not opened: %s\n", qPrintable(opened.error()));
        std::abort();
    }
    const Result<std::vector<PathChange>> all = (*opened)->read_all();
    if (!all || *all != changes) {
        std::fprintf(stderr, "read back %s: %zu of %zu records\n", all ? "differently" : "with an error",
                     all ? all->size() : 0, changes.size());
        for (size_t i = 0; all && i < std::min(all->size(), changes.size()); ++i)
            if ((*all)[i] != changes[i])
                std::fprintf(stderr, "first difference at %zu: %s / %s\n", i,
                             (*all)[i].path.toHex().constData(), changes[i].path.toHex().constData());
        std::abort();
    }
    // The step keeps this to 16 lookups at most: 2000 records give a step of 126, so indexes 0 to
    // 1890.
    for (size_t i = 0; i < changes.size(); i += 1 + changes.size() / 16) {
        const QByteArray& wanted = changes[i].path;
        // The length is passed explicitly because a path may contain zero bytes.
        const Result<std::vector<PathChange>> found =
            (*opened)->find(std::string_view(wanted.constData(), size_t(wanted.size())));
        if (!found || found->empty() || std::any_of(found->begin(), found->end(), [&](const PathChange& c) {
                return c.path != wanted;
            })) {
            std::fprintf(stderr, "not found: %s\n", wanted.toHex().constData());
            std::abort();
        }
    }
    return 0;
}
