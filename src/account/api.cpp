/*
 * Turns account and computer operations into HTTP requests against the service and its JSON
 * replies into typed records. Requests go through send(), which builds the headers, and replies
 * are checked in a fixed order: connection first, then status and JSON, then the record parsers.
 * Failures come back as empty results and are logged. The one shared state is a mutex-guarded
 * table of fetched computers: get_computer() fills it and computer_for_engine() falls back on it
 * during an outage.
 */
#include "api.h"

#include "foundation/config.h"
#include "foundation/constants.h"
#include "foundation/http.h"
#include "foundation/logger.h"
#include "foundation/settings.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QUrl>

namespace {
const QByteArray JSON = "application/json";
// Searched for inside the text of a 400 reply; it is what separates a name collision, which is
// retried, from other refusals.
const QString UUID_TAKEN = QStringLiteral("The uuid has already been taken.");

QString access_token()
{
    return config().value(QStringLiteral("meta"), QStringLiteral("auth_token"));
}

// The bearer is a parameter because login() sends the application's token, while the other calls
// send the user's access token.
QNetworkRequest make_request(const QString& path, const QString& bearer, bool with_body)
{
    QNetworkRequest request(QUrl(BASE_API_URL() + path));
    request.setRawHeader("Accept", JSON);
    if (with_body)
        request.setRawHeader("Content-Type", JSON);
    request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    return request;
}

HttpResponse send(const QByteArray& verb, const QString& path, const QString& bearer,
                  const QByteArray& body = {})
{
    // An empty body also drops the Content-Type header, so the GET requests and the maintenance
    // POST go out without one.
    const bool with_body = !body.isEmpty();
    return http_request(verb, make_request(path, bearer, with_body), body, http_timeout_ms());
}

// Gives one spelling to ids that arrive as numbers or as text: 42, 42.0 and "042" all become "42".
// A text that is no number passes through unchanged.
QString id_text(const QVariant& computer_id)
{
    bool ok = false;
    const qlonglong number = computer_id.toLongLong(&ok);
    return ok ? QString::number(number) : computer_id.toString();
}

// The JSON of a reply with the members that carry secrets left out, for the log.
QString without_secrets(QJsonValue value)
{
    // Matched by exact member name. A reply member that carries a new kind of secret has to be
    // added here, or it will appear in the log.
    static const QStringList secrets = {QStringLiteral("access_token"), QStringLiteral("restic_password"),
                                        QStringLiteral("s3_key"), QStringLiteral("s3_secret"),
                                        QStringLiteral("password")};
    // Calls itself for nested values, so a secret is dropped at any depth:
    // {"user":{"id":3,"password":"x"}} becomes {"user":{"id":3}}. It works on copies, and the
    // caller's reply keeps its secrets.
    std::function<QJsonValue(const QJsonValue&)> scrub = [&](const QJsonValue& v) -> QJsonValue {
        if (v.isObject()) {
            QJsonObject object = v.toObject();
            for (const QString& secret : secrets)
                object.remove(secret);
            for (auto it = object.begin(); it != object.end(); ++it)
                *it = scrub(*it);
            return object;
        }
        if (v.isArray()) {
            QJsonArray array = v.toArray();
            for (auto it = array.begin(); it != array.end(); ++it)
                *it = scrub(*it);
            return array;
        }
        return v;
    };
    return QString::fromUtf8(ascii_json_value(scrub(value)));
}

// The order of the members matters: create_new_computer() relies on restic_password being the
// last, at index 5, when it logs a retry. The uuid joins the lowercased user name and the computer
// name, as in "ann/laptop", so a new name also gives a new uuid.
OrderedJson creation_body(const QString& lower_username, const QString& password, const QString& name,
                          const QString& operating_system)
{
    return {
        {QStringLiteral("name"), name},
        {QStringLiteral("uuid"), lower_username + QLatin1Char('/') + name},
        {QStringLiteral("operating_system"), operating_system},
        {QStringLiteral("client_version"), CLIENT_VERSION},
        {QStringLiteral("restic_username"), lower_username},
        {QStringLiteral("restic_password"), password},
    };
}

// The creation reply's record, or the message of the failure.
ComputerCreation creation_result(const HttpResponse& response)
{
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(response.body, &error);
    // JSON that parses but is not an object yields an undefined "backup" member, which
    // parse_computer() refuses, so both kinds of bad reply end in the branch below.
    const Result<Computer> computer = error.error == QJsonParseError::NoError
                                          ? parse_computer(json.object().value(QStringLiteral("backup")))
                                          : Result<Computer>::fail(error.errorString());
    if (!computer) {
        // The exact reason goes to the log only; the caller gets a fixed message, with status left
        // at 0.
        get_logger().error(QStringLiteral("Computer creation reply not usable: %1").arg(computer.error()));
        get_logger().error("Computer creation global exception worked");
        return {std::nullopt, QStringLiteral("Computer creation global exception worked")};
    }
    return {*computer, QStringLiteral("ok")};
}
} // namespace

