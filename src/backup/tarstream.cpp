/*
 * Parses a tar stream as a state machine driven by feed(), which takes from each piece what the
 * current state still needs. A full header block goes to header(), which picks the state for the
 * entry's bytes; entry_done() closes the entry and leads through its padding back to the next
 * header. Extended records are collected and leave a path or size that the following header uses
 * up. Callbacks run inside feed(), in the order begin, data, end, and the data pointer is the
 * caller's own buffer.
 */
#include "tarstream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace {
constexpr qsizetype BLOCK = 512;
// PAX and GNU records describe the entry after them; a record larger than this is not a path.
constexpr qint64 MAX_EXTENDED = 1 << 20;

// Stops at the first NUL, or takes the full length: a name that fills its field has no NUL after
// it.
QByteArray field(const QByteArray& block, int offset, int length)
{
    const char* start = block.constData() + offset;
    const void* nul = std::memchr(start, '\0', size_t(length));
    return QByteArray(start, nul ? qsizetype(static_cast<const char*>(nul) - start) : length);
}

// An octal number with blanks or NULs around it, or a base-256 one (the high bit of its first byte).
std::optional<qint64> number(const QByteArray& block, int offset, int length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.constData() + offset);
    if (bytes[0] & 0x80) {
        qint64 value = bytes[0] & 0x7f;
        for (int i = 1; i < length; ++i) {
            // Checked before the shift, since a larger value would overflow when multiplied by
            // 256. The last two bytes 02 00 after zeros give 2 * 256 + 0 = 512.
            if (value > (std::numeric_limits<qint64>::max() >> 8))
                return std::nullopt;
            value = (value << 8) | bytes[i];
        }
        return value;
    }
    // "00000001750" followed by a NUL reads as octal 1750, which is 1000. A blank field counts as
    // 0.
    const QByteArray text = QByteArray(block.constData() + offset, length).replace('\0', ' ').trimmed();
    if (text.isEmpty())
        return 0;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 8);
    return ok && value >= 0 ? std::optional<qint64>(value) : std::nullopt;
}
} // namespace

TarStream::TarStream(Callbacks callbacks) : m_callbacks(std::move(callbacks)) {}

bool TarStream::fail(const QString& why)
{
    m_state = State::Failed;
    m_error = why;
    return false;
}

bool TarStream::feed(const char* data, qsizetype size)
{
    while (size > 0) {
        switch (m_state) {
        case State::Ended:
        case State::Failed:
            return false;
        case State::Header: {
            // A header may be split between calls, so m_block keeps its first part until 512 bytes
            // are there.
            const qsizetype take = std::min(size, BLOCK - m_block.size());
            m_block.append(data, take);
            data += take;
            size -= take;
            if (m_block.size() == BLOCK && !header())
                return false;
            break;
        }
        case State::Data:
        case State::Extended:
        case State::Skip: {
            const qsizetype take = qsizetype(std::min<qint64>(size, m_left));
            if (m_state == State::Data && m_callbacks.data)
                m_callbacks.data(data, take);
            else if (m_state == State::Extended)
                m_extended.append(data, take);
            data += take;
            size -= take;
            m_left -= take;
            if (m_left == 0)
                entry_done();
            break;
        }
        case State::Padding: {
            const qsizetype take = qsizetype(std::min<qint64>(size, m_padding));
            data += take;
            size -= take;
            m_padding -= take;
            if (m_padding == 0)
                m_state = State::Header;
            break;
        }
        }
    }
    return m_state != State::Failed && m_state != State::Ended;
}

bool TarStream::header()
{
    const QByteArray block = std::exchange(m_block, {});
    // This has to come before the checksum: a block of zeros stores 0 there, while its sum with
    // eight blanks is 256, so the end would be taken for an error.
    if (block.count('\0') == BLOCK) {
        m_state = State::Ended; // the end marker
        return false;
    }
    // The checksum: the header's bytes summed with its own field counted as blanks.
    unsigned sum = 0;
    for (int i = 0; i < BLOCK; ++i)
        sum += (i >= 148 && i < 156) ? unsigned(' ') : static_cast<unsigned char>(block[i]);
    const std::optional<qint64> stored = number(block, 148, 8);
    if (!stored || unsigned(*stored) != sum)
        return fail(QStringLiteral("a header's checksum does not match"));
    std::optional<qint64> size = number(block, 124, 12);
    if (!size)
        return fail(QStringLiteral("a header's size cannot be read"));
    const char type = block[156];
    QString path;
    if (!m_next_path.isEmpty()) {
        path = std::exchange(m_next_path, {});
    } else {
        const QByteArray name = field(block, 0, 100);
        const QByteArray prefix =
            field(block, 257, 6).startsWith("ustar") ? field(block, 345, 155) : QByteArray();
        path = QString::fromUtf8(prefix.isEmpty() ? name : prefix + '/' + name);
    }
    // A size from a PAX record replaces the header's own and is used once; -1 means there is none.
    if (m_next_size >= 0)
        size = std::exchange(m_next_size, -1);
    m_left = *size;
    // A size of 700 leaves 188 bytes in its last block, so 324 follow as padding. The outer
    // remainder turns 512 into 0 for a size such as 1024.
    m_padding = (BLOCK - *size % BLOCK) % BLOCK;
    if (type == 'x' || type == 'L') {
        if (*size > MAX_EXTENDED)
            return fail(QStringLiteral("an extended header is too large"));
        m_extended_type = type;
        m_extended.clear();
        m_state = State::Extended;
    } else if (type == '0' || type == '\0' || type == '7') {
        if (m_callbacks.begin)
            m_callbacks.begin(path, *size);
        m_state = State::Data;
    } else {
        m_state = State::Skip; // folders, links, global records
    }
    // An entry without bytes is finished here, so its end does not wait for the next piece of the
    // stream.
    if (m_left == 0)
        entry_done();
    return true;
}

void TarStream::entry_done()
{
    if (m_state == State::Data && m_callbacks.end)
        m_callbacks.end();
    if (m_state == State::Extended)
        extended_done();
    // The state changes last because both tests above read it.
    m_state = m_padding > 0 ? State::Padding : State::Header;
}

void TarStream::extended_done()
{
    if (m_extended_type == 'L') {
        m_next_path = QString::fromUtf8(field(m_extended, 0, int(m_extended.size())));
        return;
    }
    // PAX records: "<length> <key>=<value>\n", the length counting the whole record.
    qsizetype at = 0;
    while (at < m_extended.size()) {
        const qsizetype space = m_extended.indexOf(' ', at);
        if (space < 0)
            return;
        bool ok = false;
        const qsizetype length = m_extended.mid(at, space - at).toLongLong(&ok);
        // Reading stops at a length that is no number, does not pass its own digits or runs beyond
        // the collected bytes. What earlier records set stays.
        if (!ok || length <= space - at || at + length > m_extended.size())
            return;
        // In "18 path=a/b/c.txt" with its newline, the length 18 less two digits, the blank and
        // the newline leaves the 14 characters of "path=a/b/c.txt".
        const QByteArray record = m_extended.mid(space + 1, length - (space - at) - 2);
        const qsizetype equals = record.indexOf('=');
        if (equals > 0) {
            const QByteArray key = record.left(equals);
            const QByteArray value = record.mid(equals + 1);
            if (key == "path")
                m_next_path = QString::fromUtf8(value);
            else if (key == "size")
                m_next_size = value.toLongLong(&ok) >= 0 && ok ? value.toLongLong() : -1;
        }
        at += length;
    }
}
