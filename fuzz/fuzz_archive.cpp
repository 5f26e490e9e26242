// The engine's archive of a folder, and the output of its storage check: whatever the bytes, the
// archive reader never reads outside them, hands on no more bytes than an entry declares, and gives
// the same entries whether it is fed whole or in pieces.
#include "backup/tarstream.h"
#include "backup/verification.h"

#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
QStringList entries(const QByteArray& archive, qsizetype piece)
{
    QStringList seen;
    qint64 declared = 0, given = 0;
    TarStream stream({[&](const QString& path, qint64 size) {
                          seen << path + QLatin1Char(':') + QString::number(size);
                          declared = size;
                          given = 0;
                      },
                      [&](const char*, qsizetype size) {
                          given += size;
                          if (given > declared)
                              std::abort();
                      },
                      [&] { seen << QStringLiteral("end"); }});
    for (qsizetype at = 0; at < archive.size(); at += piece)
        if (!stream.feed(archive.constData() + at, std::min(piece, archive.size() - at)))
            break;
    seen << stream.error();
    return seen;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    if (entries(input, input.size() + 1) != entries(input, 97))
        std::abort();
    (void)parse_check_output(1, input, input);
    (void)classify_read_failure(1, input);
    return 0;
}
