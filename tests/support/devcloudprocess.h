#pragma once

// Starts the local service stand-in for one test: its own data folder, a seeded account, the test
// hooks on, ports chosen by the system. The client is pointed at it through the environment.

#include "foundation/http.h"
#include "support/testpaths.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

inline const QString DEVCLOUD_APP_TOKEN =
    QStringLiteral("17|devcloudTestTokenAbcdefghijklmnopqrstuvwxyz0123456");
inline const QString DEVCLOUD_USER = QStringLiteral("Alice.Example@Example.com");
inline const QString DEVCLOUD_PASSWORD = QStringLiteral("Pässwörd-1234!");
inline const QString DEVCLOUD_OTHER_USER = QStringLiteral("bob@example.com");
inline const QString DEVCLOUD_OTHER_PASSWORD = QStringLiteral("bobs-own-secret-99");

class DevCloud
{
public:
    DevCloud() = default;
    ~DevCloud() { stop(); }

    // `extra_seed` replaces the seed's members of the same names; `arguments` go to devcloud as well
    // (for example --storage s3).
    bool start(const QJsonObject& extra_seed = {}, const QStringList& arguments = {})
    {
        QJsonObject seed{
            {"app_token", DEVCLOUD_APP_TOKEN},
            {"maintenance_seconds", 2},
            {"accounts", QJsonArray{QJsonObject{{"username", DEVCLOUD_USER},
                                                {"password", DEVCLOUD_PASSWORD},
                                                {"available", 5e9},
                                                {"used", 0}},
                                    QJsonObject{{"username", DEVCLOUD_OTHER_USER},
                                                {"password", DEVCLOUD_OTHER_PASSWORD},
                                                {"available", 1e9},
                                                {"used", 0}}}},
        };
        for (auto it = extra_seed.begin(); it != extra_seed.end(); ++it)
            seed.insert(it.key(), it.value());
        QFile file(m_dir.filePath("seed.json"));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QJsonDocument(seed).toJson());
        file.close();

        if (!launch(QStringList{"--data", m_dir.filePath("data"), "--seed", file.fileName(), "--test-hooks"} +
                    arguments))
            return false;
        static const QRegularExpression ready(
            QStringLiteral("devcloud ready base=(\\S+) storage=(\\S+) ca=(\\S+)(?: s3=(\\S+))?\n"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            const auto match = ready.match(read_output(200));
            if (match.hasMatch()) {
                base = match.captured(1);
                storage = match.captured(2);
                ca = client_path(match.captured(3));
                s3 = match.captured(4);
                point_client_here();
                return true;
            }
            if (!running())
                return false;
        }
        return false;
    }

    void stop()
    {
        if (!running())
            return;
        end_process();
    }

    void point_client_here() const
    {
        qputenv("STOWVANE_SERVICE_URL", base.toUtf8());
        qputenv("STOWVANE_EXTRA_CA", ca.toUtf8());
        qputenv("STOWVANE_APP_TOKEN", DEVCLOUD_APP_TOKEN.toUtf8());
    }

    // Calls one of the test hooks; the reply's JSON.
    QJsonObject hook(const QString& path, const QJsonObject& body = {}, const QByteArray& verb = "POST") const
    {
        QNetworkRequest request(QUrl(base + path));
        request.setRawHeader("Content-Type", "application/json");
        const HttpResponse response =
            http_request(verb, request, verb == "GET" ? QByteArray() : QJsonDocument(body).toJson(), 10000);
        return QJsonDocument::fromJson(response.body).object();
    }

    // Forces `status` (and `body`) on the next `count` requests whose path matches, once `skip` of
    // them have gone through untouched.
    void fault(const QString& path_pattern, int status, const QString& body = {}, int count = -1,
               int delay_ms = 0, const QString& method = {}, const QString& location = {}, int skip = 0) const
    {
        hook("/_test/fault", {{"path", path_pattern},
                              {"status", status},
                              {"body", body},
                              {"count", count},
                              {"delay_ms", delay_ms},
                              {"method", method},
                              {"location", location},
                              {"skip", skip}});
    }
    void reset() const { hook("/_test/reset"); }
    QJsonArray requests() const { return hook("/_test/requests", {}, "GET").value("requests").toArray(); }
    // The storage uploads received whole since the last reset: {"type", "bytes", "at_ms"} each.
    QJsonArray uploads() const { return hook("/_test/uploads", {}, "GET").value("uploads").toArray(); }

    QString data_folder() const { return m_dir.filePath("data"); }
    QString log_path() const { return m_dir.filePath("devcloud.log"); }

    QString base;
    QString storage;
    QString ca;
    QString s3; // the S3 storage's address, when an account uses it

private:
#if defined(Q_OS_WIN)
    // Under Wine the stand-in is the Linux program it is. Wine starts Unix programs, but neither
    // pipes their output nor follows their end, so a shell script starts it with its output in a
    // file and its process id in another, and a stop is a kill. Wine's drive Z: is the Unix root, and
    // the tests' temporary folders are on it (tests/windows/run-wine-tests.sh).
    static QString unix_path(const QString& path)
    {
        return path.startsWith(QStringLiteral("Z:"), Qt::CaseInsensitive) ? path.mid(2) : path;
    }
    static QString client_path(const QString& unix)
    {
        return QStringLiteral("Z:") + unix;
    }
    static QString quoted(const QString& word)
    {
        return QLatin1Char('\'') + word + QLatin1Char('\'');
    }

