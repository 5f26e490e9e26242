// The heartbeat file's content, against a clock anywhere around it.
#include "foundation/heartbeat.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::optional<double> stored =
        parse_heartbeat(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (stored)
        for (const double now : {0.0, 1765795977.25, *stored, *stored + 1.9, *stored - 3.0})
            (void)heartbeat_is_fresh(*stored, now);
    return 0;
}
