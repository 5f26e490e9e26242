#pragma once

#include "os.h"

#include <QString>

// Texts for people: sizes, counts, paths.
QString pretty_bytes(double number, const QString& suffix = QStringLiteral("B"));
QString format_selected_files(qint64 files_done, qint64 bytes_done);
QString posix_path(const QString& path, Os os = current_os());
