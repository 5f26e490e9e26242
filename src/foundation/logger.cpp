#include "logger.h"

#include "clock.h"
#include "files.h"
#include "os.h"
#include "paths.h"

#include <QDateTime>
#include <QStringEncoder>

#include <algorithm>
#include <cstdio>

QString general_log_path(const QDate& date)
{
    return LOGS_PATH() + QStringLiteral("/general-") + date.toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(".txt");
}

QString format_log_record(const QDateTime& when, const QString& level, const QString& message)
{
    // Formatted by hand: a date pattern goes through the calendar machinery, which costs more than
    // the rest of the record together.
    const QDate date = when.date();
    const QTime time = when.time();
    char stamp[32];
    const int size =
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d ", date.year(), date.month(),
                      date.day(), time.hour(), time.minute(), time.second(), time.msec());
    return QLatin1String(stamp, size) + level + QLatin1Char(' ') + one_line(message);
}

QString one_line(const QString& text)
{
    const auto control = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; };
    if (std::none_of(text.begin(), text.end(), control))
        return text;
    QString escaped;
    escaped.reserve(text.size() + 16);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\n':
            escaped += QLatin1String("\\n");
            break;
        case u'\r':
            escaped += QLatin1String("\\r");
            break;
        case u'\t':
            escaped += QLatin1String("\\t");
            break;
        default:
            if (control(c))
                escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                escaped += c;
        }
    }
    return escaped;
}

void Logger::attach(const QString& path)
{
    // The old output is closed before the new one opens, both under the lock: on Windows, appending
    // means writing where the file ended when it was opened, so a second handle opened while the
    // first still writes would write over the first one's last records.
    QMutexLocker lock(&m_mutex);
    m_file.reset();
    remove_if_link(path);
    auto file = std::make_unique<QFile>(path);
    const bool is_new = !file->exists();
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
        return; // logging never fails its caller
    if (is_new && !is_windows())
        file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_file = std::move(file);
}

QString Logger::current_path() const
{
    QMutexLocker lock(&m_mutex);
    return m_file ? m_file->fileName() : QString();
}

void Logger::write(const QString& level, const QString& message)
{
    static const QString line_end = text_line_end(current_os());
    QString record = format_log_record(clock_now(), level, message);
    record += line_end;

    QStringEncoder encoder(QStringConverter::System);
    const QByteArray bytes = encoder.encode(record);

    QMutexLocker lock(&m_mutex);
    if (!m_file)
        return; // logging never fails its caller
    m_file->write(bytes);
    m_file->flush();
}

Logger& get_logger()
{
    // Never destroyed: workers may still log while the process ends.
    static Logger* const logger = new Logger;
    logger->attach(general_log_path(clock_now().date()));
    return *logger;
}
