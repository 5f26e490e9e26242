/*
 * Sorts failures into FailureKind values and turns each kind into two sentences for the user. A
 * failed engine run is sorted by its exit code and then by a table of text patterns, a failed
 * service call by its transport failure and then by its HTTP status. The kind is what travels on:
 * it can be stored under a fixed name and read back, and plain_error makes the sentences from it
 * only when asked, so they follow the language of that moment. Apart from tables that are built
 * once and then only read, nothing here keeps state between calls.
 */
#include "plainerrors.h"

#include "foundation/translator.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <array>
#include <utility>
#include <vector>

namespace {
// Sentences from plain_error reach the translator through here, so they share the context
// "MainWindow" wherever they are shown. The English text itself is the argument, which means that
// a reworded sentence is a new text to the translator as well.
QString tr_main(const QString& text)
{
    return translate(QStringLiteral("MainWindow"), text);
}

// Both directions of the name conversion read this table, so each kind needs one entry and each
// name must be unique. The names are stored: after a rename, a value saved under the old name
// reads back as Unexpected. The size is written out by hand; an entry too many does not compile,
// but a size too large does, and fills the rest with None and a null name.
constexpr std::array<std::pair<FailureKind, const char*>, 28> NAMES{{
    {FailureKind::None, ""},
    {FailureKind::WrongPassword, "WrongPassword"},
    {FailureKind::RepositoryLocked, "RepositoryLocked"},
    {FailureKind::RepositoryNotFound, "RepositoryNotFound"},
    {FailureKind::NetworkUnreachable, "NetworkUnreachable"},
    {FailureKind::StorageFull, "StorageFull"},
    {FailureKind::PermissionDenied, "PermissionDenied"},
    {FailureKind::SourceMissing, "SourceMissing"},
    {FailureKind::FilesUnreadable, "FilesUnreadable"},
    {FailureKind::EngineMissing, "EngineMissing"},
    {FailureKind::EngineFailed, "EngineFailed"},
    {FailureKind::PasswordMissing, "PasswordMissing"},
    {FailureKind::StorageRefused, "StorageRefused"},
    {FailureKind::ServiceUnreachable, "ServiceUnreachable"},
    {FailureKind::ServiceTimedOut, "ServiceTimedOut"},
    {FailureKind::ServiceRedirected, "ServiceRedirected"},
    {FailureKind::ServiceSignInExpired, "ServiceSignInExpired"},
    {FailureKind::ServiceNotFound, "ServiceNotFound"},
    {FailureKind::ServiceDown, "ServiceDown"},
    {FailureKind::ServiceRefused, "ServiceRefused"},
    {FailureKind::KeyringUnavailable, "KeyringUnavailable"},
    {FailureKind::LocalFiles, "LocalFiles"},
    {FailureKind::LocalDiskFull, "LocalDiskFull"},
    {FailureKind::SettingsReset, "SettingsReset"},
    {FailureKind::BackupUnreadable, "BackupUnreadable"},
    {FailureKind::BackupMismatch, "BackupMismatch"},
    {FailureKind::DamageNotRepaired, "DamageNotRepaired"},
    {FailureKind::Unexpected, "Unexpected"},
}};

// What the engine writes to its error output for each failure, anywhere in it (a message may run on
// without a line break); the first match wins. The texts of 0.18 come with those of older engines,
// whose repositories and logs may still be read. A full storage shows as a 507 before the connection
// breaks, and "Is there a repository at the following location?" follows many failures, so neither
// the last line nor that question decides.
struct EnginePattern
{
    FailureKind kind;
    const char* pattern;
};
// The order of the entries decides, not the place of a match in the text. StorageFull has to stand
// before ServiceDown, whose 5\d\d takes in 507 too. The refusals spelled out in words come before
// RepositoryNotFound, so a text with both ": Access Denied." and a config file that does not exist
// gives StorageRefused. The bare 404 is last and counts only when nothing more telling was found.
// A dot does not match a line break, so "dial tcp" and its cause must be on the same line.
constexpr std::array<EnginePattern, 12> ENGINE_PATTERNS{{
    {FailureKind::WrongPassword, R"(wrong password or no key found|an empty password is not a password)"},
    {FailureKind::RepositoryLocked, R"(repository is already locked)"},
    {FailureKind::SourceMissing, R"(all (source|target) directories/files do not exist)"},
    {FailureKind::StorageRefused,
     R"(The AWS Access Key Id you provided does not exist|The request signature we calculated does not match|: Access Denied\.)"},
    {FailureKind::RepositoryNotFound,
     R"(unable to open config file: (\S* does not exist|Stat: The specified (bucket|key) does not exist))"},
    {FailureKind::StorageFull,
     R"(server response unexpected: (507|413) |unexpected HTTP response \((507|413)\))"},
    // The storage says it is full by its HTTP status; this is the disk the engine writes its
    // temporary packs to.
    {FailureKind::LocalDiskFull, R"(no space left on device)"},
    {FailureKind::StorageRefused,
     R"(unexpected HTTP response \((401|403)\)|server response unexpected: (401|403) )"},
    {FailureKind::NetworkUnreachable,
     R"(dial tcp.*?(connection refused|no such host|network is unreachable|i/o timeout|no route to host)|x509: )"},
    {FailureKind::ServiceDown, R"(server response unexpected: 5\d\d |unexpected HTTP response \(5\d\d\))"},
    {FailureKind::PermissionDenied, R"(: permission denied|"Err":13\b)"},
    {FailureKind::RepositoryNotFound, R"(unexpected HTTP response \(404\)|server response unexpected: 404 )"},
}};

// Compiles the table on the first call and hands out the same vector from then on; the reference
// stays valid because the vector is a static local. C++ makes that first initialisation happen
// once even when several threads arrive together.
const std::vector<std::pair<FailureKind, QRegularExpression>>& engine_patterns()
{
    static const auto compiled = [] {
        std::vector<std::pair<FailureKind, QRegularExpression>> patterns;
        for (const EnginePattern& entry : ENGINE_PATTERNS)
            patterns.emplace_back(entry.kind, QRegularExpression(QString::fromLatin1(entry.pattern),
                                                                 QRegularExpression::CaseInsensitiveOption));
        return patterns;
    }();
    return compiled;
}
} // namespace

