#pragma once

#include "os.h"

#include <QString>

// Texts for people: sizes, counts, paths.
QString pretty_bytes(double number, const QString& suffix = QStringLiteral("B"));
QString format_selected_files(qint64 files_done, qint64 bytes_done);
QString posix_path(const QString& path, Os os = current_os());
// A path of the engine's as a person reads it on `os`: on Windows "/C/Users/ann" is "C:\Users\ann".
QString shown_path(const QString& engine_path, Os os = current_os());

// Text from outside the client (the service, the engine, file names) made fit to show as plain text:
// control characters (line breaks too, unless kept) become spaces, and a text longer than `max_chars`
// keeps its start and end around an ellipsis. Show it only where the text format is plain.
QString plain_outside_text(const QString& text, qsizetype max_chars = 300, bool keep_line_breaks = false);
