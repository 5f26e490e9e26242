// The INI reader on any text: parse, write out what was read, and read that again.
#include "foundation/ini.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const Result<IniDocument> document = parse_ini(text);
    if (document) {
        const QString written = serialize_ini(*document, QStringLiteral("\n"));
        (void)parse_ini(written);
        for (const QString& section : document->sections())
            for (const QString& key : document->keys(section))
                (void)parse_ini_bool(document->value(section, key).value_or(QString()));
    }
    return 0;
}