// A value that is not in the table, such as a number cast to the enum, is named "Unexpected", so
// the result can always be read back.
QString failure_kind_name(FailureKind kind)
{
    for (const auto& [known, name] : NAMES)
        if (known == kind)
            return QString::fromLatin1(name);
    return QStringLiteral("Unexpected");
}

// The comparison is exact and minds the case: "wrongpassword" gives Unexpected. An empty name
// finds the "" of the first entry and so gives None, which keeps "no failure stored" apart from "a
// failure not known here".
FailureKind failure_kind_from_name(const QString& name)
{
    for (const auto& [kind, known] : NAMES)
        if (name == QLatin1String(known))
            return kind;
    return FailureKind::Unexpected;
}

namespace {
// The messages of the engine's JSON "exit_error" lines, decoded, one a line.
QString exit_error_messages(const QByteArray& errors)
{
    QString messages;
    for (const QByteArray& line : errors.split('\n')) {
        // A cheap test that spares most lines the JSON parser. It can let through a line that has
        // "exit_error" in some other field, which is why message_type is compared after parsing.
        if (!line.startsWith('{') || !line.contains("\"exit_error\""))
            continue;
        // A line that is not valid JSON gives an empty object, whose message_type is an empty
        // string, so it is skipped without an error.
        const QJsonObject message = QJsonDocument::fromJson(line).object();
        // Decoding matters for patterns with quotes in them: inside a JSON string, "Err":13 is
        // written \"Err\":13, which the PermissionDenied pattern would miss. The line break after
        // each message keeps a pattern from matching across two of them.
        if (message.value(QStringLiteral("message_type")).toString() == QLatin1String("exit_error"))
            messages += message.value(QStringLiteral("message")).toString() + QLatin1Char('\n');
    }
    return messages;
}
} // namespace

// Meant for runs that have failed: there is no case for exit code 0, which would end as
// EngineFailed or as whatever kind the text suggests. outage_of_line passes 1 with a single line
// to have the text alone judged.
FailureKind classify_engine_failure(int exit_code, const QByteArray& errors)
{
    // The engine's own exit codes decide first.
    switch (exit_code) {
    // Codes with a case here return before the text is looked at. A run that ends with 11 is
    // RepositoryLocked even if its output also has "no space left on device".
    case ENGINE_EXIT_NO_REPOSITORY:
        return FailureKind::RepositoryNotFound;
    case ENGINE_EXIT_LOCKED:
        return FailureKind::RepositoryLocked;
    case ENGINE_EXIT_WRONG_PASSWORD:
        return FailureKind::WrongPassword;
    case ENGINE_EXIT_PARTIAL:
        // A snapshot was made, but some files could not be read.
        return FailureKind::FilesUnreadable;
    default:
        break;
    }
    // A cache the engine could not open or fill is one it goes on without: not why a run failed.
    static const QRegularExpression cache_warning(QStringLiteral("^unable to open cache: [^\n]*\n?"),
                                                  QRegularExpression::MultilineOption);
    // The raw output is searched along with the decoded messages, because not every error comes as
    // JSON. The cache warnings must go first: "unable to open cache: ... no space left on device"
    // would otherwise be reported as LocalDiskFull. They are taken out of the raw output only, not
    // out of the decoded messages.
    const QString text = exit_error_messages(errors) + QString::fromUtf8(errors).remove(cache_warning);
    for (const auto& [kind, pattern] : engine_patterns())
        if (pattern.match(text).hasMatch())
            return kind;
    // The text had no known pattern, so all that can be said is that the engine failed.
    return FailureKind::EngineFailed;
}

