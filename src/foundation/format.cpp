/*
 * Turns counts, sizes, paths and foreign text into strings for display. The functions work on
 * their arguments alone and keep no state, and the line for selected files hands its byte total to
 * the general size formatter.
 */
#include "format.h"

#include <cmath>

QString pretty_bytes(double number, const QString& suffix)
{
    static const char* const units[] = {"", "K", "M", "G", "T", "P", "E", "Z"};
    // Dividing until the magnitude is below 1024 gives 1536 as "1.50 KB"; fabs lets negative sizes
    // scale the same way.
    for (const char* unit : units) {
        if (std::fabs(number) < 1024.0)
            return QStringLiteral("%1 %2%3").arg(QString::number(number, 'f', 2), QLatin1String(unit),
                                                 suffix);
        number /= 1024.0;
    }
    return QStringLiteral("%1 Y%2").arg(QString::number(number, 'f', 2), suffix);
}

QString format_selected_files(qint64 files_done, qint64 bytes_done)
{
    QString digits = QString::number(files_done < 0 ? -files_done : files_done);
    // Working from the right keeps the remaining positions valid: "1234567" gets a comma at 4,
    // then at 1.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    // The sign comes after the grouping, or "-123456" would become "-,123,456".
    if (files_done < 0)
        digits.prepend(QLatin1Char('-'));
    return digits + QStringLiteral(" files / ") + pretty_bytes(double(bytes_done));
}

QString posix_path(const QString& path, Os os)
{
    if (os != Os::Windows)
        return path;
    QString result = path;
    return result.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QString shown_path(const QString& engine_path, Os os)
{
    if (os != Os::Windows)
        return engine_path;
    QString path = engine_path;
    // "/C" or "/C/...": the engine's name for a drive.
    if (path.size() >= 2 && path.at(0) == QLatin1Char('/') && path.at(1).isLetter() &&
        (path.size() == 2 || path.at(2) == QLatin1Char('/')))
        path = path.mid(1, 1) + QLatin1Char(':') + (path.size() == 2 ? QStringLiteral("/") : path.mid(2));
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString plain_outside_text(const QString& text, qsizetype max_chars, bool keep_line_breaks)
{
    QString plain = text;
    for (QChar& c : plain)
        if ((c.category() == QChar::Other_Control && !(keep_line_breaks && c == QLatin1Char('\n'))) ||
            c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    // A limit below 3 turns shortening off.
    if (plain.size() <= max_chars || max_chars < 3)
        return plain;
    // One place goes to the ellipsis, so a limit of 300 leaves 149 characters at the start and 150
    // at the end.
    qsizetype head = (max_chars - 1) / 2;
    qsizetype tail = max_chars - 1 - head;
    // A surrogate pair is never cut in half.
    if (head > 0 && plain.at(head - 1).isHighSurrogate())
        --head;
    if (tail > 0 && plain.at(plain.size() - tail).isLowSurrogate())
        --tail;
    return plain.left(head) + QChar(0x2026) + plain.right(tail);
}
