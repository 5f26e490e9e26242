/*
 * Decides how each run of the backup engine looks: its program, arguments, environment, time
 * limits and any reason to refuse it. Settings and context are read first, by
 * engine_settings_from_config and engine_context; a caller then builds an argument list with one
 * of the *_arguments functions and hands it to engine_command, which joins it with the environment
 * and the limits. The computer's first storage location decides the repository's address, the
 * credentials and the refusal, so these must agree on its type. Separate helpers translate
 * snapshot paths and strip secrets from text meant for logs.
 */
#include "apirestic.h"

#include "foundation/assets.h"
#include "foundation/config.h"
#include "foundation/http.h"
#include "foundation/ini.h"
#include "foundation/paths.h"
#include "foundation/settings.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

// Values are taken as text, with the struct's own initialisers as fallbacks, so a default is
// changed in the header alone. Apart from the outage time nothing is checked here: a malformed
// thread count or upload limit goes to the engine as it stands.
EngineSettings engine_settings_from_config()
{
    const QString general = QStringLiteral("general");
    EngineSettings defaults;
    EngineSettings s;
    s.use_cache = config().value(general, QStringLiteral("use_cache"), defaults.use_cache);
    s.cache_ttl_in_days =
        config().value(general, QStringLiteral("cache_ttl_in_days"), defaults.cache_ttl_in_days);
    s.max_upload_kibs = config().value(general, QStringLiteral("max_upload_kibs"), defaults.max_upload_kibs);
    s.backup_connected_file_systems = config().value(general, QStringLiteral("backup_connected_file_systems"),
                                                     defaults.backup_connected_file_systems);
    s.num_backup_threads =
        config().value(general, QStringLiteral("num_backup_threads"), defaults.num_backup_threads);
    bool ok = false;
    // The fallback is an empty text, which fails to parse and leaves the default patience in
    // place. "0" is accepted and gives no patience, "3600" gives 3600000 ms, and "3601" or a
    // negative number is ignored, not clamped.
    const qint64 seconds = config().value(general, QStringLiteral("backup_outage_seconds"), QString()).toLongLong(&ok);
    if (ok && seconds >= 0 && seconds <= 3600)
        s.backup_outage_patience_ms = seconds * 1000;
    return s;
}

// The platform is not set here; it comes from the struct's default, current_os(). A variable
// missing from the client's environment gives an empty string.
EngineContext engine_context()
{
    EngineContext context;
    context.data_directory = HOME_PATH();
    context.own_home = qEnvironmentVariable("HOME");
    context.own_systemroot = qEnvironmentVariable("SYSTEMROOT");
    context.ca_file = engine_ca_path();
    return context;
}

namespace {
// Name and password are percent-encoded so that they cannot end the user part early: a name "a@b"
// is written "a%40b", and a "/" or ":" in the password is encoded too. An address without "://"
// has no place for a user part and is returned unchanged, as it is when the name is empty.
QString with_credentials(const QString& upload_url, const QString& user, const QString& password)
{
    const qsizetype scheme_end = upload_url.indexOf(QStringLiteral("://"));
    if (scheme_end < 0 || user.isEmpty())
        return upload_url;
    const auto encode = [](const QString& text) {
        return QString::fromLatin1(QUrl::toPercentEncoding(text));
    };
    return upload_url.left(scheme_end + 3) + encode(user) + QLatin1Char(':') + encode(password) +
           QLatin1Char('@') + upload_url.mid(scheme_end + 3);
}
} // namespace

namespace {
// Each piece of a path percent-encoded, the separators kept: a "%", "#" or "?" in a name then stays
// part of the repository's path.
QString encoded_path(const QString& path)
{
    QStringList pieces = path.split(QLatin1Char('/'));
    // "@" is left as it is because it is harmless in a path; loggable_environment therefore has to
    // tell such an "@" from the one that ends the user part.
    for (QString& piece : pieces)
        piece = QString::fromLatin1(QUrl::toPercentEncoding(piece, "@"));
    return pieces.join(QLatin1Char('/'));
}
} // namespace

QString redact_engine_text(const QString& text)
{
    // The user part ends at the last "@" before the path. The engine may print it decoded, so "?" and
    // "#" can be part of it.
    static const QRegularExpression user_part(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^\s/]*@)"));
    if (!text.contains(QLatin1Char('@')))
        return text;
    QString redacted = text;
    redacted.replace(user_part, QStringLiteral("\\1"));
    return redacted;
}

