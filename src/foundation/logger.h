#pragma once

#include <QFile>
#include <QMutex>
#include <QString>

#include <concepts>
#include <memory>

// The printed form of a message that is not text.
inline QString log_text(const QString& text)
{
    return text;
}
inline QString log_text(const char* text)
{
    return QString::fromUtf8(text);
}
inline QString log_text(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}
template <std::integral T>
requires(!std::same_as<T, bool>) QString log_text(T value)
{
    return QString::number(value);
}
inline QString log_text(double value)
{
    return QString::number(value, 'g', 17);
}

// The program's one logger, "stowvane". Records are written whole under a lock, so threads never
// interleave, and replacing the output (get_logger) waits for the record in progress.
class Logger
{
public:
    template <typename T>
    void info(const T& message)
    {
        write(QStringLiteral("INFO"), log_text(message));
    }
    template <typename T>
    void error(const T& message)
    {
        write(QStringLiteral("ERROR"), log_text(message));
    }

    // Replaces the output with the given file, appended to.
    void attach(const QString& path);
    QString current_path() const;

private:
    void write(const QString& level, const QString& message);

    mutable QMutex m_mutex;
    std::unique_ptr<QFile> m_file;
};

// Points the logger at today's general log (logs/general-YYYY-MM-DD.txt) and returns it.
Logger& get_logger();

// `text` on one line: line breaks, tabs and other control characters written as \n, \r, \t and \xHH,
// so that a logged text (a service's reply, a file name) cannot start a record of its own.
QString one_line(const QString& text);
// The path of the general log of the day of `date`.
QString general_log_path(const QDate& date);
// One record as written: "YYYY-MM-DD HH:MM:SS,mmm LEVEL message", always one line.
QString format_log_record(const QDateTime& when, const QString& level, const QString& message);