FailureKind classify_service_failure(HttpFailure failure, int status)
{
    // A transport failure decides by itself, and `status` is then ignored. Only None goes on to
    // the status tests. There is no default, so a compiler that checks enum switches can point out
    // a new HttpFailure value.
    switch (failure) {
    case HttpFailure::Unreachable:
    case HttpFailure::UnsafeAddress:
        return FailureKind::ServiceUnreachable;
    case HttpFailure::TimedOut:
        return FailureKind::ServiceTimedOut;
    case HttpFailure::RedirectRefused:
        return FailureKind::ServiceRedirected;
    case HttpFailure::TooLarge:
        return FailureKind::ServiceDown;
    case HttpFailure::None:
        break;
    }
    if (status == 401)
        return FailureKind::ServiceSignInExpired;
    if (status == 404)
        return FailureKind::ServiceNotFound;
    // A 2xx here came with a reply that could not be used: the service's fault as much as a 5xx.
    if (status >= 500 || (status >= 200 && status < 300))
        return FailureKind::ServiceDown;
    // No transport failure was reported, yet there is no status either: treated as if no reply had
    // come.
    if (status == 0)
        return FailureKind::ServiceUnreachable;
    // What is left are statuses such as 302, 400, 403 or 429.
    return FailureKind::ServiceRefused;
}

