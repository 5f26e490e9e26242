/*
 * Keeps accounts, access tokens and computer records in memory and writes the complete state to
 * state.json on save. load_or_seed has to run first: it reads or makes the key, restores the saved
 * state through from_json and then merges the seed file. Lookups lead from a token to an Account,
 * from there to its ComputerRecords, and on to a storage folder or to the JSON built by
 * record_json. One mutex guards the lists, but the finders that return raw pointers do not lock
 * it, so a caller sharing the store between threads holds mutex() while using the result.
 */
#include "store.h"

#include "crypto.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>

namespace devcloud {

namespace {
// A file that cannot be opened gives the same empty result as an empty file; load_or_seed relies
// on this to treat a missing key or state as a first start.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed write
// leaves the old key or state in place. commit() also returns false when an earlier write failed,
// which is why write() is not checked.
bool write_private(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Set before the bytes are written, so the contents are never in a file with wider
    // permissions.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(bytes);
    return file.commit();
}

QString b64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}
QByteArray unb64(const QJsonValue& value)
{
    return QByteArray::fromBase64(value.toString().toLatin1());
}
} // namespace

Store::Store(QString folder) : m_folder(std::move(folder)) {}

// The order matters: folders, key, saved state, S3 key pair, seed. On failure it returns false
// with a message in `error`.
bool Store::load_or_seed(const QString& seed_path, const QString& default_storage, QString* error)
{
    // uuid_taken, add_computer and save lock this mutex again on the same thread, which works only
    // because it is recursive.
    std::lock_guard lock(m_mutex);
    // mkpath also creates the data folder itself, which must exist before secret.key can be
    // written.
    QDir().mkpath(m_folder + QStringLiteral("/storage"));
    QDir().mkpath(m_folder + QStringLiteral("/collector"));
    const QString key_path = m_folder + QStringLiteral("/secret.key");
    m_key = read_all(key_path);
    // A missing key file reads as 0 bytes and so gets a new key. The sealed values in state.json
    // are opened with this key, so the two files belong together.
    if (m_key.size() != 32) {
        m_key = random_bytes(32);
        if (!write_private(key_path, m_key)) {
            *error = QStringLiteral("cannot write %1").arg(key_path);
            return false;
        }
    }
    const QByteArray state = read_all(m_folder + QStringLiteral("/state.json"));
    if (!state.isEmpty())
        from_json(QJsonDocument::fromJson(state).object());
    // Checked after from_json so that a saved pair is kept. If either half is missing both are
    // made anew: the key id is "DEVCLOUD" plus 16 hex digits, the secret 30 random bytes as 40
    // Base64 characters.
    if (m_s3_key.isEmpty() || m_s3_secret_sealed.isEmpty()) {
        m_s3_key = QStringLiteral("DEVCLOUD") + QString::fromLatin1(random_bytes(8).toHex().toUpper());
        m_s3_secret_sealed = seal(m_key, random_bytes(30).toBase64());
    }

    if (seed_path.isEmpty())
        return save();
    QJsonParseError parse;
    const QJsonDocument seed = QJsonDocument::fromJson(read_all(seed_path), &parse);
    // An unreadable seed file arrives as empty bytes, which do not parse, so it ends in this error
    // as well.
    if (parse.error != QJsonParseError::NoError || !seed.isObject()) {
        *error = QStringLiteral("seed file %1 is not a JSON object").arg(seed_path);
        return false;
    }
    const QJsonObject root = seed.object();
    if (root.contains(QStringLiteral("app_token")))
        m_app_token_hash = sha256_hex(root.value(QStringLiteral("app_token")).toString().toUtf8());
    // Multiplied before the cast to keep fractions: 2.5 seconds become 2500 ms.
    if (root.contains(QStringLiteral("maintenance_seconds")))
        maintenance_ms = qint64(root.value(QStringLiteral("maintenance_seconds")).toDouble() * 1000);
    // Seeded accounts are added once; an account already present keeps its state.
    for (const QJsonValue& value : root.value(QStringLiteral("accounts")).toArray()) {
        const QJsonObject a = value.toObject();
        const QString username = a.value(QStringLiteral("username")).toString();
        // The name lookup ignores case, so "Anna" is skipped when "anna" exists, whether from the
        // saved state or from earlier in this seed.
        if (username.isEmpty() || account_by_name(username))
            continue;
        Account account;
        account.user_id = m_next_user_id++;
        account.username = username;
        account.salt = random_bytes(16);
        account.hash = password_hash(a.value(QStringLiteral("password")).toString(), account.salt);
        account.available = a.value(QStringLiteral("available")).toDouble(1e12);
        account.used = a.value(QStringLiteral("used")).toDouble(0);
        account.storage = a.value(QStringLiteral("storage")).toString(default_storage);
        // Returning here skips the final save, so accounts appended earlier in this loop do not
        // reach state.json.
        if (account.storage != STORAGE_REST && account.storage != STORAGE_S3) {
            *error = QStringLiteral("the storage of %1 is \"%2\": it is \"rest\" or \"s3\"")
                         .arg(username, account.storage);
            return false;
        }
        m_accounts.append(account);
    }
    for (const QJsonValue& value : root.value(QStringLiteral("computers")).toArray()) {
        const QJsonObject c = value.toObject();
        const Account* owner = account_by_name(c.value(QStringLiteral("username")).toString());
        // uuid_taken also counts dropped computers, so a seed does not bring back one that was
        // dropped.
        if (!owner || uuid_taken(c.value(QStringLiteral("uuid")).toString()))
            continue;
        add_computer(owner->user_id, c);
    }
    return save();
}

