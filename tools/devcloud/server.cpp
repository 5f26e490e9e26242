/*
 * Implements the HTTP handlers of a backup service: a JSON account API with bearer tokens,
 * repositories kept as plain files behind Basic authentication, a collector that saves posted
 * bodies, and test hooks. With the hooks enabled, before_routing() can delay or replace an answer
 * by a stored fault, and after_routing() logs API requests. The store's mutex covers the computer
 * records; `m_faults_mutex` covers faults, logs and the S3 key override. Where both are held, the
 * store's comes first, since handlers call endpoints() under it. The storage routes match any
 * path, so they must be registered after the others.
 */
#include "server.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace devcloud {

namespace {
const char* const JSON = "application/json";
const char* const REST_V2 = "application/vnd.x.restic.rest.v2";

// Returns nothing, so a void handler can answer and leave in one statement, `return reply(...)`.
void reply(httplib::Response& response, int status, const QJsonObject& body)
{
    response.status = status;
    response.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), JSON);
}

QString bearer(const httplib::Request& request)
{
    // The prefix is 7 characters long and its case matters: "Bearer abc" gives "abc". A missing
    // header or another scheme gives an empty token.
    const QString header = QString::fromStdString(request.get_header_value("Authorization"));
    return header.startsWith(QLatin1String("Bearer ")) ? header.mid(7) : QString();
}

// `ok` is false for broken JSON and for valid JSON that is not an object, such as an array. The
// result is then an empty object, whose members read as their defaults.
QJsonObject body_object(const httplib::Request& request, bool* ok)
{
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &error);
    *ok = error.error == QJsonParseError::NoError && json.isObject();
    return json.object();
}

bool is_loopback(const std::string& address)
{
    // rfind with position 0 tests for a prefix, so the whole 127.x.x.x range counts, but of the
    // IPv4-mapped addresses just the one written here.
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "::ffff:127.0.0.1";
}

// QSaveFile writes to a temporary file and renames it on commit, so a reader sees the old content
// or the new, not a part. commit() also fails if an earlier write failed, which is why the result
// of write() is not looked at.
bool write_file(const QString& path, const std::string& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(bytes.data(), qint64(bytes.size()));
    return file.commit();
}

// The folders a repository is created with, and also the only first path parts that
// handle_storage() accepts besides "config".
const QStringList TYPES = {QStringLiteral("data"), QStringLiteral("keys"), QStringLiteral("locks"),
                           QStringLiteral("snapshots"), QStringLiteral("index")};
} // namespace

// An empty result means that the 401 is already written, so the caller must return without
// touching the response.
std::optional<Account> Service::authorised(const httplib::Request& request, httplib::Response& response)
{
    std::optional<Account> account = m_store.account_for_token(bearer(request));
    if (!account)
        reply(response, 401, {{"message", "Unauthenticated."}});
    return account;
}