// Text without "@" is returned byte for byte. Decoding it first would replace any bytes that are
// not valid UTF-8, so this test does more than save time.
QByteArray redact_engine_text(const QByteArray& text)
{
    if (!text.contains('@'))
        return text;
    return redact_engine_text(QString::fromUtf8(text)).toUtf8();
}

QString restic_repository(const Computer& computer)
{
    if (computer.storage.isEmpty())
        return {};
    const StorageLocation& location = computer.storage.first();
    // Put together piece by piece: a "%1" in the address from the service stays as it is.
    if (location.type == QLatin1String("backup_ceph"))
        return QStringLiteral("s3:") + location.upload_url + QLatin1Char('/') +
               QString::number(computer.user_id) + QLatin1Char('-') + QString::number(computer.id);
    // Both values go into a single arg call, which fills the two places in one pass. Chained calls
    // would search the inserted text again, and an encoded space, "%20", in the password would be
    // taken for a place marker.
    if (location.type == QLatin1String("backup"))
        return QStringLiteral("rest:%1/%2/")
            .arg(with_credentials(location.upload_url, computer.restic_username, computer.restic_password),
                 encoded_path(computer.uuid));
    return {};
}

// No storage means no refusal, since there is no address to judge. This looks at the same first
// location as restic_repository, so the address tested is the address used.
QString storage_refusal(const Computer& computer)
{
    if (computer.storage.isEmpty())
        return {};
    const QString address = computer.storage.first().upload_url;
    // The S3 form may leave out the scheme; the engine then speaks https.
    const QUrl url(address.contains(QStringLiteral("://")) ? address : QStringLiteral("https://") + address);
    if (is_safe_destination(url))
        return {};
    // The message may be shown or logged, so it names just the scheme, host and port: a user part
    // or query could carry secrets.
    return QStringLiteral("Refused to use the storage at %1: only https is used beyond this computer.")
        .arg(
            url.toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment));
}

// Expects context.data_directory to be set, as the cache and temporary folders are put under it.
// With an unknown storage type the repository variable is absent, not empty, and no storage
// credentials are added. The repository password is set in every case, even when empty;
// engine_command refuses such a run.
QMap<QString, QString> restic_environment(const Computer& computer, EngineOperation operation,
                                          const EngineSettings& settings, const EngineContext& context)
{
    QMap<QString, QString> env;
    env.insert(QStringLiteral("RESTIC_PASSWORD"), computer.restic_password);
    env.insert(QStringLiteral("RESTIC_CACHE_DIR"), context.data_directory + QStringLiteral("/cache"));
    const QString repository = restic_repository(computer);
    const QString type = computer.storage.isEmpty() ? QString() : computer.storage.first().type;
    if (!repository.isEmpty())
        env.insert(QStringLiteral("RESTIC_REPOSITORY"), repository);
    if (type == QLatin1String("backup_ceph")) {
        env.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), computer.storage.first().s3_key);
        env.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), computer.storage.first().s3_secret);
    } else if (type == QLatin1String("backup")) {
        env.insert(QStringLiteral("RESTIC_REST_USERNAME"), computer.restic_username);
        env.insert(QStringLiteral("RESTIC_REST_PASSWORD"), computer.restic_password);
    }
    // GOMAXPROCS caps how many threads the engine's Go code runs at the same time. It is set for
    // the two operations named here; the others keep the runtime's own choice.
    if (operation == EngineOperation::Backup || operation == EngineOperation::Prune)
        env.insert(QStringLiteral("GOMAXPROCS"), settings.num_backup_threads);
    const QString tmp = context.data_directory + QStringLiteral("/tmp");
    if (context.os == Os::Windows) {
        env.insert(QStringLiteral("SYSTEMROOT"), context.own_systemroot);
        env.insert(QStringLiteral("TMP"), tmp);
        env.insert(QStringLiteral("TEMP"), tmp);
    } else if (context.os == Os::Mac) {
        env.insert(QStringLiteral("HOME"), context.own_home);
        env.insert(QStringLiteral("TMPDIR"), tmp);
    }
    return env;
}