// Rewrites the whole state each time. Changes made through a pointer from account_by_name or
// computer reach the disk only when this is called afterwards.
bool Store::save()
{
    std::lock_guard lock(m_mutex);
    return write_private(m_folder + QStringLiteral("/state.json"), QJsonDocument(to_json()).toJson());
}

// Each key written here is read by the same name in from_json; a new field has to be added to
// both. Binary values go through Base64 because JSON holds only text.
QJsonObject Store::to_json() const
{
    QJsonArray accounts;
    for (const Account& a : m_accounts)
        accounts.append(QJsonObject{{"user_id", a.user_id},
                                    {"username", a.username},
                                    {"salt", b64(a.salt)},
                                    {"hash", b64(a.hash)},
                                    {"available", a.available},
                                    {"used", a.used},
                                    {"storage", a.storage}});
    QJsonArray tokens;
    for (const auto& [hash, user] : m_tokens)
        tokens.append(QJsonObject{{"hash", hash}, {"user_id", user}});
    QJsonArray computers;
    for (const ComputerRecord& c : m_computers)
        computers.append(QJsonObject{{"id", c.id},
                                     {"user_id", c.user_id},
                                     {"name", c.name},
                                     {"uuid", c.uuid},
                                     {"operating_system", c.operating_system},
                                     {"client_version", c.client_version},
                                     {"restic_username", c.restic_username},
                                     {"restic_password_sealed", b64(c.restic_password_sealed)},
                                     {"last_backed_up_at", c.last_backed_up_at},
                                     {"last_backed_up_num_files", c.last_backed_up_num_files},
                                     {"last_backed_up_size", c.last_backed_up_size},
                                     {"maintenance_until_ms", c.maintenance_until_ms},
                                     {"dropped", c.dropped}});
    return QJsonObject{{"app_token_hash", m_app_token_hash},
                       {"maintenance_ms", maintenance_ms},
                       {"next_user_id", m_next_user_id},
                       {"next_computer_id", m_next_computer_id},
                       {"s3_key", m_s3_key},
                       {"s3_secret_sealed", b64(m_s3_secret_sealed)},
                       {"accounts", accounts},
                       {"tokens", tokens},
                       {"computers", computers}};
}

// Appends to the lists without clearing them, so it expects an empty store. Absent keys take
// defaults, for example 1 for the id counters.
void Store::from_json(const QJsonObject& json)
{
    m_app_token_hash = json.value("app_token_hash").toString();
    maintenance_ms = qint64(json.value("maintenance_ms").toDouble(10000));
    m_next_user_id = qint64(json.value("next_user_id").toDouble(1));
    m_next_computer_id = qint64(json.value("next_computer_id").toDouble(1));
    m_s3_key = json.value("s3_key").toString();
    m_s3_secret_sealed = unb64(json.value("s3_secret_sealed"));
    for (const QJsonValue& v : json.value("accounts").toArray()) {
        const QJsonObject a = v.toObject();
        // The values are matched to the members of Account by position, so this list must follow
        // the order of the struct.
        m_accounts.append(Account{qint64(a.value("user_id").toDouble()), a.value("username").toString(),
                                  unb64(a.value("salt")), unb64(a.value("hash")),
                                  a.value("available").toDouble(), a.value("used").toDouble(),
                                  a.value("storage").toString(STORAGE_REST)});
    }
    for (const QJsonValue& v : json.value("tokens").toArray())
        m_tokens.append(
            {v.toObject().value("hash").toString(), qint64(v.toObject().value("user_id").toDouble())});
    for (const QJsonValue& v : json.value("computers").toArray()) {
        const QJsonObject c = v.toObject();
        ComputerRecord r;
        r.id = qint64(c.value("id").toDouble());
        r.user_id = qint64(c.value("user_id").toDouble());
        r.name = c.value("name").toString();
        r.uuid = c.value("uuid").toString();
        r.operating_system = c.value("operating_system").toString();
        r.client_version = c.value("client_version").toString();
        r.restic_username = c.value("restic_username").toString();
        r.restic_password_sealed = unb64(c.value("restic_password_sealed"));
        // Kept as a raw QJsonValue so that null stays null across a restart.
        r.last_backed_up_at = c.value("last_backed_up_at");
        r.last_backed_up_num_files = c.value("last_backed_up_num_files").toDouble();
        r.last_backed_up_size = c.value("last_backed_up_size").toDouble();
        r.maintenance_until_ms = qint64(c.value("maintenance_until_ms").toDouble());
        r.dropped = c.value("dropped").toBool();
        m_computers.append(r);
    }
}