PlainError plain_error(FailureKind kind)
{
    switch (kind) {
    case FailureKind::None:
        // Both texts stay empty. sentence() still puts its space between them, so its result is "
        // " and not an empty string.
        return {};
    case FailureKind::WrongPassword:
        return {tr_main(QStringLiteral("Your backup storage did not accept your password.")),
                tr_main(QStringLiteral("If you changed your password on the Stowvane web site, log out and "
                                       "sign in again with the new one."))};
    case FailureKind::RepositoryLocked:
        return {tr_main(QStringLiteral("Another backup program is using your backup storage.")),
                tr_main(QStringLiteral("Stowvane tries again by itself. If this lasts for hours, a lock "
                                       "left behind by a stopped backup is in the way: choose Unlock in "
                                       "the developer tools (Ctrl+Shift+D)."))};
    case FailureKind::RepositoryNotFound:
        return {tr_main(QStringLiteral("The backup storage of this computer was not found.")),
                tr_main(QStringLiteral("Check on the Stowvane web site that this computer's backup still "
                                       "exists, or contact Stowvane support."))};
    // Certificate errors ("x509: ") in the engine's output arrive here too, not only failed
    // connections.
    case FailureKind::NetworkUnreachable:
        return {tr_main(QStringLiteral("Your backup storage could not be reached.")),
                tr_main(QStringLiteral("Check your internet connection. Stowvane tries again by itself."))};
    case FailureKind::StorageFull:
        return {tr_main(QStringLiteral("Your backup storage is full.")),
                tr_main(QStringLiteral("Free some space on the Stowvane web site, or choose a larger "
                                       "plan."))};
    case FailureKind::StorageRefused:
        return {tr_main(QStringLiteral("Your backup storage refused this computer's access keys.")),
                tr_main(QStringLiteral("Log out and sign in again. If that does not help, contact Stowvane "
                                       "support."))};
    case FailureKind::PermissionDenied:
        return {tr_main(QStringLiteral("Stowvane was not allowed to read some of your files.")),
                tr_main(QStringLiteral("Give Stowvane access to them, or exclude them in Settings."))};
    case FailureKind::SourceMissing:
        return {tr_main(QStringLiteral("A folder chosen for backup does not exist.")),
                tr_main(QStringLiteral("Connect the drive it is on, or remove it from the list in "
                                       "Settings."))};
    // This is what exit code 3 gives, when a snapshot was made. PermissionDenied comes from the
    // text of a run that ended with another code.
    case FailureKind::FilesUnreadable:
        return {tr_main(QStringLiteral("Some files could not be read.")),
                tr_main(QStringLiteral("Close the programs that use them, or exclude them in Settings."))};
    case FailureKind::EngineMissing:
        return {tr_main(QStringLiteral("The backup program that comes with Stowvane could not be started.")),
                tr_main(QStringLiteral("Install Stowvane again."))};
    case FailureKind::EngineFailed:
        return {tr_main(QStringLiteral("The backup did not complete.")),
                tr_main(QStringLiteral("Stowvane tries again by itself. If it keeps failing, contact "
                                       "Stowvane support."))};
    case FailureKind::PasswordMissing:
        return {tr_main(QStringLiteral("Stowvane has no password for your backup storage, so it did not "
                                       "start the backup.")),
                tr_main(QStringLiteral("Log out and sign in again."))};
    case FailureKind::ServiceUnreachable:
        return {tr_main(QStringLiteral("The Stowvane service could not be reached.")),
                tr_main(QStringLiteral("Check your internet connection. Stowvane tries again by itself."))};
    case FailureKind::ServiceTimedOut:
        return {tr_main(QStringLiteral("The Stowvane service did not answer in time.")),
                tr_main(QStringLiteral("Check your internet connection. Stowvane tries again by itself."))};
    case FailureKind::ServiceRedirected:
        return {tr_main(QStringLiteral(
                    "The connection to the Stowvane service was redirected to another address, so "
                    "nothing was sent.")),
                tr_main(QStringLiteral("If your network asks you to sign in (in a hotel or on a train), do "
                                       "that in your web browser. Stowvane tries again by itself."))};
    case FailureKind::ServiceSignInExpired:
        return {tr_main(QStringLiteral("Your sign-in to the Stowvane service has expired.")),
                tr_main(QStringLiteral("Sign in again when Stowvane asks you to."))};
    case FailureKind::ServiceNotFound:
        return {tr_main(QStringLiteral("This computer's backup was not found on the Stowvane service.")),
                tr_main(QStringLiteral("Check on the Stowvane web site that this computer's backup still "
                                       "exists, or contact Stowvane support."))};
    // Reached from both classifiers: for a 5xx that the engine got from the storage, and for a
    // service reply that was a 5xx, too large, or a 2xx that could not be used.
    case FailureKind::ServiceDown:
        return {
            tr_main(QStringLiteral("The Stowvane service has a problem right now.")),
            tr_main(QStringLiteral("Nothing is wrong on your computer. Stowvane tries again by itself."))};
    case FailureKind::ServiceRefused:
        return {tr_main(QStringLiteral("The Stowvane service refused the request.")),
                tr_main(QStringLiteral("Stowvane tries again by itself. If it keeps failing, contact "
                                       "Stowvane support."))};
    case FailureKind::KeyringUnavailable:
        return {tr_main(QStringLiteral("Your password could not be read from the system keyring.")),
                tr_main(QStringLiteral("Unlock the keyring, then choose Backup Now."))};
    case FailureKind::LocalFiles:
        return {tr_main(QStringLiteral("Stowvane could not write its own files on this computer.")),
                tr_main(QStringLiteral("Make sure the disk is not full and the Stowvane data folder can be "
                                       "written."))};
    // About the disk the engine writes to on this computer; StorageFull is the one for the backup
    // storage, and the two ask the user to free space in different places.
    case FailureKind::LocalDiskFull:
        return {tr_main(QStringLiteral("The disk of this computer is full.")),
                tr_main(QStringLiteral("Free some space on it. Stowvane tries again by itself."))};
    case FailureKind::SettingsReset:
        return {tr_main(QStringLiteral("Stowvane could not read part of its settings file and reset that "
                                       "part.")),
                tr_main(QStringLiteral("Check your backup selections and schedule in Settings. This goes "
                                       "away after the next successful backup."))};
    case FailureKind::BackupUnreadable:
        return {tr_main(QStringLiteral("Part of your stored backup could not be read back.")),
                tr_main(QStringLiteral("Stowvane repairs it by itself and then checks it again. Keep your "
                                       "files on this computer until then."))};
    case FailureKind::BackupMismatch:
        return {tr_main(QStringLiteral("A file read back from your backup was not the same as the file on "
                                       "this computer.")),
                tr_main(QStringLiteral("Stowvane repairs it by itself and then checks it again. Keep your "
                                       "files on this computer until then."))};
    case FailureKind::DamageNotRepaired:
        return {tr_main(QStringLiteral("Part of your stored backup is damaged, and Stowvane could not "
                                       "repair it by itself.")),
                tr_main(QStringLiteral("Contact Stowvane support, and keep your files on this computer."))};
    case FailureKind::Unexpected:
        break;
    }
    // Shared by Unexpected, which leaves the switch with a break, and by any value outside the
    // enum, so the user gets a sentence in either case.
    return {tr_main(QStringLiteral("The backup failed for an unexpected reason.")),
            tr_main(QStringLiteral("Stowvane tries again by itself. If it keeps failing, contact Stowvane "
                                   "support."))};
}
