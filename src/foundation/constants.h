#pragma once

#include <QString>

inline const QString CLIENT_VERSION = QStringLiteral("1.5.1");
// Exit code of the event loop that asks the entry point to relaunch the program.
inline constexpr int APPLICATION_RESTART_CODE = 12341234;
// Period of the status tick and heartbeat; the single-instance threshold is twice this.
inline constexpr int HEARTBEAT_SECONDS = 1;
// A running backup that has shown no progress for longer than this is restarted.
inline constexpr int BACKUP_STUCK_HOURS = 8;