// While no hash is stored, every token is accepted. A seed's app_token replaces the hash, and a
// seed without one leaves the saved hash in force.
bool Store::app_token_valid(const QString& token) const
{
    std::lock_guard lock(m_mutex);
    return m_app_token_hash.isEmpty() || sha256_hex(token.toUtf8()) == m_app_token_hash;
}

// The name is compared first, so the password hash is computed only for a matching account.
// Returns a copy, which stays usable after the lock is released.
std::optional<Account> Store::check_login(const QString& username, const QString& password) const
{
    std::lock_guard lock(m_mutex);
    for (const Account& a : m_accounts)
        if (a.username.compare(username, Qt::CaseInsensitive) == 0 &&
            password_hash(password, a.salt) == a.hash)
            return a;
    return std::nullopt;
}

// For user 7 the token is "7|" followed by 60 hex digits. Only its hash is stored, so the returned
// text cannot be recovered later.
QString Store::issue_token(qint64 user_id)
{
    std::lock_guard lock(m_mutex);
    const QString token =
        QString::number(user_id) + QLatin1Char('|') + QString::fromLatin1(random_bytes(30).toHex());
    m_tokens.append({sha256_hex(token.toUtf8()), user_id});
    save();
    return token;
}

// The whole token is hashed, including the "7|" part, and the user is taken from the stored pair
// rather than from that prefix.
std::optional<Account> Store::account_for_token(const QString& token) const
{
    std::lock_guard lock(m_mutex);
    const QString hash = sha256_hex(token.toUtf8());
    for (const auto& [stored, user] : m_tokens)
        if (stored == hash)
            for (const Account& a : m_accounts)
                if (a.user_id == user)
                    return a;
    return std::nullopt;
}

// The pointer leads into m_accounts, so it must not be kept across an append, which may move the
// elements. Null if no name matches.
Account* Store::account_by_name(const QString& username)
{
    for (Account& a : m_accounts)
        if (a.username.compare(username, Qt::CaseInsensitive) == 0)
            return &a;
    return nullptr;
}

Account* Store::account_by_id(qint64 user_id)
{
    for (Account& a : m_accounts)
        if (a.user_id == user_id)
            return &a;
    return nullptr;
}

bool Store::uuid_taken(const QString& uuid) const
{
    std::lock_guard lock(m_mutex);
    for (const ComputerRecord& c : m_computers)
        if (c.uuid == uuid)
            return true;
    return false;
}

// The id comes from the counter and the owner from `user_id`; neither is read from `body`. The
// storage password is sealed before the record is saved. The returned reference leads into
// m_computers and holds only until the list changes.
ComputerRecord& Store::add_computer(qint64 user_id, const QJsonObject& body)
{
    std::lock_guard lock(m_mutex);
    ComputerRecord r;
    r.id = m_next_computer_id++;
    r.user_id = user_id;
    r.name = body.value("name").toString();
    r.uuid = body.value("uuid").toString();
    r.operating_system = body.value("operating_system").toString();
    r.client_version = body.value("client_version").toString();
    r.restic_username = body.value("restic_username").toString();
    r.restic_password_sealed = seal(m_key, body.value("restic_password").toString().toUtf8());
    r.last_backed_up_at = QJsonValue::Null;
    m_computers.append(r);
    // An S3 bucket is made by the engine's first run, as on the real storage.
    if (!uses_s3(r))
        QDir().mkpath(repository_folder(r));
    save();
    return m_computers.last();
}

// Also finds dropped computers, unlike computers_of.
ComputerRecord* Store::computer(qint64 id)
{
    for (ComputerRecord& c : m_computers)
        if (c.id == id)
            return &c;
    return nullptr;
}

QList<ComputerRecord*> Store::computers_of(qint64 user_id)
{
    QList<ComputerRecord*> list;
    for (ComputerRecord& c : m_computers)
        if (c.user_id == user_id && !c.dropped)
            list.append(&c);
    return list;
}

