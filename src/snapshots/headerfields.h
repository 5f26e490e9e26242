#pragma once

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstring>

// The fixed fields of the snapshot files' headers: numbers as the machine stores them (the headers
// say which order that is), and ids as a length byte and up to ID_FIELD - 1 bytes of UTF-8.
namespace headerfields {

constexpr int ID_FIELD = 128;

template <typename T, typename Byte>
T load(const Byte* at)
{
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

template <typename T>
void store(char* at, T value)
{
    std::memcpy(at, &value, sizeof(T));
}

inline void store_id(char* at, const QString& id)
{
    const QByteArray bytes = id.toUtf8().left(ID_FIELD - 1);
    at[0] = char(uint8_t(bytes.size()));
    std::memcpy(at + 1, bytes.constData(), size_t(bytes.size()));
}

template <typename Byte>
QString load_id(const Byte* at)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(at + 1),
                             std::min<int>(uint8_t(at[0]), ID_FIELD - 1));
}

} // namespace headerfields
