// The service's JSON records: a computer, a list of computers, the space usage.
#include "account/computer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument json = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    const QJsonValue value = json.isArray() ? QJsonValue(json.array()) : QJsonValue(json.object());
    (void)parse_computer(value);
    (void)parse_computers(value);
    (void)parse_space_usage(value);
    (void)parse_storage_location(value);
    return 0;
}