// For a secret the name alone is listed, which still shows that it was set. A new variable that
// holds a secret must be added to this list, since anything else is printed with its value.
QStringList loggable_environment(const QMap<QString, QString>& environment)
{
    static const QStringList secrets = {
        QStringLiteral("RESTIC_PASSWORD"), QStringLiteral("RESTIC_REST_PASSWORD"),
        QStringLiteral("AWS_ACCESS_KEY_ID"), QStringLiteral("AWS_SECRET_ACCESS_KEY")};
    QStringList lines;
    for (auto it = environment.begin(); it != environment.end(); ++it) {
        if (secrets.contains(it.key())) {
            lines.append(it.key());
        } else if (it.key() == QLatin1String("RESTIC_REPOSITORY")) {
            // The user part of a REST address holds the storage password.
            QString value = it.value();
            const qsizetype scheme = value.indexOf(QStringLiteral("://"));
            // The "/" after the host bounds the backward search for "@", so an "@" in the path is
            // not mistaken for the end of the user part. Without such a "/" the result is -1, and
            // lastIndexOf then searches from the end of the text.
            const qsizetype authority_end = scheme >= 0 ? value.indexOf(QLatin1Char('/'), scheme + 3) : -1;
            const qsizetype at = scheme >= 0 ? value.lastIndexOf(QLatin1Char('@'), authority_end) : -1;
            const qsizetype colon = scheme >= 0 ? value.indexOf(QLatin1Char(':'), scheme + 3) : -1;
            // The colon must lie before the "@" to count as the one between name and password. For
            // "u:p@h:80" the first colon is at the name, so "p" becomes "***"; for "h:80" there is
            // no "@" and nothing is masked.
            if (scheme >= 0 && at > scheme && colon > scheme && colon < at)
                value = value.left(colon + 1) + QStringLiteral("***") + value.mid(at);
            lines.append(it.key() + QLatin1Char('=') + value);
        } else {
            lines.append(it.key() + QLatin1Char('=') + it.value());
        }
    }
    return lines;
}

namespace {
bool cache_off(const EngineSettings& settings)
{
    return parse_ini_bool(settings.use_cache) == false;
}

void add_no_cache(QStringList& arguments, const EngineSettings& settings)
{
    if (cache_off(settings))
        arguments.append(QStringLiteral("--no-cache"));
}
} // namespace

QStringList init_arguments()
{
    return {QStringLiteral("init")};
}

// The inclusions file is read verbatim, so wildcard characters in its paths are taken literally,
// while the exclusions are patterns matched without regard to case. An upload limit of "0" means
// no limit.
QStringList backup_arguments(const EngineSettings& settings, Os os, const QString& inclusions_file,
                             const QString& exclusions_file, bool read_all_files)
{
    QStringList arguments = {QStringLiteral("backup"),
                             QStringLiteral("--json"),
                             QStringLiteral("--files-from-verbatim"),
                             inclusions_file,
                             QStringLiteral("--iexclude-file"),
                             exclusions_file,
                             QStringLiteral("--limit-upload"),
                             settings.max_upload_kibs};
    add_no_cache(arguments, settings);
    // The comparison is exact: any text other than "No" lets the backup cross into other file
    // systems.
    if (os == Os::Mac && settings.backup_connected_file_systems == QLatin1String("No"))
        arguments.append(QStringLiteral("--one-file-system"));
    if (read_all_files)
        arguments.append(QStringLiteral("--force"));
    return arguments;
}

// Without a lock the listing can run beside an operation that holds the repository, and it works
// on storage that cannot be written.
QStringList snapshots_arguments(const EngineSettings& settings)
{
    QStringList arguments = {QStringLiteral("snapshots"), QStringLiteral("--json"),
                             QStringLiteral("--no-lock")};
    add_no_cache(arguments, settings);
    return arguments;
}

QStringList tag_arguments(const QString& tag, const QString& snapshot_id)
{
    return {QStringLiteral("tag"), QStringLiteral("--add"), tag, snapshot_id};
}

QStringList ls_arguments(const QString& snapshot_id, const EngineSettings& settings)
{
    QStringList arguments = {QStringLiteral("ls"), snapshot_id, QStringLiteral("--json"),
                             QStringLiteral("--no-lock")};
    add_no_cache(arguments, settings);
    return arguments;
}

// The third character must be a separator when there is one, so "/D" and "/D/x" pass but "/Data"
// does not. The size is tested before each character is read.
bool is_drive_path(const QString& engine_path)
{
    return engine_path.size() >= 2 && engine_path.at(0) == QLatin1Char('/') && engine_path.at(1).isLetter() &&
           (engine_path.size() == 2 || engine_path.at(2) == QLatin1Char('/'));
}

// "/D/x" gives "D" + ":" + "/x". A bare "/D" becomes "D:/", because "D:" alone means the current
// folder on that drive to Windows.
QString original_place(const QString& engine_path, Os os)
{
    if (os != Os::Windows || !is_drive_path(engine_path))
        return engine_path;
    return engine_path.mid(1, 1) + QLatin1Char(':') +
           (engine_path.size() == 2 ? QStringLiteral("/") : engine_path.mid(2));
}

