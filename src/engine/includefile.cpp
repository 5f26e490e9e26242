/*
 * Turns paths into include lines by taking the exact pattern, escaping it and bracketing the
 * blanks at its ends.
 */
#include "includefile.h"

#include "engine/apirestic.h"

QString include_file_line(const QString& path, Os os)
{
    QString line = exact_include_pattern(path, os);
    line.replace(QLatin1Char('$'), QStringLiteral("$$"));
    // Must come before the blank scan, which would otherwise take a line break at an end for a
    // blank.
    line.replace(QLatin1Char('\n'), QLatin1Char('?'));
    // A blank at an end would be trimmed away; inside a class it is part of the name.
    const auto bracket = [](QChar c) { return QLatin1Char('[') + c + QLatin1Char(']'); };
    qsizetype first = 0;
    while (first < line.size() && line.at(first).isSpace())
        ++first;
    // Stops at `first`, so a line of blanks only is bracketed once, not twice.
    qsizetype last = line.size();
    while (last > first && line.at(last - 1).isSpace())
        --last;
    if (first == 0 && last == line.size())
        return line;
    // " a b " becomes "[ ]a b[ ]"; the inner blank stays.
    QString escaped;
    for (qsizetype i = 0; i < first; ++i)
        escaped += bracket(line.at(i));
    escaped += line.mid(first, last - first);
    for (qsizetype i = last; i < line.size(); ++i)
        escaped += bracket(line.at(i));
    return escaped;
}

QByteArray include_file_text(const QStringList& paths, Os os)
{
    QByteArray text;
    for (const QString& path : paths) {
        text += include_file_line(path, os).toUtf8();
        text += '\n';
    }
    return text;
}
