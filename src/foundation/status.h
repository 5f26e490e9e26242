#pragma once

#include "result.h"

#include <QString>

#include <optional>

// The status files through which the backup worker tells the control panel what it does.
// A reader gets nothing when the file is missing; the caller decides what to show.
Status save_last_backed_up(const QString& text);
std::optional<QString> get_last_backed_up();
Status save_selected_files(const QString& text);
std::optional<QString> get_selected_files();
Status save_current_status(const QString& text);
std::optional<QString> get_current_status();
