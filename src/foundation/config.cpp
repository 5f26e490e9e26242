/*
 * Keeps the settings in memory as one INI document and in step with config.ini on disk.
 * ConfigStore guards the document with a mutex, and changes made through set and update are
 * written out at once. init_config fills the store from a good file, from what can be rescued of a
 * damaged one, or from fresh defaults; load then picks up changes made to the file by others.
 * Signing out moves the settings to a file of the user's own and turns saving off, until
 * restore_config_from_username or a reset turns it on again.
 */
#include "config.h"

#include "clock.h"
#include "files.h"
#include "logger.h"
#include "os.h"
#include "paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <utility>

namespace {
const QString META = QStringLiteral("meta");
const QString GENERAL = QStringLiteral("general");
const QString MAINTENANCE = QStringLiteral("maintenance");
const QString VERIFICATION = QStringLiteral("verification");
// How often the backup is proven to restore: a restore check of a few files a day (20 files, 50 MB
// at most), and a storage check a week that reads one of 12 parts of the stored data in turn.
const std::pair<QString, QString> VERIFICATION_DEFAULTS[] = {
    {QStringLiteral("restore_check_days"), QStringLiteral("1")},
    {QStringLiteral("restore_check_files"), QStringLiteral("20")},
    {QStringLiteral("restore_check_mb"), QStringLiteral("50")},
    {QStringLiteral("storage_check_days"), QStringLiteral("7")},
    {QStringLiteral("storage_check_parts"), QStringLiteral("12")},
    {QStringLiteral("storage_check_next"), QStringLiteral("1")},
};

void print_line(const QString& text)
{
    // Flushed at once, because stdout may be buffered when it is not a terminal.
    std::fputs(qPrintable(text + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

QByteArray serialized(const IniDocument& document)
{
    return serialize_ini(document, text_line_end(current_os())).toUtf8();
}

Result<IniDocument> read_ini_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Result<IniDocument>::fail(file.errorString());
    return parse_ini(QString::fromUtf8(file.readAll()));
}

// Expects the part of a name before its first dot, since Windows reserves "con.txt" as well as
// "con". Of the numbered names only com1 to com9 and lpt1 to lpt9 match; "com0" and "com10" are
// ordinary names.
bool is_reserved_device_name(const QString& base)
{
    static const QStringList reserved = {QStringLiteral("con"), QStringLiteral("prn"), QStringLiteral("aux"),
                                         QStringLiteral("nul")};
    const QString lower = base.toLower();
    if (reserved.contains(lower))
        return true;
    return lower.size() == 4 &&
           (lower.startsWith(QLatin1String("com")) || lower.startsWith(QLatin1String("lpt"))) &&
           lower.at(3) >= QLatin1Char('1') && lower.at(3) <= QLatin1Char('9');
}

// File systems allow 255 bytes (UTF-8) or UTF-16 units a name; this leaves room for ".ini" and for
// the suffix of a temporary file written beside it.
constexpr qsizetype MAX_USER_FILE_BASE_BYTES = 200;

// A name that would be too long keeps as much of its start as fits, followed by "-" and a hash of
// the whole user name, so that it stays distinct and the same user always finds it again.
QString shortened_if_too_long(const QString& name, const QString& username)
{
    if (name.toUtf8().size() <= MAX_USER_FILE_BASE_BYTES)
        return name;
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(username.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    // 200 bytes less the dash and the 16 hash digits leave 183 for the start of the name.
    const qsizetype room = MAX_USER_FILE_BASE_BYTES - 1 - hash.size();
    QString prefix;
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        // A surrogate pair is taken whole.
        const qsizetype units = name.at(i).isHighSurrogate() && i + 1 < name.size() ? 2 : 1;
        // Counted in UTF-8 bytes, not characters: a name made only of "é", two bytes each, keeps
        // 91 of them (182 bytes), as one more would make 184.
        const qsizetype size = name.mid(i, units).toUtf8().size();
        if (bytes + size > room)
            break;
        prefix += name.mid(i, units);
        bytes += size;
        // Together with the loop's own step this skips the second half of a surrogate pair.
        i += units - 1;
    }
    return prefix + QLatin1Char('-') + hash;
}

QString escaped(QChar c)
{
    QString out;
    // The pattern is a literal percent sign followed by the placeholder %1, so "/" (0x2f) gives
    // "%2F". A character of several UTF-8 bytes gives one such group a byte.
    for (const char byte : QString(c).toUtf8())
        out += QStringLiteral("%%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0')).toUpper();
    return out;
}
} // namespace

// ---- ConfigStore

ConfigStore& config()
{
    static ConfigStore* const store = new ConfigStore; // never destroyed: workers may outlive main
    return *store;
}

std::optional<QString> ConfigStore::get(const QString& section, const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_document.value(section, key);
}

QString ConfigStore::value(const QString& section, const QString& key, const QString& fallback) const
{
    return get(section, key).value_or(fallback);
}

std::optional<bool> ConfigStore::get_bool(const QString& section, const QString& key) const
{
    const std::optional<QString> text = get(section, key);
    // Empty both for a missing key and for a text that is not a boolean; client_initialized reads
    // the text itself to tell the two apart.
    return text ? parse_ini_bool(*text) : std::nullopt;
}

IniDocument ConfigStore::document() const
{
    QMutexLocker lock(&m_mutex);
    // Returns a copy, so the caller can read it without the lock and sees no later changes.
    return m_document;
}

Status ConfigStore::set(const QString& section, const QString& key, const QString& value)
{
    return update([&](IniDocument& document) { document.set(section, key, value); });
}

// `change` runs with the lock held, and the lock stays until the file is written, so no other
// thread can slip in between. When the save fails the change stays in memory; update_or_keep is
// the variant that takes it back.
Status ConfigStore::update(const std::function<void(IniDocument&)>& change)
{
    QMutexLocker lock(&m_mutex);
    change(m_document);
    return save_locked();
}

Status ConfigStore::update_or_keep(const std::function<void(IniDocument&)>& change)
{
    QMutexLocker lock(&m_mutex);
    // The whole document is copied first, so that a failed save can undo whatever `change`
    // touched. While signed out the save counts as successful, and the change stays in memory
    // only.
    const IniDocument before = m_document;
    change(m_document);
    const Status saved = save_locked();
    if (!saved)
        m_document = before;
    return saved;
}

// Replaces the document without writing it. It also turns saving on again and forgets the file
// stamp, so the next load reads config.ini even if the file has not changed.
void ConfigStore::reset(const IniDocument& document)
{
    QMutexLocker lock(&m_mutex);
    m_document = document;
    m_signed_out = false;
    m_last_load_error.clear();
    m_in_step_with.reset();
}

Status ConfigStore::load()
{
    QMutexLocker lock(&m_mutex);
    const QString path = CONFIG_PATH();
    // Taken before the file is read: if the file changes during the read, its new stamp differs
    // from the one remembered and the next load reads it again.
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp || stamp == m_in_step_with)
        return Status::ok(); // missing, or what memory already holds
    const Result<IniDocument> loaded = read_ini_file(path);
    if (!loaded) {
        // Reported once per distinct problem: the reload runs every second.
        if (loaded.error() != m_last_load_error)
            get_logger().error(QStringLiteral("Cannot read %1: %2").arg(path, loaded.error()));
        // The document and the remembered stamp stay as they were, so the next load tries again; a
        // different error is logged anew.
        m_last_load_error = loaded.error();
        return Status::fail(loaded.error());
    }
    m_last_load_error.clear();
    // The file is merged into the document in memory rather than put in its place.
    m_document.merge_from(*loaded);
    m_in_step_with = stamp;
    return Status::ok();
}

Status ConfigStore::save()
{
    QMutexLocker lock(&m_mutex);
    return save_locked();
}

// The caller must hold m_mutex.
Status ConfigStore::save_locked()
{
    // Reports success without writing. Otherwise a late save, from a worker for example, would
    // bring back the config.ini that the sign-out removed.
    if (m_signed_out)
        return Status::ok();
    const Status written = write_file_atomically(CONFIG_PATH(), serialized(m_document));
    if (written) {
        ++m_save_count;
        // Remembers the stamp of the file just written, so that the next load does not read the
        // store's own change back in.
        m_in_step_with = file_stamp(CONFIG_PATH());
    } else
        get_logger().error(QStringLiteral("Cannot save %1: %2").arg(CONFIG_PATH(), written.error()));
    return written;
}

int ConfigStore::save_count() const
{
    QMutexLocker lock(&m_mutex);
    return m_save_count;
}

// ---- Documents

IniDocument fresh_config_document(const QDate& today)
{
    // init_config also walks this document to complete a rescued one, so a key left out here is
    // not filled in there.
    IniDocument d;
    d.set(META, QStringLiteral("initialized"), QStringLiteral("no"));
    d.set(META, QStringLiteral("username"), QString());
    d.set(META, QStringLiteral("computer_id"), QString());
    d.set(META, QStringLiteral("auth_token"), QString());
    d.set(GENERAL, QStringLiteral("computer_name"), QString());
    d.set(GENERAL, QStringLiteral("backup_schedule"), QString());
    d.set(GENERAL, QStringLiteral("max_upload_kibs"), QStringLiteral("0"));
    d.set(GENERAL, QStringLiteral("backup_connected_file_systems"), QStringLiteral("No"));
    d.set(GENERAL, QStringLiteral("num_backup_threads"), QStringLiteral("3"));
    d.set(GENERAL, QStringLiteral("use_cache"), QStringLiteral("True"));
    d.set(GENERAL, QStringLiteral("cache_ttl_in_days"), QStringLiteral("30"));
    d.set(GENERAL, QStringLiteral("language"), QStringLiteral("en"));
    d.set(GENERAL, QStringLiteral("notifications"), QStringLiteral("True"));
    d.set(GENERAL, QStringLiteral("overdue_notice_days"), QStringLiteral("3"));
    d.set(GENERAL, QStringLiteral("paused_until"), QString());
    d.set(GENERAL, QStringLiteral("prepare_restore_index"), QStringLiteral("True"));
    d.set(GENERAL, QStringLiteral("restore_index_budget_mb"), QStringLiteral("500"));
    d.set(GENERAL, QStringLiteral("history_backfill_per_day"), QStringLiteral("12"));
    d.set(QStringLiteral("inclusions"), QStringLiteral("paths"), QString());
    d.set(QStringLiteral("exclusions"), QStringLiteral("paths"), QString());
    d.set(MAINTENANCE, QStringLiteral("interval_days"), QStringLiteral("7"));
    d.set(MAINTENANCE, QStringLiteral("date"), today.toString(QStringLiteral("yyyy-MM-dd")));
    for (const auto& [key, value] : VERIFICATION_DEFAULTS)
        d.set(VERIFICATION, key, value);
    return d;
}

bool upgrade_config_document(IniDocument& document)
{
    struct Addition
    {
        QString section, key, value;
    };
    // Two values differ from those of a fresh configuration: a missing num_backup_threads becomes
    // 1 instead of 3, and a missing maintenance date becomes a fixed day instead of today.
    const Addition additions[] = {
        {GENERAL, QStringLiteral("max_upload_kibs"), QStringLiteral("0")},
        {GENERAL, QStringLiteral("backup_connected_file_systems"), QStringLiteral("No")},
        {GENERAL, QStringLiteral("num_backup_threads"), QStringLiteral("1")},
        {GENERAL, QStringLiteral("use_cache"), QStringLiteral("True")},
        {GENERAL, QStringLiteral("cache_ttl_in_days"), QStringLiteral("30")},
        {GENERAL, QStringLiteral("language"), QStringLiteral("en")},
        {GENERAL, QStringLiteral("notifications"), QStringLiteral("True")},
        {GENERAL, QStringLiteral("overdue_notice_days"), QStringLiteral("3")},
        {GENERAL, QStringLiteral("prepare_restore_index"), QStringLiteral("True")},
        {GENERAL, QStringLiteral("restore_index_budget_mb"), QStringLiteral("500")},
        {GENERAL, QStringLiteral("history_backfill_per_day"), QStringLiteral("12")},
        {MAINTENANCE, QStringLiteral("interval_days"), QStringLiteral("7")},
        {MAINTENANCE, QStringLiteral("date"), QStringLiteral("2025-01-01")},
    };
    bool added = false;
    for (const Addition& a : additions) {
        // Only a missing key is added; one that is present keeps its value, even an empty one. The
        // result tells add_new_variables whether there is anything to save.
        if (!document.has_key(a.section, a.key)) {
            document.set(a.section, a.key, a.value);
            added = true;
        }
    }
    for (const auto& [key, value] : VERIFICATION_DEFAULTS) {
        if (!document.has_key(VERIFICATION, key)) {
            document.set(VERIFICATION, key, value);
            added = true;
        }
    }
    return added;
}

// Checks only that both sections are there, not their keys or values. A file that parses but lacks
// one of them goes the same way as an unreadable one in init_config, through the rescue.
Status validate_config_document(const IniDocument& document)
{
    for (const QString& section : {META, GENERAL})
        if (!document.has_section(section))
            return Status::fail(QStringLiteral("the section [%1] is missing").arg(section));
    return Status::ok();
}

// A user name that is a plain, portable file name is used as it is. Anything else is made one by
// writing the offending characters as %XX (their UTF-8 bytes in upper-case hex):
//  - "%" itself, so that no two names share a file;
//  - the path separators and every character Windows forbids (< > : " / \ | ? *, control characters);
//  - every character of "." and "..", and a trailing dot or space (Windows drops those);
//  - the first character of a Windows device name (CON, NUL, COM1, ...) and of "config", whose file
//    would be config.ini itself.
// The empty name becomes "%", which no other name can give. A name longer than 200 bytes is cut and
// ends in a hash of the user name. The result never leaves the data folder.
QString user_config_file_name(const QString& username)
{
    if (username.isEmpty())
        return QStringLiteral("%.ini");
    // "." becomes "%2E.ini" and ".." becomes "%2E%2E.ini".
    if (username == QLatin1String(".") || username == QLatin1String(".."))
        return QString(escaped(QLatin1Char('.'))).repeated(username.size()) + QStringLiteral(".ini");

    static const QString forbidden = QStringLiteral("%<>:\"/\\|?*");
    QString name;
    for (const QChar c : username) {
        // "a/b%c" becomes "a%2Fb%25c".
        if (forbidden.contains(c) || c.unicode() < 0x20 || c.unicode() == 0x7f)
            name += escaped(c);
        else
            name += c;
    }
    // Escaping the last character is enough, since the name then ends in a hex digit: "ab.."
    // becomes "ab.%2E".
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) {
        const QChar last = name.back();
        name.chop(1);
        name += escaped(last);
    }
    // "con.backup" has the base "con" and becomes "%63on.backup". "config" is compared as a whole
    // and in any case, because some file systems ignore case: "Config" becomes "%43onfig", while
    // "config.old" stays as it is.
    const QString base = name.section(QLatin1Char('.'), 0, 0);
    if (is_reserved_device_name(base) || name.compare(QLatin1String("config"), Qt::CaseInsensitive) == 0)
        name = escaped(name.at(0)) + name.mid(1);
    // Shortening comes last because escaping makes names longer, one byte turning into three. The
    // hash is taken from the original user name, not the escaped one.
    return shortened_if_too_long(name, username) + QStringLiteral(".ini");
}

QString user_config_path(const QString& username)
{
    return HOME_PATH() + QLatin1Char('/') + user_config_file_name(username);
}

// ---- Operations

namespace {
// Set once a rescued configuration has been saved, and held until take_config_reset_notice hands
// it over.
std::optional<ConfigReset> g_reset_notice;
} // namespace

Status init_config(const RescueDefaults& defaults)
{
    ConfigStore& store = config();
    // Held for the whole start-up, so no other thread sees a half-prepared store. The store's
    // methods called below lock it again on this thread, which works only with a recursive mutex.
    QMutexLocker lock(&store.mutex());
    const QString path = CONFIG_PATH();
    const QDate today = clock_now().date();

    if (QFileInfo::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            // Not broken, only out of reach: moving it aside would lose the sign-in for nothing.
            return Status::fail(QStringLiteral("%1 cannot be read (%2); check its permissions. It was left "
                                               "as it is.")
                                    .arg(QDir::toNativeSeparators(path), file.errorString()));
        const QString text = QString::fromUtf8(file.readAll());
        file.close();
        Result<IniDocument> loaded = parse_ini(text);
        // Usable means that the text parses and that the required sections are there; either
        // failure leads to the rescue below.
        Status usable = loaded ? validate_config_document(*loaded) : Status::fail(loaded.error());
        if (usable) {
            IniDocument document = *loaded;
            store.reset(document);
            // Writes config.ini only if a setting was missing; a complete file is not rewritten.
            if (add_new_variables())
                get_logger().info(
                    QStringLiteral("Configuration upgraded with the settings of this version."));
            return Status::ok();
        }

        IniDocument document = rescue_config_document(text);
        QStringList reset;
        const IniDocument fresh = fresh_config_document(today);
        // Adds a key only where the rescue found none, and records it as "section/key" for the log
        // and the notice.
        const auto fill = [&](const QString& section, const QString& key, const QString& value) {
            if (document.has_key(section, key))
                return;
            document.set(section, key, value);
            reset.append(section + QLatin1Char('/') + key);
        };
        // The caller's defaults must come before the fresh document. That one holds the same three
        // keys with empty values, and since `fill` skips keys already present, the first value
        // wins.
        fill(GENERAL, QStringLiteral("backup_schedule"), defaults.backup_schedule);
        fill(QStringLiteral("inclusions"), QStringLiteral("paths"), defaults.inclusions);
        fill(QStringLiteral("exclusions"), QStringLiteral("paths"), defaults.exclusions);
        for (const QString& section : fresh.sections())
            for (const QString& key : fresh.keys(section))
                fill(section, key, fresh.value(section, key).value_or(QString()));

        // The damaged file is copied, not moved: config.ini is only ever replaced whole, so a failed
        // write below leaves it as it was.
        const QString aside =
            path + QStringLiteral(".damaged-") + clock_now().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        // QFile::copy does not overwrite. The name is exact to the second, so a second reset
        // within that second would find its own name taken.
        QFile::remove(aside);
        if (!QFile::copy(path, aside))
            return Status::fail(
                QStringLiteral("%1 cannot be read (%2) and cannot be kept aside").arg(path, usable.error()));
        // The reset must come before the save: it clears the signed-out mark, under which save
        // would write nothing and still report success.
        store.reset(document);
        if (const Status saved = store.save(); !saved)
            return saved;
        get_logger().error(
            QStringLiteral("Configuration %1 cannot be read as a whole (%2); kept as %3. What "
                           "could be read was kept; reset: %4.")
                .arg(path, usable.error(), aside,
                     reset.isEmpty() ? QStringLiteral("nothing") : reset.join(QStringLiteral(", "))));
        // Set only after the save, so the user is not told of a reset that did not reach the disk.
        g_reset_notice = ConfigReset{aside, reset};
        return Status::ok();
    }
    // No config.ini yet: the store starts from the defaults and writes them at once.
    store.reset(fresh_config_document(today));
    return store.save();
}

std::optional<ConfigReset> take_config_reset_notice()
{
    // Leaves the notice empty, so it is given out once for each reset.
    return std::exchange(g_reset_notice, std::nullopt);
}

// A forgiving reader for text that parse_ini or the validation turned down. It goes line by line
// and skips what it cannot place instead of failing, so the result may lack sections or keys;
// init_config fills those in.
IniDocument rescue_config_document(const QString& text)
{
    IniDocument rescued;
    QString section;
    QString last_key; // the key a continuation line adds to, while it is the one that was kept
    for (QStringView raw : QStringView(text).split(QLatin1Char('\n'))) {
        if (raw.endsWith(QLatin1Char('\r')))
            raw.chop(1);
        const QStringView line = raw.trimmed();
        // Read from the raw line, because trimming removes the indentation that marks a
        // continuation.
        const bool indented = !raw.isEmpty() && raw.front().isSpace();
        // Blank and comment lines leave last_key alone, so a value may continue after them.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        // "paths = /home" followed by an indented "/srv" gives "/home", a line break and "/srv".
        // An indented line with no key to continue is read like any other line.
        if (indented && !last_key.isEmpty()) {
            rescued.set(section, last_key,
                        rescued.value(section, last_key).value_or(QString()) + QLatin1Char('\n') +
                            line.toString().replace(QStringLiteral("%%"), QStringLiteral("%")));
            continue;
        }
        // Cleared before the line is judged: if the line is then rejected or repeats a key, an
        // indented line after it is not added to an earlier value.
        last_key.clear();
        if (line.startsWith(QLatin1Char('['))) {
            // A header without its closing bracket, such as "[general", leaves the section empty.
            // The keys below it are then dropped until the next good header, instead of landing in
            // the section before.
            section = line.endsWith(QLatin1Char(']')) ? line.mid(1, line.size() - 2).trimmed().toString()
                                                      : QString();
            if (!section.isEmpty())
                rescued.add_section(section);
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        // The earlier of the two delimiters splits the line: "a:b=c" has the colon at 1 and the
        // equals sign at 3, so the key is "a" and the value "b=c". A missing delimiter is -1 and
        // must not win the comparison.
        const qsizetype delimiter = equals < 0 ? colon : colon < 0 ? equals : std::min(equals, colon);
        // -1 means there is no delimiter, 0 that there is no key before it.
        if (section.isEmpty() || delimiter <= 0)
            continue;
        const QString key = line.left(delimiter).trimmed().toString().toLower();
        // The first value of a repeated key is kept. Keys are compared in lower case, so
        // "Language" and "language" are the same.
        if (key.isEmpty() || rescued.has_key(section, key))
            continue;
        // A doubled percent sign in the file stands for a single one: "50%%" is read as "50%".
        rescued.set(
            section, key,
            line.mid(delimiter + 1).trimmed().toString().replace(QStringLiteral("%%"), QStringLiteral("%")));
        last_key = key;
    }
    return rescued;
}

Status load_config()
{
    return config().load();
}

Status save_config()
{
    return config().save();
}

bool add_new_variables()
{
    ConfigStore& store = config();
    // Held from the copy to the update, so that a change made by another thread in between is not
    // overwritten by the older copy.
    QMutexLocker lock(&store.mutex());
    IniDocument document = store.document();
    if (!upgrade_config_document(document))
        return false;
    store.update([&](IniDocument& d) { d = document; });
    return true;
}

// The sign-out. The order matters: the user's copy is written first, then memory drops the token,
// config.ini is removed and saving is turned off. All of it happens under one lock, so no other
// thread can save between the removal and the mark.
Status copy_config_with_username()
{
    ConfigStore& store = config();
    QMutexLocker lock(&store.mutex());
    const QString username =
        store.m_document.value(META, QStringLiteral("username")).value_or(QString()).trimmed();
    // Without a user name there is no file to save to, and nothing has been changed yet.
    if (username.isEmpty())
        return Status::fail(QStringLiteral("Username is not set in config."));

    // The copy never holds the token; memory drops it only once the copy is written, so a failed
    // logout leaves the user signed in as before.
    IniDocument copy = store.m_document;
    copy.set(META, QStringLiteral("auth_token"), QString());
    const QString user_path = user_config_path(username);
    if (Status written = write_file_atomically(user_path, serialized(copy)); !written)
        return Status::fail(QStringLiteral("%1 could not be written: %2").arg(user_path, written.error()));
    store.m_document = copy;
    print_line(QStringLiteral("Config file saved as %1").arg(user_path));
    get_logger().info(QStringLiteral("Config file saved as %1").arg(user_path));

    const QString path = CONFIG_PATH();
    if (QFileInfo::exists(path)) {
        QFile::remove(path);
        print_line(QStringLiteral("Deleted old config file: %1").arg(path));
    }
    // From here on saves write nothing, while the settings stay readable in memory.
    store.m_signed_out = true;
    return Status::ok();
}

bool is_user_config_path_exists(const QString& username)
{
    if (QFileInfo::exists(user_config_path(username)))
        return true;
    print_line(QStringLiteral("Config file for user '%1' not found.").arg(username));
    return false;
}

// Empty both when there is no saved file and when it cannot be read; only the second is logged.
std::optional<IniDocument> saved_user_config(const QString& username)
{
    // Said once already, by whoever asked whether it exists.
    if (!QFileInfo::exists(user_config_path(username)))
        return std::nullopt;
    const QString user_path = user_config_path(username);
    Result<IniDocument> saved = read_ini_file(user_path);
    if (!saved) {
        get_logger().error(
            QStringLiteral("Cannot read the saved configuration %1: %2").arg(user_path, saved.error()));
        return std::nullopt;
    }
    return *saved;
}

// The reverse of copy_config_with_username, for a user who signs in again. Returns false with
// config.ini untouched if the saved copy is missing or unreadable.
bool restore_config_from_username(const QString& username, const std::function<void(IniDocument&)>& change)
{
    const std::optional<IniDocument> saved = saved_user_config(username);
    if (!saved)
        return false;
    ConfigStore& store = config();
    QMutexLocker lock(&store.mutex());
    // The saved copy was written with an empty token, so the one in memory has to be carried over
    // into it.
    const QString token = store.m_document.value(META, QStringLiteral("auth_token")).value_or(QString());

    const QString user_path = user_config_path(username);
    IniDocument document = *saved;
    document.add_section(META);
    document.set(META, QStringLiteral("auth_token"), token);
    // Runs after the token is set and before the write, so what it changes reaches config.ini in
    // the same write.
    if (change)
        change(document);

    const QString path = CONFIG_PATH();
    // Written directly and not through the store, whose saves do nothing while it is signed out.
    if (Status written = write_file_atomically(path, serialized(document)); !written) {
        get_logger().error(QStringLiteral("Cannot write %1: %2").arg(path, written.error()));
        return false;
    }
    // The saved copy goes only once config.ini holds it.
    QFile::remove(user_path);
    print_line(
        QStringLiteral("Config restored from %1 to %2, keeping auth_token intact.").arg(user_path, path));
    // Saving is allowed again only now that config.ini is back. The load then brings the restored
    // settings into memory, and its outcome is the result.
    store.m_signed_out = false;
    return bool(store.load());
}

bool client_initialized()
{
    const std::optional<QString> text = config().get(META, QStringLiteral("initialized"));
    // A missing value quietly counts as not initialised; one that is not a boolean counts the same
    // but is logged.
    const std::optional<bool> initialized = text ? parse_ini_bool(*text) : std::nullopt;
    if (text && !initialized)
        get_logger().error(
            QStringLiteral("[meta] initialized holds '%1', read as not initialised").arg(*text));
    return initialized.value_or(false);
}
