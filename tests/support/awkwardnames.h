#pragma once

#include <QStringList>

// File names that every path through the engine must carry unchanged: pattern characters, each with
// a sibling that its name would match as a pattern, backslashes, leading dashes, spaces, non-ASCII
// letters and a percent sign.
inline const QStringList AWKWARD_NAMES = {
    QStringLiteral("a*b.txt"),
    QStringLiteral("aXXb.txt"),
    QStringLiteral("what?.txt"),
    QStringLiteral("whatx.txt"),
    QStringLiteral("report[1].txt"),
    QStringLiteral("report1.txt"),
    QStringLiteral("report [final].docx"),
    QStringLiteral("report f.docx"),
    QStringLiteral("sub[dir]/inner.txt"),
    QStringLiteral("subd/inner.txt"),
    QStringLiteral("back\\slash.txt"),
    QStringLiteral("backslash.txt"),
    QStringLiteral("C:\\Users\\bob.txt"),
    QStringLiteral("-dash.txt"),
    QStringLiteral("--include=x.txt"),
    QStringLiteral("with  spaces .txt"),
    QStringLiteral("ünïcødé 日本.txt"),
    QStringLiteral("100%.txt"),
    QStringLiteral("{brace}.txt"),
    QStringLiteral("b.txt"),
    QStringLiteral("!bang.txt"),
    QStringLiteral("**"),
    QStringLiteral("x.y"),
    QStringLiteral("]close.txt"),
};
