#pragma once

#include "foundation/http.h"

#include <QByteArray>
#include <QString>

// What went wrong, in words a user can act on. The engine's and the service's raw texts stay in
// the logs; these kinds decide which sentences the control panel and the notifications show.
enum class FailureKind
{
    None,
    // The engine
    WrongPassword,
    RepositoryLocked,
    RepositoryNotFound,
    NetworkUnreachable,
    StorageFull,
    StorageRefused, // the storage did not accept this computer's keys
    PermissionDenied,
    SourceMissing,
    FilesUnreadable,
    EngineMissing,
    EngineFailed,
    PasswordMissing, // no repository password to start the engine with
    // The service
    ServiceUnreachable,
    ServiceTimedOut,
    ServiceRedirected,
    ServiceSignInExpired, // 401
    ServiceNotFound,      // 404
    ServiceDown,          // 5xx
    ServiceRefused,       // any other status
    // This computer
    KeyringUnavailable,
    LocalFiles,
    LocalDiskFull, // the engine ran out of room on this computer's disk (its temporary files)
    SettingsReset, // the settings file could not be read, and part of it was reset
    // The stored backup, as a verification found it
    BackupUnreadable,  // the engine could not read stored data back
    BackupMismatch,    // a file read back differs from the one on disk
    DamageNotRepaired, // damage that the repair could not mend
    Unexpected,
};

// A stable name for the configuration and the logs ("WrongPassword"), and back; an unknown name
// reads as Unexpected, an empty one as None.
QString failure_kind_name(FailureKind kind);
FailureKind failure_kind_from_name(const QString& name);

// The engine's exit codes that say what went wrong (any other failure exits with 1).
inline constexpr int ENGINE_EXIT_PARTIAL = 3; // a backup was made, but some files could not be read
inline constexpr int ENGINE_EXIT_NO_REPOSITORY = 10;
inline constexpr int ENGINE_EXIT_LOCKED = 11;
inline constexpr int ENGINE_EXIT_WRONG_PASSWORD = 12;

// The kind of a failed engine run, from its exit code first, then what it wrote to its error output
// (its JSON "exit_error" lines decoded).
FailureKind classify_engine_failure(int exit_code, const QByteArray& errors);

// The kind of a failed service call: no reply (`failure`), or its HTTP status.
FailureKind classify_service_failure(HttpFailure failure, int status);

// Two sentences: what happened, and what to do about it; in the current language.
struct PlainError
{
    QString what;
    QString todo;
    QString sentence() const { return what + QLatin1Char(' ') + todo; }
};
PlainError plain_error(FailureKind kind);
