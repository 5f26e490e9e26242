// The snapshot listing as the engine streams it, in pieces of any size, into the children map.
#include "snapshots/childrenmap.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte decides the size of the pieces the rest arrives in.
    const size_t piece = 1 + data[0] % 64;
    ChildrenMapBuilder builder(64); // small inputs: reserving for a million nodes would dominate
    if (data[0] & 0x80)
        builder.skip_first_line();
    QByteArray pending;
    bool ok = true;
    for (size_t at = 1; at < size && ok; at += piece) {
        pending.append(reinterpret_cast<const char*>(data + at), qsizetype(std::min(piece, size - at)));
        ok = builder.feed(pending);
    }
    if (!ok)
        return 0;
    pending.append('\n');
    if (!builder.feed(pending))
        return 0;
    const std::shared_ptr<ChildrenMap> map = builder.finish();
    if (!map)
        return 0;
    for (int node = 0; node < map->size(); ++node) {
        (void)map->path(node);
        (void)map->children(node);
    }
    return 0;
}