// The handlers capture `this`, so the service must outlive the server's use of them. Those that
// work on computer records hold the store's mutex until the reply is built, because they use
// references and pointers into the store.
void Service::register_account_api(httplib::Server& server)
{
    server.Post("/api/v1/auth/login", [this](const httplib::Request& request, httplib::Response& response) {
        // Two checks in turn: the bearer token must be a valid application token, then the body
        // must hold a matching user name and password. An unreadable body gets the same 401 as a
        // wrong password.
        if (!m_store.app_token_valid(bearer(request)))
            return reply(response, 401, {{"message", "Invalid application token."}});
        bool ok = false;
        const QJsonObject body = body_object(request, &ok);
        const std::optional<Account> account =
            ok ? m_store.check_login(body.value("username").toString(), body.value("password").toString())
               : std::nullopt;
        if (!account)
            return reply(response, 401, {{"message", "These credentials do not match our records."}});
        const QString token = m_store.issue_token(account->user_id);
        reply(response, 200,
              {{"user", QJsonObject{{"id", account->user_id},
                                    {"username", account->username},
                                    {"access_token", token}}}});
    });

    server.Post("/api/v1/backups/create", [this](const httplib::Request& request,
                                                 httplib::Response& response) {
        const std::optional<Account> account = authorised(request, response);
        if (!account)
            return;
        bool ok = false;
        const QJsonObject body = body_object(request, &ok);
        // Checks the type as well as the presence: a number as the uuid gets a 422 too.
        if (!ok || !body.value("name").isString() || !body.value("uuid").isString() ||
            !body.value("restic_password").isString())
            return reply(response, 422,
                         {{"message", "The name, uuid and restic_password fields are required."}});
        // Held from the uuid check to the reply, so two requests with the same uuid cannot both
        // pass the check before either is added.
        std::lock_guard lock(m_store.mutex());
        if (m_store.uuid_taken(body.value("uuid").toString()))
            return reply(response, 400,
                         {{"message", "The uuid has already been taken."},
                          {"errors", QJsonObject{{"uuid", QJsonArray{"The uuid has already been taken."}}}}});
        const ComputerRecord& computer = m_store.add_computer(account->user_id, body);
        reply(response, 201, {{"backup", m_store.record_json(computer, endpoints())}});
    });

    server.Get("/api/v1/backups/get_my",
               [this](const httplib::Request& request, httplib::Response& response) {
                   const std::optional<Account> account = authorised(request, response);
                   if (!account)
                       return;
                   std::lock_guard lock(m_store.mutex());
                   QJsonArray list;
                   for (const ComputerRecord* computer : m_store.computers_of(account->user_id))
                       list.append(m_store.record_json(*computer, endpoints()));
                   reply(response, 200, {{"backups", list}});
               });

    // A request on one of the signed-in account's computers: 401 without a token, 404 for a computer
    // that is unknown, dropped or another account's; otherwise `change` (false when it replied with
    // an error itself), then the record, saved unless it was only read.
    using Change = std::function<bool(const httplib::Request&, httplib::Response&, ComputerRecord&)>;
    // Wraps `change` into a complete handler. The inner lambda holds its own copy, since it is
    // called long after this function has returned.
    const auto on_own_computer = [this](Change change) {
        return [this, change](const httplib::Request& request, httplib::Response& response) {
            const std::optional<Account> account = authorised(request, response);
            if (!account)
                return;
            std::lock_guard lock(m_store.mutex());
            // The route admits digits only, but a number too large for 64 bits converts to 0 and
            // is then looked up as id 0.
            ComputerRecord* computer =
                m_store.computer(QString::fromStdString(request.matches[1]).toLongLong());
            // One answer for all three cases, so a caller cannot tell another account's computer
            // from one that does not exist.
            if (!computer || computer->dropped || computer->user_id != account->user_id)
                return reply(response, 404, {{"message", "Not found."}});
            // On false the reply is already written and nothing is saved, so a `change` has to
            // check its input before it alters the record.
            if (!change(request, response, *computer))
                return;
            if (request.method != "GET")
                m_store.save();
            reply(response, 200, {{"backup", m_store.record_json(*computer, endpoints())}});
        };
    };

    // Nothing to change: the wrapper does the checks and replies with the record, and as the
    // method is GET it does not save.
    server.Get(R"(/api/v1/backups/(\d+))", on_own_computer([](const httplib::Request&, httplib::Response&,
                                                              ComputerRecord&) { return true; }));

    server.Put(R"(/api/v1/backups/update/(\d+))",
               on_own_computer([](const httplib::Request& request, httplib::Response& response,
                                  ComputerRecord& computer) {
                   bool ok = false;
                   const QJsonObject body = body_object(request, &ok);
                   if (!ok) {
                       reply(response, 422, {{"message", "The body is not a JSON object."}});
                       // Tells the wrapper to keep this 422 and not to write the record over it.
                       return false;
                   }
                   // Only the members given change.
                   if (body.contains("name"))
                       computer.name = body.value("name").toString();
                   if (body.contains("client_version"))
                       computer.client_version = body.value("client_version").toString();
                   if (body.contains("operating_system"))
                       computer.operating_system = body.value("operating_system").toString();
                   // Kept as the JSON value that was sent, without conversion, so a null stays
                   // null. The text members around it turn a value that is not a string into an
                   // empty one.
                   if (body.contains("last_backed_up_at"))
                       computer.last_backed_up_at = body.value("last_backed_up_at");
                   // A value that is not a number is stored as 0.
                   if (body.contains("last_backed_up_num_files"))
                       computer.last_backed_up_num_files = body.value("last_backed_up_num_files").toDouble();
                   if (body.contains("last_backed_up_size"))
                       computer.last_backed_up_size = body.value("last_backed_up_size").toDouble();
                   return true;
               }));

    server.Get("/api/v1/user/space-usage",
               [this](const httplib::Request& request, httplib::Response& response) {
                   const std::optional<Account> account = authorised(request, response);
                   if (!account)
                       return;
                   std::lock_guard lock(m_store.mutex());
                   // Adds what the storage holds to the account's own figure: 1000 on the account
                   // and 500 bytes stored are reported as 1500.
                   const double used = account->used + double(m_store.storage_bytes_of(account->user_id));
                   reply(response, 200, {{"available", account->available}, {"used", used}});
               });

    server.Post(
        R"(/api/v1/backups/maintenance/(\d+))",
        on_own_computer([this](const httplib::Request&, httplib::Response&, ComputerRecord& computer) {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            // A window that is still open is not extended: with 60 seconds per window, a second
            // call after 20 seconds leaves 40. Once it is over, the call opens a new one. Either
            // way the wrapper saves and returns the record.
            if (computer.maintenance_until_ms <= now)
                computer.maintenance_until_ms = now + m_store.maintenance_ms;
            return true;
        }));
}

