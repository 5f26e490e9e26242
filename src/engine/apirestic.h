#pragma once

#include "account/computer.h"
#include "foundation/platform.h"

#include <QMap>
#include <QString>
#include <QStringList>

// Everything about how the engine is run: its command lines and the environment that names the
// repository. Everything here decides; nothing here starts a process.

enum class EngineOperation
{
    Init,
    Backup,
    Snapshots,
    Tag,
    Ls,
    Restore,
    Prune,
    Forget,
    CacheCleanup,
    Unlock,
};

// The [general] values the engine is run with, as the text stored in the configuration.
struct EngineSettings
{
    QString use_cache = QStringLiteral("True");
    QString cache_ttl_in_days = QStringLiteral("30");
    QString max_upload_kibs = QStringLiteral("0");
    QString backup_connected_file_systems = QStringLiteral("No");
    QString num_backup_threads = QStringLiteral("3");
};
EngineSettings engine_settings_from_config();

// Where the engine runs: the platform, the data directory and the two variables of the client's
// own environment that are passed on (SYSTEMROOT on Windows, HOME on macOS).
struct EngineContext
{
    Os os = current_os();
    QString data_directory;
    QString own_home;
    QString own_systemroot;
};
EngineContext engine_context();

// "rest:<upload_url>/<uuid>/" or "s3:<upload_url>/<user_id>-<id>"; empty for other storage types.
// The REST address also carries the storage user name and password in its user part, percent-encoded:
// the engine we ship predates RESTIC_REST_USERNAME/RESTIC_REST_PASSWORD, which are set as well.
QString restic_repository(const Computer& computer);

// The complete environment of one engine child.
QMap<QString, QString> restic_environment(const Computer& computer, EngineOperation operation,
                                          const EngineSettings& settings, const EngineContext& context);

// The environment as it may be logged: "NAME=value" with every secret left out.
QStringList loggable_environment(const QMap<QString, QString>& environment);
