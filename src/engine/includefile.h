#pragma once

#include "foundation/os.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The file of include patterns that a restore hands the engine, one line a path, so that one run
// restores any number of paths. The engine trims each line, skips comments and empty lines, and
// expands "$NAME"; each line here is written so that it still matches exactly its path after that.

// The line that matches exactly `path` (a node path as the listing gives it) and what lies below it:
// the exact pattern (apirestic.h), with "$" doubled, blanks at either end as a class of their own
// ("[ ]"), and a line break in a name matching any one character.
QString include_file_line(const QString& path, Os os);

// The whole file for `paths`, in UTF-8, each line ended.
QByteArray include_file_text(const QStringList& paths, Os os);