void Service::register_collector(httplib::Server& server)
{
    server.Post(R"(/api/(\d+)/envelope/)",
                [this](const httplib::Request& request, httplib::Response& response) {
                    // The name joins the time, the number from the path and a counter, which tells
                    // apart envelopes that arrive within the same millisecond. Time 5000, path
                    // number 7 and counter 0 make "5000-7-0.envelope".
                    const QString name = QStringLiteral("%1/collector/%2-%3-%4.envelope")
                                             .arg(m_options.data)
                                             .arg(QDateTime::currentMSecsSinceEpoch())
                                             .arg(QString::fromStdString(request.matches[1]))
                                             .arg(m_collected++);
                    write_file(name, request.body);
                    // baseName() stops at the first dot, so the id is the file name without
                    // ".envelope".
                    reply(response, 200, {{"id", QFileInfo(name).baseName()}});
                });
}

// Checks Basic credentials against one computer's record. The caller holds the store's mutex, as
// `computer` refers into the store.
bool Service::storage_authorised(const httplib::Request& request, const ComputerRecord& computer)
{
    const std::string header = request.get_header_value("Authorization");
    if (header.rfind("Basic ", 0) != 0)
        return false;
    const QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(header.substr(6)));
    // Splits at the first colon, so a password may contain colons and a user name may not: "u:a:b"
    // is user "u" with password "a:b".
    const qsizetype colon = decoded.indexOf(':');
    if (colon < 0)
        return false;
    const QString user = QString::fromUtf8(decoded.left(colon));
    const QString password = QString::fromUtf8(decoded.mid(colon + 1));
    return user == computer.restic_username && password == m_store.storage_password(computer);
}