// "a[1]*" becomes "a[[]1][*]": the closing bracket needs no escape, as it has no meaning outside a
// character class. Off Windows a backslash becomes a class holding an escaped backslash.
QString exact_include_pattern(const QString& path, Os os)
{
    const auto special = [](QChar c) {
        return c == u'*' || c == u'?' || c == u'[' || c == u'\\' || c == QChar::ReplacementCharacter;
    };
    if (std::none_of(path.begin(), path.end(), special))
        return path; // most names: nothing to escape, nothing to copy
    QString pattern;
    pattern.reserve(path.size() + 8);
    for (const QChar c : path) {
        switch (c.unicode()) {
        case u'*':
            pattern += QLatin1String("[*]");
            break;
        case u'?':
            pattern += QLatin1String("[?]");
            break;
        case u'[':
            pattern += QLatin1String("[[]");
            break;
        case u'\\':
            // On Windows the engine reads a backslash as a separator in the pattern and in the path
            // alike, so it is left as it is; elsewhere it would escape the next character.
            pattern += os == Os::Windows ? QStringLiteral("\\") : QStringLiteral("[\\\\]");
            break;
        case QChar::ReplacementCharacter:
            pattern += QLatin1Char('?');
            break;
        default:
            pattern += c;
        }
    }
    return pattern;
}

// The snapshot id has to stay last, after "--", so a new option must be added before that point.
QStringList restore_arguments(const QString& snapshot_id, const QString& target, const QString& include_file,
                              const EngineSettings& settings, bool wait_for_lock)
{
    QStringList arguments = {QStringLiteral("restore"), QStringLiteral("--target"), target,
                             QStringLiteral("--verbose"), QStringLiteral("--json")};
    if (wait_for_lock)
        arguments << QStringLiteral("--retry-lock") << QString::fromLatin1(USER_LOCK_WAIT);
    add_no_cache(arguments, settings);
    if (!include_file.isEmpty())
        arguments << QStringLiteral("--include-file") << include_file;
    // After "--" an id is never read as an option.
    arguments << QStringLiteral("--") << snapshot_id;
    return arguments;
}

QStringList dump_arguments(const QString& snapshot_id, const QString& path, const EngineSettings& settings)
{
    // Quiet: the engine's note that it waits for a lock would go to the standard output, into the file.
    QStringList arguments = {QStringLiteral("dump"), QStringLiteral("--quiet"),
                             QStringLiteral("--retry-lock"), QString::fromLatin1(USER_LOCK_WAIT)};
    add_no_cache(arguments, settings);
    // After "--" a path that starts with "-" is a path, never an option.
    arguments << QStringLiteral("--") << snapshot_id << path;
    return arguments;
}

// Parts count from 1, so (3, 10) gives "--read-data-subset=3/10", and going through 1 to 10 covers
// the stored data once. The caller has to keep `part` between 1 and `parts`.
QStringList check_arguments(int part, int parts)
{
    // A check works on a cache of its own, which it removes at its end.
    return {QStringLiteral("check"), QStringLiteral("--read-data-subset=%1/%2").arg(part).arg(parts)};
}

QStringList repair_index_arguments()
{
    return {QStringLiteral("repair"), QStringLiteral("index")};
}

QStringList list_packs_arguments()
{
    return {QStringLiteral("list"), QStringLiteral("packs"), QStringLiteral("--no-lock")};
}

QStringList find_blobs_arguments(const QStringList& blob_ids)
{
    return QStringList{QStringLiteral("find"), QStringLiteral("--blob"), QStringLiteral("--json"),
                       QStringLiteral("--no-lock"), QStringLiteral("--")} +
           blob_ids;
}

// The ids are appended as they come; an empty list yields a command that names no pack, so the
// caller must supply at least one.
QStringList repair_packs_arguments(const QStringList& pack_ids)
{
    return QStringList{QStringLiteral("repair"), QStringLiteral("packs"), QStringLiteral("--")} + pack_ids;
}

// The cache is switched off here whatever the use_cache setting says.
QStringList prune_arguments()
{
    return {QStringLiteral("prune"), QStringLiteral("--no-cache")};
}

