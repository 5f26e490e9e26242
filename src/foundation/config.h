#pragma once

#include "filestamp.h"
#include "ini.h"
#include "result.h"

#include <QDate>
#include <QRecursiveMutex>
#include <QString>

#include <functional>
#include <optional>

// The one process-wide configuration document, mirrored by config.ini. Every read, every reload and
// every change together with the save that follows it hold one lock, so the GUI thread's reload
// every second can never undo a change that a worker has not saved yet.
class ConfigStore
{
public:
    std::optional<QString> get(const QString& section, const QString& key) const;
    QString value(const QString& section, const QString& key, const QString& fallback = {}) const;
    // The value read as a boolean; nothing when missing or not a boolean word.
    std::optional<bool> get_bool(const QString& section, const QString& key) const;
    IniDocument document() const;

    // Changes one key and saves.
    Status set(const QString& section, const QString& key, const QString& value);
    // Several changes and one save.
    Status update(const std::function<void(IniDocument&)>& change);
    // The same, but when the save fails memory is put back as it was: all or nothing.
    Status update_or_keep(const std::function<void(IniDocument&)>& change);

    // Replaces the whole document in memory without saving (start-up and tests).
    void reset(const IniDocument& document);

    // Merges config.ini into memory; a file unchanged since this store last read or wrote it is not
    // read again (the reload runs every second).
    Status load();
    Status save();
    // How many times the document was written to config.ini in this process.
    int save_count() const;

    QRecursiveMutex& mutex() const { return m_mutex; }

private:
    friend Status copy_config_with_username();
    friend bool restore_config_from_username(const QString& username,
                                             const std::function<void(IniDocument&)>& change);

    Status save_locked();

    mutable QRecursiveMutex m_mutex;
    IniDocument m_document;
    int m_save_count = 0;
    // Set by logout: config.ini is gone and must not come back from a late save.
    bool m_signed_out = false;
    QString m_last_load_error;
    // The file as it was after the last load or save that left memory and file in step.
    std::optional<FileStamp> m_in_step_with;
};

ConfigStore& config();

// The fresh document of a first start, dated `today`.
IniDocument fresh_config_document(const QDate& today);
// Adds the keys that older clients did not write; true when anything was added.
bool upgrade_config_document(IniDocument& document);
// Whether a loaded document can be used at all.
Status validate_config_document(const IniDocument& document);

// The file name under which a signed-out user's configuration is kept (see the .cpp).
QString user_config_file_name(const QString& username);
QString user_config_path(const QString& username);

// What a damaged config.ini is completed with where a key could not be read: the values of a fresh
// file, except these, which a fresh file leaves to the first run.
struct RescueDefaults
{
    QString backup_schedule = QStringLiteral("Automatic");
    QString inclusions;
    QString exclusions;
};

// Start-up: create a fresh config.ini, or load and upgrade the existing one. A file that cannot be
// parsed as a whole is kept as config.ini.damaged-<timestamp>, and every section and key that can
// still be read line by line is kept; only what is missing is filled in, from a fresh file and
// `defaults`. A file that cannot be read at all (no permission) is left alone and is a failure that
// names it.
Status init_config(const RescueDefaults& defaults = {});

// What init_config rescued this time, once: the user is to be told, a single time.
struct ConfigReset
{
    QString kept_as;   // the damaged file
    QStringList reset; // "section/key" of each value that was filled in
};
std::optional<ConfigReset> take_config_reset_notice();

// Every key = value line of a file that is not INI as a whole, in its section: a line that does not
// parse, a repeated key (the first one stays) or a line outside any section ends nothing but what it
// touches.
IniDocument rescue_config_document(const QString& text);

Status load_config();
Status save_config();
bool add_new_variables();
Status copy_config_with_username();
bool is_user_config_path_exists(const QString& username);
// The configuration a signed-out user left behind, read but not applied.
std::optional<IniDocument> saved_user_config(const QString& username);
// Makes a signed-out user's saved configuration the current one, keeping the current access token,
// with `change` applied to it, in one write; the saved copy is deleted only once that write has
// succeeded. False when there is none or it could not be written.
bool restore_config_from_username(const QString& username,
                                  const std::function<void(IniDocument&)>& change = {});

// [meta] initialized read as a boolean.
bool client_initialized();