// Serves one repository request from plain files. The path is first resolved to a computer and the
// `rest` below its repository, then `rest` selects the repository itself, its config, the listing
// of a type, or a single file.
void Service::handle_storage(const httplib::Request& request, httplib::Response& response)
{
    const QString path = QString::fromStdString(request.path);
    QString rest;
    QString folder;
    {
        // The lock covers only the lookup and the password check. The folder's path is copied out,
        // so reading or writing a large file does not hold up the account API.
        std::lock_guard lock(m_store.mutex());
        ComputerRecord* computer = m_store.computer_for_repository_path(path, &rest);
        // An unknown repository and wrong credentials get the same 401; the header makes it a
        // Basic challenge.
        if (!computer || !storage_authorised(request, *computer)) {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Basic realm=\"devcloud\"");
            return;
        }
        folder = m_store.repository_folder(*computer);
    }

    if (rest.isEmpty()) {
        // Creating a repository that exists also succeeds: mkpath accepts folders that are already
        // there and leaves their files alone.
        if (request.method == "POST" && request.get_param_value("create") == "true") {
            for (const QString& type : TYPES)
                QDir().mkpath(folder + QLatin1Char('/') + type);
            response.status = 200;
        } else {
            response.status = 404;
        }
        return;
    }

    QString file;
    // The config is a single file directly in the repository folder, so it has no type and skips
    // the name check.
    if (rest == QLatin1String("config")) {
        file = folder + QStringLiteral("/config");
    } else {
        // "data/abcd" gives type "data" and name "abcd". In "data/ab/cd" the name is "ab/cd",
        // which the pattern below rejects.
        const QString type = rest.section(QLatin1Char('/'), 0, 0);
        const QString name = rest.section(QLatin1Char('/'), 1);
        // Hexadecimal digits only, which keeps slashes and dots out of the file path built from
        // the name. Static, so the pattern is compiled once.
        static const QRegularExpression valid_name(QStringLiteral("^[0-9a-fA-F]{1,128}$"));
        if (!TYPES.contains(type) || (!name.isEmpty() && !valid_name.match(name).hasMatch())) {
            response.status = 404;
            return;
        }
        // Both "keys" and "keys/" end up here and list the folder. The listing can only be read;
        // other methods get a 405.
        if (name.isEmpty()) {
            if (request.method != "GET" && request.method != "HEAD") {
                response.status = 405;
                return;
            }
            // The client chooses the format by its Accept header: version 2 of restic's REST
            // protocol lists objects with name and size, otherwise the list holds bare names.
            const bool v2 = request.get_header_value("Accept").find(REST_V2) != std::string::npos;
            QJsonArray list;
            // Not recursive. A folder that does not exist yields an empty list with status 200,
            // not a 404.
            QDirIterator it(folder + QLatin1Char('/') + type, QDir::Files);
            while (it.hasNext()) {
                it.next();
                if (it.fileName().startsWith(QLatin1Char('.')))
                    continue;
                if (v2)
                    list.append(QJsonObject{{"name", it.fileName()}, {"size", double(it.fileInfo().size())}});
                else
                    list.append(it.fileName());
            }
            response.status = 200;
            response.set_content(QJsonDocument(list).toJson(QJsonDocument::Compact).toStdString(),
                                 v2 ? REST_V2 : JSON);
            return;
        }
        file = folder + QLatin1Char('/') + type + QLatin1Char('/') + name;
    }

    // httplib sends HEAD requests to the GET handlers and leaves out the body when it answers, so
    // both methods share this branch.
    if (request.method == "GET" || request.method == "HEAD") {
        QFile source(file);
        if (!source.open(QIODevice::ReadOnly)) {
            response.status = 404;
            return;
        }
        response.status = 200;
        response.set_content(source.readAll().toStdString(), "application/octet-stream");
    } else if (request.method == "POST") {
        // Creates the type's folder if needed, so an upload does not depend on an earlier create
        // request.
        QDir().mkpath(QFileInfo(file).absolutePath());
        // A 200 is set only after the commit, so it means the whole body is in place. A file of
        // the same name is replaced.
        response.status = write_file(file, request.body) ? 200 : 500;
        // Only stored uploads are listed, and only with the hooks enabled; otherwise the list
        // would grow for as long as the server runs.
        if (m_options.test_hooks && response.status == 200) {
            std::lock_guard lock(m_faults_mutex);
            m_uploads.append(QJsonObject{{"type", rest.section(QLatin1Char('/'), 0, 0)},
                                         {"bytes", double(request.body.size())},
                                         {"at_ms", double(QDateTime::currentMSecsSinceEpoch())}});
        }
    } else if (request.method == "DELETE") {
        // Any removal that fails is answered with 404, a missing file being the usual case.
        response.status = QFile::remove(file) ? 200 : 404;
    } else {
        response.status = 405;
    }
}

// These patterns match every path, and httplib takes the first registered handler that matches.
// Routes for the same methods that are registered after this call would not be reached.
void Service::register_storage(httplib::Server& server)
{
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle_storage(request, response);
    };
    server.Get("/.*", handler);
    server.Post("/.*", handler);
    server.Delete("/.*", handler);
}

