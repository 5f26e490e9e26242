#pragma once

#include <QString>

#include <optional>

// Writes the current time (Unix seconds with fraction) to the heartbeat file.
void heartbeat();
// Whether another copy of the program ticked less than two heartbeat periods ago. A heartbeat file
// that is not a plain file is removed and counts as none.
bool is_alive();

// The decisions behind is_alive, apart from the file.
std::optional<double> parse_heartbeat(const QString& text);
bool heartbeat_is_fresh(double stored_seconds, double now_seconds);