    bool launch(const QStringList& arguments)
    {
        // Wine's Schannel fails the TLS handshake with the stand-in, so the account API is plain HTTP on
        // loopback here, which the client allows for this computer only.
        QString line = QStringLiteral("exec ") + quoted(test_path(QStringLiteral("devcloud"))) +
                       QStringLiteral(" --plain-http");
        for (const QString& argument : arguments)
            line += QLatin1Char(' ') +
                    quoted(argument.contains(QLatin1Char(':')) ? unix_path(argument) : argument);
        const QString script = QStringLiteral("echo $$ > %1\n%2 > %3 2>> %4\n")
                                   .arg(quoted(unix_path(m_dir.filePath("devcloud.pid"))), line,
                                        quoted(unix_path(m_dir.filePath("devcloud.out"))),
                                        quoted(unix_path(m_dir.filePath("devcloud.log"))));
        QFile file(m_dir.filePath("devcloud.sh"));
        if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) < 0)
            return false;
        file.close();
        m_started = QProcess::startDetached(QStringLiteral("Z:/bin/sh"), {unix_path(file.fileName())});
        return m_started;
    }
    QString read_output(int wait_ms)
    {
        QThread::msleep(wait_ms);
        QFile out(m_dir.filePath("devcloud.out"));
        return out.open(QIODevice::ReadOnly) ? QString::fromUtf8(out.readAll()) : QString();
    }
    QString pid() const
    {
        QFile file(m_dir.filePath("devcloud.pid"));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QString();
    }
    bool running() const
    {
        if (!m_started)
            return false;
        const QString id = pid();
        return id.isEmpty() || QFileInfo::exists(QStringLiteral("Z:/proc/") + id);
    }
    void end_process()
    {
        QProcess::execute(QStringLiteral("Z:/bin/kill"), {pid()});
        QElapsedTimer timer;
        timer.start();
        while (QFileInfo::exists(QStringLiteral("Z:/proc/") + pid()) && timer.elapsed() < 10000)
            QThread::msleep(50);
        m_started = false;
    }

    bool m_started = false;
#else
    static QString client_path(const QString& path)
    {
        return path;
    }

    bool launch(const QStringList& arguments)
    {
        m_process.setProgram(test_path(QStringLiteral("devcloud")));
        m_process.setArguments(arguments);
        // Its log goes to a file of its own, which tests can read (and scan for secrets).
        m_process.setStandardErrorFile(m_dir.filePath("devcloud.log"), QIODevice::Append);
        m_process.start();
        return m_process.waitForStarted(10000);
    }
    QString read_output(int wait_ms)
    {
        m_process.waitForReadyRead(wait_ms);
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_output;
    }
    bool running() const
    {
        return m_process.state() != QProcess::NotRunning;
    }
    void end_process()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(5000);
        m_output.clear();
    }

    QProcess m_process;
    QString m_output;
#endif
    QTemporaryDir m_dir;
};

#include "account/api.h"
#include "account/keyring.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "foundation/paths.h"
#include "foundation/translator.h"
#include "support/testenv.h"

// The restore and storage checks and the file history's backfill switched off, so that a test not
// about them runs no engine command after a cycle beyond the backup's own and the new snapshot's
// listing (which, at the lowest priority on a busy machine, would otherwise follow each other for
// minutes).
inline void only_the_backup_runs()
{
    config().update([](IniDocument& document) {
        document.set("verification", "restore_check_days", "0");
        document.set("verification", "storage_check_days", "0");
        document.set("general", "history_backfill_per_day", "0");
    });
}

// The client's foundation on the test's HOME, pointed at a freshly started stand-in; the
// checks and the backfill are off (only_the_backup_runs).
inline bool prepare_client(DevCloud& cloud)
{
    if (!setup_data_directory() || !init_config())
        return false;
    only_the_backup_runs();
    init_translator();
    return cloud.start();
}

// The client signed in to the stand-in as DEVCLOUD_USER, with a computer of its own registered: user,
// token and computer in the configuration, the password in the keyring. Nothing when a step fails.
inline std::optional<Computer> sign_in_with_computer(const QString& computer_name)
{
    const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
    if (!reply) {
        qWarning("sign-in failed; the client's log says:\n%s", qPrintable(general_log_lines().join('\n')));
        return std::nullopt;
    }
    config().update([&](IniDocument& d) {
        d.set("meta", "initialized", "yes");
        d.set("meta", "username", DEVCLOUD_USER);
        d.set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
    });
    const std::optional<Computer> computer =
        create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, computer_name, "Linux").computer;
    if (!computer || !save_password_in_keyring(DEVCLOUD_PASSWORD)) {
        qWarning("registering failed; the client's log says:\n%s",
                 qPrintable(general_log_lines().join('\n')));
        return std::nullopt;
    }
    config().set("meta", "computer_id", QString::number(computer->id));
    return computer;
}

// The stand-in's account signed in (its token in the configuration, the keyring left alone) and a
// computer registered with its repository made; nothing when a step fails.
inline std::optional<Computer> register_repository(const QString& computer_name)
{
    const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
    if (!reply)
        return std::nullopt;
    config().set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
    std::optional<Computer> computer =
        create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, computer_name, "Linux").computer;
    if (!computer || init_repo(*computer).exit_code != 0)
        return std::nullopt;
    return computer;
}

// When the service last heard of a finished backup of the configured computer; nothing while it
// cannot say. A cycle reports this as its last step, after every engine command.
inline std::optional<QJsonValue> last_backed_up_at()
{
    const ComputerFetch fetched = get_computer(config().value("meta", "computer_id"));
    if (!fetched.computer)
        return std::nullopt;
    return fetched.computer->json.value("last_backed_up_at");
}