// Built anew for each record sent, because the test hooks can change the key handed out while the
// server runs. Handlers call it with the store's mutex held, so code that holds `m_faults_mutex`
// must not go on to take the store's.
StorageEndpoints Service::endpoints() const
{
    StorageEndpoints endpoints;
    endpoints.rest_url = storage_url;
    if (s3) {
        const QString host = m_options.listen.contains(QLatin1Char(':'))
                                 ? QStringLiteral("[%1]").arg(m_options.listen)
                                 : m_options.listen;
        endpoints.s3_url = QStringLiteral("https://%1:%2").arg(host).arg(s3->port());
        std::lock_guard lock(m_faults_mutex);
        // The override replaces the key id alone. The secret stays the right one, so a test gets a
        // pair that does not match.
        endpoints.s3_key = m_s3_key_override.isEmpty() ? s3_settings.key_id : m_s3_key_override;
        endpoints.s3_secret = s3_settings.secret;
    }
    return endpoints;
}

void Service::register_test_hooks(httplib::Server& server)
{
    // Wraps each hook with the loopback check and the parsing of its body.
    const auto hook = [this](auto body) {
        return [this, body](const httplib::Request& request, httplib::Response& response) {
            if (!is_loopback(request.remote_addr))
                return reply(response, 403, {{"message", "Test hooks answer on loopback only."}});
            bool ok = false;
            // `ok` is not consulted: an empty or unreadable body reaches the hook as an empty
            // object, so each member takes its default.
            const QJsonObject json = request.body.empty() ? QJsonObject() : body_object(request, &ok);
            body(json, response);
        };
    };

    // Queues a fault for before_routing(). An empty method matches any method, and the pattern may
    // match anywhere in the path unless it is anchored. Status 0 only delays the request. With
    // skip 2 and count 1, two matching requests pass, the third is hit and the fault is then gone.
    server.Post("/_test/fault", hook([this](const QJsonObject& json, httplib::Response& response) {
                    Fault fault;
                    fault.method = json.value("method").toString();
                    fault.path = QRegularExpression(json.value("path").toString());
                    fault.status = json.value("status").toInt();
                    fault.delay_ms = json.value("delay_ms").toInt();
                    // The default of -1 means no limit, as before_routing() counts down positive
                    // values only.
                    fault.remaining = json.value("count").toInt(-1);
                    fault.skip = json.value("skip").toInt(0);
                    fault.body = json.value("body").toString().toStdString();
                    fault.location = json.value("location").toString().toStdString();
                    // Checked before the fault is queued, so the matching in before_routing()
                    // meets valid patterns only.
                    if (!fault.path.isValid())
                        return reply(response, 400, {{"message", "path is not a valid pattern"}});
                    std::lock_guard lock(m_faults_mutex);
                    m_faults.push_back(fault);
                    reply(response, 200, {});
                }));
    // Clears the faults and both logs. The S3 key override, dropped computers, quotas and
    // maintenance windows stay as they are.
    server.Post("/_test/reset", hook([this](const QJsonObject&, httplib::Response& response) {
                    std::lock_guard lock(m_faults_mutex);
                    m_faults.clear();
                    m_requests = QJsonArray();
                    m_uploads = QJsonArray();
                    reply(response, 200, {});
                }));
    server.Get("/_test/requests", hook([this](const QJsonObject&, httplib::Response& response) {
                   std::lock_guard lock(m_faults_mutex);
                   reply(response, 200, {{"requests", m_requests}});
               }));
    // The storage uploads received whole since the last reset, in their order: {"type", "bytes",
    // "at_ms"} each, and their total.
    server.Get("/_test/uploads", hook([this](const QJsonObject&, httplib::Response& response) {
                   std::lock_guard lock(m_faults_mutex);
                   double total = 0;
                   for (const QJsonValue& upload : m_uploads)
                       total += upload.toObject().value("bytes").toDouble();
                   reply(response, 200, {{"uploads", m_uploads}, {"bytes", total}});
               }));
    server.Post("/_test/drop_computer", hook([this](const QJsonObject& json, httplib::Response& response) {
                    std::lock_guard lock(m_store.mutex());
                    ComputerRecord* computer = m_store.computer(qint64(json.value("id").toDouble()));
                    if (!computer)
                        return reply(response, 404, {});
                    // The record stays in the store and is only marked; the handlers built by
                    // on_own_computer then answer 404 for it.
                    computer->dropped = true;
                    m_store.save();
                    reply(response, 200, {});
                }));
    server.Post("/_test/quota", hook([this](const QJsonObject& json, httplib::Response& response) {
                    std::lock_guard lock(m_store.mutex());
                    Account* account = m_store.account_by_name(json.value("username").toString());
                    if (!account)
                        return reply(response, 404, {});
                    // A member that is absent or not a number keeps its current value. `used` is
                    // the figure to which space-usage adds the stored bytes, so with `used` at 0
                    // and 500 bytes stored it reports 500.
                    account->available = json.value("available").toDouble(account->available);
                    account->used = json.value("used").toDouble(account->used);
                    m_store.save();
                    reply(response, 200, {});
                }));
    // The S3 storage: {"running": false} stops it, {"running": true} starts it again on its port;
    // {"hand_out_key": "X"} hands out the key id X with every record, and "" the right one again.
    server.Post("/_test/s3", hook([this](const QJsonObject& json, httplib::Response& response) {
                    if (!s3)
                        return reply(response, 404, {{"message", "No account uses the S3 storage."}});
                    // The lock ends with this block. Starting the storage below can take up to a
                    // minute, and before_routing() needs the same mutex for other requests.
                    if (json.contains("hand_out_key")) {
                        std::lock_guard lock(m_faults_mutex);
                        m_s3_key_override = json.value("hand_out_key").toString();
                    }
                    // Only a real JSON boolean counts. Without "running" neither comparison holds,
                    // and the reply just reports the present state.
                    if (json.value("running") == QJsonValue(false))
                        s3->stop();
                    QString error;
                    if (json.value("running") == QJsonValue(true) && !s3->start(s3_settings, &error))
                        return reply(response, 500, {{"message", error}});
                    reply(response, 200, {{"running", s3->running()}});
                }));
    // Damages the largest stored data pack of a computer's repository: {"id": computer, "mode":
    // "flip"} flips bytes in its middle, "delete" removes it. The reply names the pack.
    server.Post(
        "/_test/damage_pack", hook([this](const QJsonObject& json, httplib::Response& response) {
            // A copy of the record, so that the search through the repository's files runs without
            // the store's mutex.
            std::optional<ComputerRecord> computer;
            {
                std::lock_guard lock(m_store.mutex());
                if (const ComputerRecord* found = m_store.computer(qint64(json.value("id").toDouble())))
                    computer = *found;
            }
            if (!computer)
                return reply(response, 404, {});
            QString largest;
            // Starts below zero so that even an empty pack is found. Among packs of equal size the
            // first one met is kept.
            qint64 largest_size = -1;
            QDirIterator packs(m_store.repository_folder(*computer), QDir::Files,
                               QDirIterator::Subdirectories);
            while (packs.hasNext()) {
                const QString path = packs.next();
                if (path.contains(QStringLiteral("/data/")) && packs.fileInfo().size() > largest_size) {
                    largest = path;
                    largest_size = packs.fileInfo().size();
                }
            }
            if (largest.isEmpty())
                return reply(response, 404, {{"message", "The repository holds no data pack."}});
            // Flipping is the default, and any text other than "delete" flips as well.
            const QString mode = json.value("mode").toString(QStringLiteral("flip"));
            if (mode == QLatin1String("delete")) {
                if (!QFile::remove(largest))
                    return reply(response, 500, {{"message", "The pack could not be removed."}});
            } else {
                QFile file(largest);
                if (!file.open(QIODevice::ReadWrite))
                    return reply(response, 500, {{"message", "The pack could not be opened."}});
                QByteArray bytes = file.readAll();
                // Inverts up to 64 bytes from the middle on: 500 to 563 in a pack of 1000 bytes,
                // 50 to 99 in one of 100. Each byte touched is sure to differ while the size stays
                // the same, and flipping the same pack again restores it.
                for (qsizetype i = bytes.size() / 2; i < std::min(bytes.size(), bytes.size() / 2 + 64); ++i)
                    bytes[i] = char(bytes[i] ^ 0xff);
                // readAll() left the position at the end, where the write would append a second
                // copy.
                file.seek(0);
                file.write(bytes);
            }
            reply(response, 200, {{"pack", QFileInfo(largest).fileName()}, {"size", largest_size}});
        }));
    server.Post("/_test/maintenance", hook([this](const QJsonObject& json, httplib::Response& response) {
                    std::lock_guard lock(m_store.mutex());
                    ComputerRecord* computer = m_store.computer(qint64(json.value("id").toDouble()));
                    if (!computer)
                        return reply(response, 404, {});
                    // Replaces a window even if it is still open, unlike the maintenance call of
                    // the account API. With "seconds" 2.5 it ends 2500 ms from now; with 0 or no
                    // value it is over at once.
                    computer->maintenance_until_ms =
                        QDateTime::currentMSecsSinceEpoch() + qint64(json.value("seconds").toDouble() * 1000);
                    // Sets the length for every computer: later maintenance calls of the account
                    // API open windows of this length.
                    if (json.contains("duration_seconds"))
                        m_store.maintenance_ms = qint64(json.value("duration_seconds").toDouble() * 1000);
                    m_store.save();
                    reply(response, 200, {});
                }));
}

