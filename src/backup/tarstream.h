#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Reads a tar archive as it streams in, in pieces of any size, and hands each regular file's path
// and bytes on; nothing is kept but the header being read. It knows what the engine writes when it
// dumps a folder: ustar headers (with the prefix field), PAX records for long or non-ASCII paths and
// large sizes, and GNU long names. A malformed archive stops it, with the reason.
class TarStream
{
public:
    struct Callbacks
    {
        // A regular file begins: its path as the archive names it ("home/ann/x.txt") and its size.
        std::function<void(const QString& path, qint64 size)> begin;
        std::function<void(const char* data, qsizetype size)> data;
        std::function<void()> end;
    };
    explicit TarStream(Callbacks callbacks);

    // False once the archive is malformed (error() says why) or has ended.
    bool feed(const char* data, qsizetype size);
    bool ended() const { return m_state == State::Ended; }
    QString error() const { return m_error; }

private:
    enum class State
    {
        Header,
        Data,     // a regular file's bytes
        Extended, // a PAX or GNU record's bytes, collected
        Skip,     // anything else's bytes
        Padding,
        Ended,
        Failed,
    };
    bool header();
    // The current entry's bytes are all in: its end is handed on, then its padding is passed over.
    void entry_done();
    void extended_done();
    bool fail(const QString& why);

    Callbacks m_callbacks;
    State m_state = State::Header;
    QByteArray m_block;
    qint64 m_left = 0;    // bytes of the current entry still to come
    qint64 m_padding = 0; // padding after it
    char m_extended_type = 0;
    QByteArray m_extended;
    QString m_next_path; // from a PAX record or a GNU long name, for the next entry
    qint64 m_next_size = -1;
    QString m_error;
};
