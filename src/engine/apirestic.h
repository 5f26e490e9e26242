#pragma once

#include "account/computer.h"
#include "engine/outage.h"
#include "foundation/os.h"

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
    Dump,
    Prune,
    Forget,
    CacheCleanup,
    Unlock,
    Check,
    RebuildIndex,
    RepairPacks,
    ListPacks,
    FindBlobs,
};

// The [general] values the engine is run with, as the text stored in the configuration.
struct EngineSettings
{
    QString use_cache = QStringLiteral("True");
    QString cache_ttl_in_days = QStringLiteral("30");
    QString max_upload_kibs = QStringLiteral("0");
    QString backup_connected_file_systems = QStringLiteral("No");
    QString num_backup_threads = QStringLiteral("3");
    // How long a backup rides out a storage that does not answer (`backup_outage_seconds`).
    qint64 backup_outage_patience_ms = BACKUP_OUTAGE_PATIENCE_MS;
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
    // A CA file the engine trusts for the storage (test and demo builds); empty in a release.
    QString ca_file;
};
EngineContext engine_context();

// "rest:<upload_url>/<uuid>/" or "s3:<upload_url>/<user_id>-<id>"; empty for other storage types.
// The REST address also carries the storage user name and password in its user part, percent-encoded:
// the engine we ship predates RESTIC_REST_USERNAME/RESTIC_REST_PASSWORD, which are set as well.
QString restic_repository(const Computer& computer);

// Engine output made fit to log, report or show: the user part (name and password) of every address
// in it is removed, whatever the engine chose to print.
QString redact_engine_text(const QString& text);
QByteArray redact_engine_text(const QByteArray& text);

// Why the engine must not be pointed at the computer's storage (its address is plain http beyond this
// computer, where the repository password would travel in the clear); empty when it may.
QString storage_refusal(const Computer& computer);

// The complete environment of one engine child.
QMap<QString, QString> restic_environment(const Computer& computer, EngineOperation operation,
                                          const EngineSettings& settings, const EngineContext& context);

// The environment as it may be logged: "NAME=value" with every secret left out.
QStringList loggable_environment(const QMap<QString, QString>& environment);

// ---- Command lines (everything after the executable's path)

// The retention policy: each value present adds its option.
struct RetentionPolicy
{
    QString last, hourly, daily, weekly, monthly, yearly;
};
inline const RetentionPolicy DEFAULT_RETENTION_POLICY{
    QStringLiteral("10"), QStringLiteral("7d"), QStringLiteral("50y"), {}, {}, {}};

// How long a run that a person waits for (a restore, an Open) waits for a lock that another run of the
// repository holds, in the engine's form.
inline constexpr const char* USER_LOCK_WAIT = "5m";

QStringList init_arguments();
// `read_all_files`: every file is read again, whatever its size and time (after a repair, so that
// data that is still on the disk is stored again).
QStringList backup_arguments(const EngineSettings& settings, Os os, const QString& inclusions_file,
                             const QString& exclusions_file, bool read_all_files = false);
QStringList snapshots_arguments(const EngineSettings& settings);
QStringList tag_arguments(const QString& tag, const QString& snapshot_id);
QStringList ls_arguments(const QString& snapshot_id, const EngineSettings& settings);
// With `include_file` (includefile.h) the paths it names, each with what lies below it; without, the
// whole snapshot. `wait_for_lock`: a lock that another run holds is waited for (USER_LOCK_WAIT); in
// JSON the engine does not say that it waits, so a restore first tries without.
QStringList restore_arguments(const QString& snapshot_id, const QString& target, const QString& include_file,
                              const EngineSettings& settings, bool wait_for_lock = false);
// One file of a snapshot, written whole to the standard output.
QStringList dump_arguments(const QString& snapshot_id, const QString& path, const EngineSettings& settings);
QStringList prune_arguments();
// The repository's structure, and the stored data of part `part` of `parts`.
QStringList check_arguments(int part, int parts);
// The index made again from the packs the storage holds.
QStringList repair_index_arguments();
// The blobs of damaged packs salvaged into new packs, the packs themselves removed; run in a working
// folder of the client's, where the engine leaves a copy of each pack.
QStringList repair_packs_arguments(const QStringList& pack_ids);
// The ids of the packs the storage holds, one a line.
QStringList list_packs_arguments();
// Where the blobs `blob_ids` are used: the files of every snapshot that hold them, in JSON.
QStringList find_blobs_arguments(const QStringList& blob_ids);
QStringList forget_arguments(const RetentionPolicy& policy = DEFAULT_RETENTION_POLICY);
QStringList cache_cleanup_arguments(const EngineSettings& settings);
QStringList unlock_arguments();

// "/C" or "/C/...": the engine's name for a drive of a Windows computer.
bool is_drive_path(const QString& engine_path);
// The path on this system of a snapshot path: "/C/Users/ann/x" is "C:/Users/ann/x" on Windows, and
// elsewhere a path is its own place.
QString original_place(const QString& engine_path, Os os);

// The engine's include pattern that matches exactly `path`, a node path as the listing gives it:
// the wildcard characters are made literal in the form that works on every platform ("[*]"), and
// a character that the listing could not decode (U+FFFD) matches any one character.
QString exact_include_pattern(const QString& path, Os os);

// One engine run, fully decided.
struct EngineCommand
{
    QString program;
    // The engine's global options, which come first, then the command's own arguments.
    QStringList global_arguments;
    QStringList arguments;
    QMap<QString, QString> environment;
    // Set when the run must not start, saying why; the run then fails with it.
    QString refusal;
    // Runs at the system's lowest priority (work in the background that nobody waits for).
    bool low_priority = false;
    // A waited-for run that has not ended after this long is ended (0: no limit).
    qint64 time_limit_ms = 0;
    // Where the run starts (empty: the client's own working folder).
    QString working_directory;
    // How long the run rides out a storage that does not answer before it ends (0: it ends at the
    // engine's first retry).
    qint64 outage_patience_ms = 0;
    QStringList command_line() const { return global_arguments + arguments; }
    // The command line as it may be logged.
    QString loggable() const;
};
// How long a waited-for run of an operation may take before it is ended, so that nothing holds the
// engine turn for ever; 0 for the backup and the restore, which are read as they run and have
// watchdogs of their own.
qint64 engine_time_limit_ms(EngineOperation operation);

// Sets `refusal` on the command when the run must not start: storage beyond this computer that is not
// https, or no repository password (the engine would wait for one on its input).
EngineCommand engine_command(const Computer& computer, EngineOperation operation,
                             const QStringList& arguments, const EngineSettings& settings,
                             const EngineContext& context);