// Decides before the normal handlers whether a fault applies. Unhandled lets the request go on to
// its handler; Handled sends the response as it is set here.
httplib::Server::HandlerResponse Service::before_routing(const httplib::Request& request,
                                                         httplib::Response& response)
{
    // The hooks' own paths are exempt, so a fault that matches every path cannot block the reset
    // that removes it.
    if (!m_options.test_hooks || request.path.rfind("/_test/", 0) == 0)
        return httplib::Server::HandlerResponse::Unhandled;
    const QString path = QString::fromStdString(request.path);
    std::optional<Fault> applied;
    {
        std::lock_guard lock(m_faults_mutex);
        // The first fault that matches, in the order they were added, decides alone; later ones
        // are not tried for this request.
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
            if ((!it->method.isEmpty() && it->method != QString::fromStdString(request.method)) ||
                !it->path.match(path).hasMatch())
                continue;
            // A fault that is still skipping uses up the request as well: the loop ends, and no
            // later fault gets a chance at it.
            if (it->skip > 0) {
                --it->skip;
                break;
            }
            // A copy, because the entry may be erased on the next line and is needed after the
            // lock is released.
            applied = *it;
            // A count of 2 goes to 1, then to 0 and is erased. The loop ends right after, so the
            // iterator that erase() invalidates is not used again.
            if (it->remaining > 0 && --it->remaining == 0)
                m_faults.erase(it);
            break;
        }
    }
    if (!applied)
        return httplib::Server::HandlerResponse::Unhandled;
    // Sleeps without the mutex, so a delayed request does not hold up the others.
    if (applied->delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(applied->delay_ms));
    // A fault without a status only delays: the real handler still answers.
    if (applied->status == 0)
        return httplib::Server::HandlerResponse::Unhandled;
    response.status = applied->status;
    response.set_content(applied->body, JSON);
    if (!applied->location.empty())
        response.set_header("Location", applied->location);
    // The request's body was not read: the connection cannot carry another request.
    response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
}

void Service::after_routing(const httplib::Request& request, const httplib::Response&)
{
    // Logs paths below /api/ only, which includes the collector's envelopes but not the test
    // hooks, so reading the log does not add to it.
    if (!m_options.test_hooks || request.path.rfind("/api/", 0) != 0)
        return;
    std::lock_guard lock(m_faults_mutex);
    m_requests.append(QJsonObject{{"method", QString::fromStdString(request.method)},
                                  {"path", QString::fromStdString(request.path)},
                                  {"body", QString::fromStdString(request.body)}});
}

} // namespace devcloud