// The slash after the uuid is part of the match, so "/ab" alone matches nothing. `rest` is written
// only when a computer is found.
ComputerRecord* Store::computer_for_repository_path(const QString& path, QString* rest)
{
    ComputerRecord* best = nullptr;
    for (ComputerRecord& c : m_computers) {
        const QString prefix = QLatin1Char('/') + c.uuid + QLatin1Char('/');
        // The longest match wins: with uuids "ab" and "ab/cd", the path "/ab/cd/config" belongs to
        // the second.
        if (path.startsWith(prefix) && (!best || c.uuid.size() > best->uuid.size()))
            best = &c;
    }
    // The 2 covers the slashes around the uuid: for "ab", "/ab/config" is cut after 4 characters
    // and leaves "config".
    if (best)
        *rest = path.mid(best->uuid.size() + 2);
    return best;
}

// Gives an empty string when the sealed value cannot be opened.
QString Store::storage_password(const ComputerRecord& computer) const
{
    bool ok = false;
    const QByteArray plain = open_sealed(m_key, computer.restic_password_sealed, &ok);
    return ok ? QString::fromUtf8(plain) : QString();
}

// Unlike to_json, the result carries the storage password and, for S3, the secret in plain text.
// REST storage names the two S3 keys too, as null.
QJsonObject Store::record_json(const ComputerRecord& c, const StorageEndpoints& endpoints) const
{
    const QJsonObject storage =
        uses_s3(c) ? QJsonObject{{"type", "backup_ceph"},
                                 {"upload_url", endpoints.s3_url + QLatin1Char('/') + s3_bucket(c.user_id)},
                                 {"s3_key", endpoints.s3_key},
                                 {"s3_secret", endpoints.s3_secret}}
                   : QJsonObject{{"type", "backup"},
                                 {"upload_url", endpoints.rest_url},
                                 {"s3_key", QJsonValue::Null},
                                 {"s3_secret", QJsonValue::Null}};
    // Worked out on each call, so maintenance ends by itself once the clock reaches the stored
    // time.
    const bool maintenance = c.maintenance_until_ms > QDateTime::currentMSecsSinceEpoch();
    return QJsonObject{
        {"id", c.id},
        {"name", c.name},
        {"uuid", c.uuid},
        {"user_id", c.user_id},
        {"operating_system", c.operating_system},
        {"client_version", c.client_version},
        {"restic_username", c.restic_username},
        {"restic_password", storage_password(c)},
        {"maintenance", maintenance},
        {"last_backed_up_at", c.last_backed_up_at},
        {"last_backed_up_num_files", c.last_backed_up_num_files},
        {"last_backed_up_size", c.last_backed_up_size},
        {"storage", QJsonArray{storage}},
    };
}

// User 7's computer 12 lies in storage/12, or in 7-12 inside the bucket on S3. Only numeric ids
// form the path, never text from a request body.
QString Store::repository_folder(const ComputerRecord& computer) const
{
    if (uses_s3(computer))
        return s3_folder() + QLatin1Char('/') + s3_bucket(computer.user_id) + QLatin1Char('/') +
               QString::number(computer.user_id) + QLatin1Char('-') + QString::number(computer.id);
    return m_folder + QStringLiteral("/storage/") + QString::number(computer.id);
}

// The choice is stored on the account, not the computer, so changing it moves the expected folder
// of all its computers. An unknown owner counts as REST.
bool Store::uses_s3(const ComputerRecord& computer) const
{
    std::lock_guard lock(m_mutex);
    for (const Account& a : m_accounts)
        if (a.user_id == computer.user_id)
            return a.storage == STORAGE_S3;
    return false;
}

bool Store::any_s3_account() const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_accounts.begin(), m_accounts.end(),
                       [](const Account& a) { return a.storage == STORAGE_S3; });
}

QString Store::s3_bucket(qint64 user_id)
{
    return QStringLiteral("stowvane-%1").arg(user_id);
}

QString Store::s3_key() const
{
    std::lock_guard lock(m_mutex);
    return m_s3_key;
}

QString Store::s3_secret() const
{
    std::lock_guard lock(m_mutex);
    bool ok = false;
    const QByteArray plain = open_sealed(m_key, m_s3_secret_sealed, &ok);
    return ok ? QString::fromLatin1(plain) : QString();
}

// Walks the folders on every call, so the cost grows with the number of files. Dropped computers
// are included, and a folder that does not exist adds 0.
qint64 Store::storage_bytes_of(qint64 user_id)
{
    qint64 total = 0;
    for (ComputerRecord& c : m_computers) {
        if (c.user_id != user_id)
            continue;
        QDirIterator it(repository_folder(c), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            total += it.fileInfo().size();
        }
    }
    return total;
}

} // namespace devcloud
