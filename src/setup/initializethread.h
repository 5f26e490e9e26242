#pragma once

#include "account/api.h"
#include "account/registration.h"
#include "engine/repository.h"
#include "foundation/os.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

// The default backup selections of a platform.
struct DefaultSelections
{
    QStringList inclusions;
    QStringList exclusions;
};
// `data_directory`, `home` and `program_folder` with forward slashes. Windows and macOS get the fixed
// lists; other systems back up the home folder minus the usual caches and the data directory. On
// Windows the folder the client runs from (a per-user install under the profile) is left out too.
DefaultSelections default_selections(Os os, const QString& data_directory, const QString& home,
                                     const QString& program_folder = {});
// Where this client runs from, with forward slashes.
QString client_program_folder();
extern const QStringList DEFAULT_EXCLUDED_PATTERNS;

// What the first-run set-up may be given instead of the defaults (tests).
struct InitializeOptions
{
    RepositoryRetry retry;
    // Installs the autostart and updater agents; load_scripts() when empty.
    std::function<Status()> install_agents;
};

// The first-run set-up. Empty on success, else the message to show.
QString initialize_client(const QString& username, const QString& password,
                          const InitializeOptions& options = {});

// Runs initialize_client once: error_signal(message) on failure, then always initialized().
class InitializeThread : public QThread
{
    Q_OBJECT
public:
    InitializeThread(QString username, QString password, QObject* parent = nullptr);
    void set_options(const InitializeOptions& options) { m_options = options; }

signals:
    void error_signal(const QString& message);
    void initialized();

protected:
    void run() override;

private:
    QString m_username;
    QString m_password;
    InitializeOptions m_options;
};