QString BASE_API_URL()
{
    return BASE_AUTH_URL() + QStringLiteral("/api/v1");
}

std::optional<QJsonObject> login(const QString& username, const QString& password, ServiceFailure* why)
{
    const QByteArray body = ascii_json({
        {QStringLiteral("username"), username},
        {QStringLiteral("password"), password},
        {QStringLiteral("token_name"), QStringLiteral("restic_") + QSysInfo::machineHostName()},
    });
    // No access token exists before sign-in, hence app_token() here.
    const HttpResponse response = send("POST", QStringLiteral("/auth/login"), app_token(), body);
    // Filled before any check, so it is set on success too. A reply of status 200 with an unusable
    // body returns nothing while `why` holds 200.
    if (why)
        *why = {response.failure, response.status};
    Logger& logger = get_logger();
    if (!response.connected) {
        logger.error("Login connection error.");
        return std::nullopt;
    }
    if (response.status != 200) {
        logger.info("Login failed");
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(response.body, &error);
    // A valid JSON array parses without error, so the shape needs its own test.
    if (error.error != QJsonParseError::NoError || !json.isObject()) {
        logger.error(QStringLiteral("Login reply is not a JSON object: %1")
                         .arg(error.error != QJsonParseError::NoError ? error.errorString()
                                                                      : QStringLiteral("wrong shape")));
        return std::nullopt;
    }
    logger.info(without_secrets(json.object()));
    return json.object();
}

// Each character is drawn from 62, at index 0 to 61, since bounded() excludes its upper limit. Ten
// draws give 62^10, about 8.4e17, possible suffixes.
QString random_name_suffix()
{
    static const QString alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString suffix;
    for (int i = 0; i < 10; ++i)
        suffix += alphabet.at(QRandomGenerator::system()->bounded(int(alphabet.size())));
    return suffix;
}

// Sends at most two requests: the second only when the first is refused because the uuid is taken.
// Nothing but the returned record tells the caller that the name got a suffix.
ComputerCreation create_new_computer(const QString& username, const QString& password, const QString& name,
                                     const QString& operating_system)
{
    Logger& logger = get_logger();
    logger.info("Inside create new computer");
    logger.info(QStringLiteral("Name: %1; OS: %2").arg(name, operating_system));
    const QString lower = username.toLower();
    const QString token = access_token();
    const QString path = QStringLiteral("/backups/create");

    HttpResponse response =
        send("POST", path, token, ascii_json(creation_body(lower, password, name, operating_system)));
    if (!response.connected) {
        logger.error("Computer creation connection error.");
        return {std::nullopt, QStringLiteral("Computer creation connection error.")};
    }
    const QString reply_text = QString::fromUtf8(response.body);
    // A 201 reply is logged by its status alone because its body holds the new computer's record,
    // restic_password included. For other replies the text is inserted last, so a "%1" inside it
    // is not taken for a placeholder.
    logger.info(response.status == 201 ? QStringLiteral("%1: ").arg(response.status)
                                       : QStringLiteral("%1: %2").arg(response.status).arg(reply_text));
    if (response.status == 201)
        return creation_result(response);
    // Both conditions must hold for a retry; any other refusal goes back with the service's text
    // and status.
    if (response.status != 400 || !reply_text.contains(UUID_TAKEN)) {
        logger.error("Computer creation failed.");
        return {std::nullopt, reply_text, response.status};
    }

    // The name is taken: one more try with a random suffix.
    const OrderedJson retry = creation_body(lower, password, name + random_name_suffix(), operating_system);
    // The log gets a copy cut to its first five members, indexes 0 to 4, which leaves out the
    // password at index 5. The request below still sends the full `retry`.
    OrderedJson shown = retry;
    shown[5].second = QJsonValue();
    logger.info(QStringLiteral("Retrying computer creation: POST %1; headers: Accept: application/json, "
                               "Content-Type: application/json; body: %2")
                    .arg(BASE_API_URL() + path, QString::fromUtf8(ascii_json(shown.mid(0, 5)))));
    response = send("POST", path, token, ascii_json(retry));
    if (!response.connected) {
        logger.error("Computer creation connection error.");
        return {std::nullopt, QStringLiteral("Computer creation connection error.")};
    }
    // A second collision is not retried; it is reported like any other refusal.
    if (response.status == 201)
        return creation_result(response);
    logger.error("Computer creation failed.");
    return {std::nullopt, QString::fromUtf8(response.body), response.status};
}

// Only status 200 counts as success. False covers both a missing reply and a refusal, and only the
// log tells them apart.
bool update_computer(const QString&, const QString&, const QVariant& computer_id, const OrderedJson& fields)
{
    const HttpResponse response = send("PUT", QStringLiteral("/backups/update/") + id_text(computer_id),
                                       access_token(), ascii_json(fields));
    if (!response.connected) {
        get_logger().error("Computer update connection error.");
        return false;
    }
    return response.status == 200;
}

ComputerFetch get_computer(const QVariant& computer_id)
{
    Logger& logger = get_logger();
    const QString id = id_text(computer_id);
    logger.info(QStringLiteral("Inside get_computer: %1").arg(id));
    const HttpResponse response = send("GET", QStringLiteral("/backups/") + id, access_token());
    ComputerFetch fetch;
    // Copied before the first check so that every early return carries them; service_outage()
    // depends on `connected` and `status`.
    fetch.connected = response.connected;
    fetch.status = response.status;
    fetch.failure = response.failure;
    if (!response.connected) {
        fetch.error = response.error;
        return fetch;
    }
    logger.info(QStringLiteral("Inside get_computer, response: %1").arg(response.status));
    // `error` stays empty on this path: the status alone tells the caller what happened.
    if (response.status != 200) {
        logger.info(QStringLiteral("%1: %2").arg(response.status).arg(QString::fromUtf8(response.body)));
        logger.error("Computer fetch failed.");
        return fetch;
    }
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(response.body, &error);
    if (error.error != QJsonParseError::NoError) {
        logger.error(error.errorString());
        fetch.error = error.errorString();
        return fetch;
    }
    const Result<Computer> computer = parse_computer(json.object().value(QStringLiteral("backup")));
    if (!computer) {
        logger.error(QStringLiteral("Computer record not usable: %1").arg(computer.error()));
        fetch.error = computer.error();
        return fetch;
    }
    fetch.computer = *computer;
    // Reached only by a record that parsed completely, so a later outage cannot bring back a
    // partial one.
    remember_computer(*computer);
    return fetch;
}

namespace {
// Guards g_remembered, since fetches run on whichever thread calls them. Entries are replaced but
// not removed, so they last as long as the process.
QMutex g_remembered_mutex;
QHash<qint64, Computer> g_remembered;
} // namespace

void remember_computer(const Computer& computer)
{
    const QMutexLocker lock(&g_remembered_mutex);
    // A newer record replaces the older one with the same id, so changed storage keys take effect.
    g_remembered.insert(computer.id, computer);
}

std::optional<Computer> remembered_computer(const QVariant& computer_id)
{
    bool ok = false;
    // Going through id_text() lets a numeric or a text id find the same qint64 key. An id that is
    // not a number finds nothing.
    const qint64 id = id_text(computer_id).toLongLong(&ok);
    const QMutexLocker lock(&g_remembered_mutex);
    if (!ok || !g_remembered.contains(id))
        return std::nullopt;
    // Returns a copy made while the lock is still held, so the caller needs no lock to use it.
    return g_remembered.value(id);
}

bool service_outage(const ComputerFetch& fetched)
{
    // No reply or a 503 counts as an outage; a 401, a 404, or a 200 whose record could not be
    // parsed does not.
    return !fetched.computer && (!fetched.connected || fetched.status >= 500);
}

std::optional<Computer> computer_for_engine(const ComputerFetch& fetched, const QVariant& computer_id)
{
    if (fetched.computer)
        return fetched.computer;
    // Checked before the table is consulted: a computer the service reports as gone must not be
    // revived from memory.
    if (!service_outage(fetched))
        return std::nullopt;
    std::optional<Computer> remembered = remembered_computer(computer_id);
    if (remembered)
        get_logger().info("The service cannot be reached: the computer's record fetched earlier is used.");
    return remembered;
}

namespace {
// The common shape of the list, space-usage and maintenance requests.
std::optional<QJsonObject> fetch_object(const QByteArray& verb, const QString& path,
                                        ServiceFailure* why = nullptr)
{
    const HttpResponse response = send(verb, path, access_token());
    // Set before the checks, so the caller has the status whichever way the call ends.
    if (why)
        *why = {response.failure, response.status};
    if (!response.connected) {
        get_logger().error(QStringLiteral("The request %1 got no reply.").arg(path));
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(response.body, &error);
    if (response.status != 200 || error.error != QJsonParseError::NoError || !json.isObject()) {
        // Marks a malformed reply to an accepted request; a refusal gets only the general message
        // below.
        if (response.status == 200)
            get_logger().error(QStringLiteral("Reply of %1 is not a JSON object").arg(path));
        get_logger().error(QStringLiteral("The request %1 failed (%2).").arg(path).arg(response.status));
        return std::nullopt;
    }
    return json.object();
}
} // namespace

std::optional<QList<Computer>> get_computers()
{
    get_logger().info("Inside get_computers");
    const std::optional<QJsonObject> reply = fetch_object("GET", QStringLiteral("/backups/get_my"));
    if (!reply)
        return std::nullopt;
    // One unusable record makes the whole list fail. An account without computers gives an empty
    // list, which differs from nothing.
    const Result<QList<Computer>> computers = parse_computers(reply->value(QStringLiteral("backups")));
    if (!computers) {
        get_logger().error(QStringLiteral("Computer list not usable: %1").arg(computers.error()));
        return std::nullopt;
    }
    return *computers;
}

std::optional<SpaceUsage> get_space_usage(ServiceFailure* why)
{
    get_logger().info("Inside get_space_usage");
    const std::optional<QJsonObject> reply = fetch_object("GET", QStringLiteral("/user/space-usage"), why);
    if (!reply)
        return std::nullopt;
    // If this parse fails, `why` still holds status 200 from the fetch, so a 200 does not by
    // itself mean there is a result.
    const Result<SpaceUsage> usage = parse_space_usage(*reply);
    if (!usage) {
        get_logger().error(QStringLiteral("Space usage not usable: %1").arg(usage.error()));
        return std::nullopt;
    }
    return *usage;
}

bool run_maintenance()
{
    get_logger().info("Inside run_maintenance");
    const QString id = config().value(QStringLiteral("meta"), QStringLiteral("computer_id"));
    const std::optional<QJsonObject> reply =
        fetch_object("POST", QStringLiteral("/backups/maintenance/") + id);
    if (!reply)
        return false;
    // A missing "backup" or "maintenance" member reads as false, so false means either a failed
    // request or a flag that is not set.
    return json_truthy(
        reply->value(QStringLiteral("backup")).toObject().value(QStringLiteral("maintenance")));
}