// Drops snapshots but frees no storage, as "--prune" is not passed; prune_arguments does that
// part. A snapshot stays if any one rule keeps it, so those tagged "initial" or "paths_change"
// outlive every period.
QStringList forget_arguments(const RetentionPolicy& policy)
{
    QStringList arguments = {QStringLiteral("forget"),     QStringLiteral("--json"),
                             QStringLiteral("--keep-tag"), QStringLiteral("initial"),
                             QStringLiteral("--keep-tag"), QStringLiteral("paths_change")};
    const std::pair<const char*, const QString*> options[] = {
        {"--keep-last", &policy.last},
        {"--keep-within-hourly", &policy.hourly},
        {"--keep-within-daily", &policy.daily},
        {"--keep-within-weekly", &policy.weekly},
        {"--keep-within-monthly", &policy.monthly},
        {"--keep-within-yearly", &policy.yearly},
    };
    // The default policy adds "--keep-last 10 --keep-within-hourly 7d --keep-within-daily 50y";
    // its other three values are empty and add nothing. A policy with no values leaves just the
    // two tag rules.
    for (const auto& [option, value] : options)
        if (!value->isEmpty())
            arguments << QString::fromLatin1(option) << *value;
    return arguments;
}

QStringList cache_cleanup_arguments(const EngineSettings& settings)
{
    return {QStringLiteral("cache"), QStringLiteral("--max-age"), settings.cache_ttl_in_days,
            QStringLiteral("--cleanup")};
}

// "--remove-all" also removes locks that are not stale, including that of a run still at work, so
// this must not be issued while another run uses the repository.
QStringList unlock_arguments()
{
    return {QStringLiteral("unlock"), QStringLiteral("--remove-all")};
}

// The quotes help a reader tell arguments apart; quotes inside an argument are not escaped, so the
// line is not fit to be run by a shell. The environment, which holds the passwords, is left out.
QString EngineCommand::loggable() const
{
    QStringList parts = {program};
    for (const QString& argument : command_line())
        parts.append(argument.contains(QLatin1Char(' ')) ? QLatin1Char('"') + argument + QLatin1Char('"')
                                                         : argument);
    return parts.join(QLatin1Char(' '));
}

// The switch has no default, so a compiler can warn when a new operation is not listed; until it
// is, it falls through to 0, no limit. Limits are in milliseconds: 12 * 60 * minute is 43200000.
qint64 engine_time_limit_ms(EngineOperation operation)
{
    constexpr qint64 minute = 60 * 1000;
    switch (operation) {
    case EngineOperation::Backup:
    case EngineOperation::Restore:
    case EngineOperation::Dump:
        return 0;
    case EngineOperation::Init:
    case EngineOperation::Unlock:
    case EngineOperation::Tag:
        return 5 * minute;
    case EngineOperation::Snapshots:
    case EngineOperation::CacheCleanup:
    case EngineOperation::ListPacks:
        return 15 * minute;
    case EngineOperation::Forget:
        return 60 * minute;
    case EngineOperation::Ls:
        return 4 * 60 * minute; // a listing of millions of files over a slow line
    case EngineOperation::RebuildIndex:
    case EngineOperation::RepairPacks:
    case EngineOperation::FindBlobs: // walks every snapshot's trees
        return 4 * 60 * minute;      // reads the header of every stored pack
    case EngineOperation::Check:
        return 12 * 60 * minute; // reads a part of the stored data
    case EngineOperation::Prune:
        return 24 * 60 * minute; // reads and rewrites the whole repository
    }
    return 0;
}

EngineCommand engine_command(const Computer& computer, EngineOperation operation,
                             const QStringList& arguments, const EngineSettings& settings,
                             const EngineContext& context)
{
    EngineCommand command;
    // On Windows a restore uses a program of its own; every other combination runs the common
    // engine.
    command.program = operation == EngineOperation::Restore && context.os == Os::Windows
                          ? get_asset(QStringLiteral("bin/stowvane_restore.exe"))
                          : RESTIC_PATH();
    if (!context.ca_file.isEmpty())
        command.global_arguments = {QStringLiteral("--cacert"), context.ca_file};
    command.arguments = arguments;
    command.environment = restic_environment(computer, operation, settings, context);
    command.refusal = storage_refusal(computer);
    // Tested after the storage, so when both are wrong the missing password is the reason
    // reported. The rest of the command is filled in even when it is refused; whoever runs it must
    // look at `refusal` first.
    if (computer.restic_password.isEmpty())
        command.refusal = QStringLiteral("The engine was not started: the repository password is empty.");
    command.time_limit_ms = engine_time_limit_ms(operation);
    // Other operations keep a patience of 0. The low priority and the working folder also keep
    // their defaults, for the caller to change.
    if (operation == EngineOperation::Backup)
        command.outage_patience_ms = settings.backup_outage_patience_ms;
    else if (operation == EngineOperation::Init)
        command.outage_patience_ms = INIT_OUTAGE_PATIENCE_MS;
    return command;
}
