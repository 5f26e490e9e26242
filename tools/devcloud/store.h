#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>

namespace devcloud {

struct Account
{
    qint64 user_id = 0;
    QString username;
    QByteArray salt;
    QByteArray hash;
    double available = 0;
    double used = 0;
    // Where the account's computers keep their backups: STORAGE_REST or STORAGE_S3.
    QString storage;
};

inline const QString STORAGE_REST = QStringLiteral("rest");
inline const QString STORAGE_S3 = QStringLiteral("s3");

// The storage that devcloud serves, as the computer records name it.
struct StorageEndpoints
{
    QString rest_url; // http://host:port of the REST storage
    QString s3_url;   // https://host:port of the S3 storage; empty while it is not running
    QString s3_key;   // the key pair handed out with S3 storage
    QString s3_secret;
};

struct ComputerRecord
{
    qint64 id = 0;
    qint64 user_id = 0;
    QString name;
    QString uuid;
    QString operating_system;
    QString client_version;
    QString restic_username;
    QByteArray restic_password_sealed;
    QJsonValue last_backed_up_at;
    double last_backed_up_num_files = 0;
    double last_backed_up_size = 0;
    qint64 maintenance_until_ms = 0;
    bool dropped = false;
};

// The stand-in's whole state, kept in <data>/state.json. Account passwords are stored as salted
// PBKDF2 hashes, access tokens as SHA-256 hashes, and the storage passwords sealed with the key in
// <data>/secret.key: no password reaches the data folder in plain text.
class Store
{
public:
    explicit Store(QString folder);

    // `default_storage` is the storage of seeded accounts that do not name their own.
    bool load_or_seed(const QString& seed_path, const QString& default_storage, QString* error);

    std::recursive_mutex& mutex() { return m_mutex; }

    bool app_token_valid(const QString& token) const;
    std::optional<Account> check_login(const QString& username, const QString& password) const;
    QString issue_token(qint64 user_id);
    std::optional<Account> account_for_token(const QString& token) const;
    Account* account_by_name(const QString& username);
    Account* account_by_id(qint64 user_id);

    bool uuid_taken(const QString& uuid) const;
    ComputerRecord& add_computer(qint64 user_id, const QJsonObject& body);
    ComputerRecord* computer(qint64 id);
    QList<ComputerRecord*> computers_of(qint64 user_id);
    // The computer whose repository lies at the start of `path` ("/<uuid>/...").
    ComputerRecord* computer_for_repository_path(const QString& path, QString* rest);
    QString storage_password(const ComputerRecord& computer) const;

    QJsonObject record_json(const ComputerRecord& computer, const StorageEndpoints& endpoints) const;
    // Where the computer's repository lies in the data folder: a folder of the REST storage, or its
    // prefix inside the account's bucket of the S3 storage.
    QString repository_folder(const ComputerRecord& computer) const;
    bool uses_s3(const ComputerRecord& computer) const;
    bool any_s3_account() const;
    // The S3 storage's data folder, and the account's bucket in it.
    QString s3_folder() const { return m_folder + QStringLiteral("/s3"); }
    static QString s3_bucket(qint64 user_id);
    // The key pair of the S3 storage, made on first start and kept sealed.
    QString s3_key() const;
    QString s3_secret() const;
    qint64 storage_bytes_of(qint64 user_id);

    qint64 maintenance_ms = 10000;

    bool save();

private:
    QJsonObject to_json() const;
    void from_json(const QJsonObject& json);

    mutable std::recursive_mutex m_mutex;
    QString m_folder;
    QByteArray m_key;
    QString m_app_token_hash;
    qint64 m_next_user_id = 1;
    qint64 m_next_computer_id = 1;
    QList<Account> m_accounts;
    QList<QPair<QString, qint64>> m_tokens; // token hash -> user id
    QList<ComputerRecord> m_computers;
    QString m_s3_key;
    QByteArray m_s3_secret_sealed;
};

} // namespace devcloud
