/*
 * Drives the account API client end to end: each test calls functions such as login() or
 * get_computer() and checks the result, the requests the service recorded and the lines the client
 * logged. Most tests talk to one service process shared by the whole run, while the header test
 * uses a fake server. sign_in() stores the token in the configuration, where later API calls pick
 * it up, so it has to come before them. Tokens received on the way are collected too, and the last
 * step searches the log files for them.
 */
#include "support/devcloudprocess.h"
#include "support/fakeservice.h"
#include "support/testenv.h"

#include "account/api.h"
#include "foundation/config.h"

#include <QDirIterator>
#include <QTcpServer>
#include <QtTest>

namespace {
// Creation is expected to put the user name into uuid and restic_username in lower case, whereas
// sign-in sends it as typed.
const QString LOWER_USER = DEVCLOUD_USER.toLower();

// Keeps the raw body text, in the order the requests arrived, so that tests can compare spacing,
// member order and escapes as well as values.
QStringList creation_requests(const QJsonArray& requests)
{
    QStringList bodies;
    for (const QJsonValue& r : requests)
        if (r.toObject().value("path").toString() == QLatin1String("/api/v1/backups/create"))
            bodies.append(r.toObject().value("body").toString());
    return bodies;
}

// Compares only the end of a line, so whatever stands before the level is ignored, but text
// following the expected message makes the match fail.
bool log_has(const QString& text)
{
    const QStringList lines = general_log_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.endsWith(text); });
}

// Sets an environment variable for one scope.
class ScopedEnv
{
public:
    // The initialisers read the old state before the body overwrites it. qgetenv() gives an empty
    // array both for an unset and for an empty variable, hence the separate flag.
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name), m_old(qgetenv(name)), m_was(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    // Runs on an early return as well, so a failing QVERIFY or QCOMPARE does not leak the setting
    // into the next test.
    ~ScopedEnv()
    {
        if (m_was)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* m_name;
    QByteArray m_old;
    bool m_was;
};
} // namespace

// Qt Test runs the private slots in order of declaration: initTestCase() first, init() before each
// test and each data row, cleanupTestCase() last. A slot ending in _data supplies the rows for the
// slot of the same name.
class TestApi : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    // Texts that must not show up in any log file; grows during the run and is checked in
    // cleanupTestCase().
    QStringList m_secrets;

    // Returns an empty string when login() fails, in which case the configuration keeps its
    // earlier token. Callers check for that before going on.
    QString sign_in(const QString& user = DEVCLOUD_USER, const QString& password = DEVCLOUD_PASSWORD)
    {
        const std::optional<QJsonObject> reply = login(user, password);
        if (!reply)
            return {};
        const QString token = reply->value("user").toObject().value("access_token").toString();
        // login() itself does not store the token here; the calls that follow take their
        // Authorization value from this setting.
        config().set("meta", "auth_token", token);
        m_secrets.append(token);
        return token;
    }

    // A failure prints the message and gives a default Computer, so callers test id > 0 before
    // using the result.
    Computer create(const QString& name)
    {
        const ComputerCreation created =
            create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, name, "Linux 6.1");
        if (!created.computer)
            qWarning() << created.message;
        return created.computer.value_or(Computer());
    }

private slots:
    void initTestCase()
    {
        // A failed check here makes Qt Test skip all the tests, so none runs without its data
        // directory, configuration or service.
        QVERIFY(setup_data_directory());
        QVERIFY(init_config());
        only_the_backup_runs();
        QVERIFY(m_cloud.start());
        // The last entry is the start of the password as JSON escapes it. A request body written
        // to a log would hold that form, and a search for the plain password would miss it.
        m_secrets = {DEVCLOUD_PASSWORD, DEVCLOUD_APP_TOKEN, QStringLiteral("P\\u00e4ssw\\u00f6rd")};
    }

    void init()
    {
        // Forgets the recorded requests but not the computers already created, so each test uses a
        // host name of its own.
        m_cloud.reset();
        // unreachable_service() changes the environment without restoring it, so this has to be
        // repeated before every test and row.
        m_cloud.point_client_here();
    }

    void sign_in_outcomes_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("app_token");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("as typed, with capitals")
            << DEVCLOUD_USER << DEVCLOUD_PASSWORD << DEVCLOUD_APP_TOKEN << true;
        // The service matches user names without regard to case; the client does no folding for
        // sign-in.
        QTest::newRow("lower case") << LOWER_USER << DEVCLOUD_PASSWORD << DEVCLOUD_APP_TOKEN << true;
        QTest::newRow("wrong password") << DEVCLOUD_USER << "nope" << DEVCLOUD_APP_TOKEN << false;
        QTest::newRow("unknown user")
            << "nobody@example.com" << DEVCLOUD_PASSWORD << DEVCLOUD_APP_TOKEN << false;
        // Here the user and password are right, so the refusal can only come from the application
        // token.
        QTest::newRow("wrong application token") << DEVCLOUD_USER << DEVCLOUD_PASSWORD << "1|wrong" << false;
    }
    void sign_in_outcomes()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, app_token);
        QFETCH(bool, accepted);
        // The client reads the application token from the environment, which lets each row supply
        // its own.
        ScopedEnv token("STOWVANE_APP_TOKEN", app_token.toUtf8());
        const std::optional<QJsonObject> reply = login(username, password);
        QCOMPARE(reply.has_value(), accepted);
        if (reply) {
            // This test calls login() directly and not sign_in(), so it has to record the token
            // for the log scan itself.
            m_secrets.append(reply->value("user").toObject().value("access_token").toString());
            QVERIFY(!reply->value("user").toObject().value("access_token").toString().isEmpty());
        } else {
            QVERIFY(log_has(" INFO Login failed"));
        }
        // The user name travels exactly as typed.
        const QJsonArray requests = m_cloud.requests();
        // Only the start is compared, because the password and further members follow.
        QVERIFY(requests.last().toObject().value("body").toString().startsWith(
            QStringLiteral("{\"username\": \"%1\", \"password\": ").arg(username)));
    }

    void sign_in_reply_that_is_not_json_fails()
    {
        // Replaces one sign-in reply. The status stays 200, so the failure has to come from
        // parsing the body.
        m_cloud.fault("^/api/v1/auth/login$", 200, "<html>maintenance</html>", 1);
        QVERIFY(!login(DEVCLOUD_USER, DEVCLOUD_PASSWORD));
        const QStringList lines = general_log_lines();
        // Uses contains() where log_has() would compare the line's end, so further detail may
        // follow the message.
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
            return l.contains(" ERROR Login reply is not a JSON object");
        }));
    }

    void create_fetch_and_list()
    {
        QVERIFY(!sign_in().isEmpty());
        const Computer computer = create("host-a");
        QVERIFY(computer.id > 0);
        QCOMPARE(computer.uuid, LOWER_USER + "/host-a");
        QCOMPARE(computer.restic_username, LOWER_USER);
        QCOMPARE(computer.restic_password, DEVCLOUD_PASSWORD);
        QCOMPARE(computer.storage.first().type, QStringLiteral("backup"));
        QCOMPARE(computer.storage.first().upload_url, m_cloud.storage);

        const QStringList bodies = creation_requests(m_cloud.requests());
        QCOMPARE(bodies.size(), 1);
        QCOMPARE(bodies.first(),
                 QStringLiteral("{\"name\": \"host-a\", \"uuid\": \"%1/host-a\", \"operating_system\": "
                                "\"Linux 6.1\", \"client_version\": \"1.5.1\", \"restic_username\": "
                                "\"%1\", \"restic_password\": \"P\\u00e4ssw\\u00f6rd-1234!\"}")
                     .arg(LOWER_USER));

        // The id is accepted as a number and as text; the configuration holds computer_id as text.
        for (const QVariant& id : {QVariant(computer.id), QVariant(QString::number(computer.id))}) {
            const ComputerFetch fetched = get_computer(id);
            QVERIFY(fetched.connected);
            QCOMPARE(fetched.status, 200);
            QCOMPARE(fetched.computer->uuid, computer.uuid);
        }
        const std::optional<QList<Computer>> all = get_computers();
        QVERIFY(all);
        // Looks for this one computer and not for a count, since the account may also hold
        // computers from other tests.
        QVERIFY(
            std::any_of(all->begin(), all->end(), [&](const Computer& c) { return c.id == computer.id; }));
        QVERIFY(log_has(QStringLiteral(" INFO Inside get_computer: %1").arg(computer.id)));
        QVERIFY(log_has(" INFO Inside get_computer, response: 200"));
        // As log_has() looks at the end of the line, this asks for a line with nothing after "201:
        // ".
        QVERIFY(log_has(" INFO 201: "));
    }

    void a_taken_name_is_retried_once_with_a_suffix()
    {
        QVERIFY(!sign_in().isEmpty());
        QVERIFY(create("host-b").id > 0);
        // Drops the first creation from the record while the service still holds the name. Without
        // this, three bodies would be counted below, not two.
        m_cloud.reset();
        const Computer second = create("host-b");
        QVERIFY(second.id > 0);
        const QStringList bodies = creation_requests(m_cloud.requests());
        QCOMPARE(bodies.size(), 2);
        const QJsonObject retry = QJsonDocument::fromJson(bodies.at(1).toUtf8()).object();
        const QString name = retry.value("name").toString();
        // "host-b" has 6 characters and the suffix 10, so the retried name has 16.
        QCOMPARE(name.size(), QStringLiteral("host-b").size() + 10);
        QVERIFY(QRegularExpression("^host-b[A-Za-z0-9]{10}$").match(name).hasMatch());
        // The suffix has to reach the uuid too, because the uuid is what the service reports as
        // taken.
        QCOMPARE(retry.value("uuid").toString(), LOWER_USER + "/" + name);
        QCOMPARE(second.name, name);
    }

    // Each row gives the forced replies, the number of creation requests they should cause and the
    // message the caller should receive.
    void creation_failures_data()
    {
        QTest::addColumn<QStringList>("replies"); // status|body per forced reply, in order
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("message");
        // The two replies differ only in "try", which shows whether the caller gets the message of
        // the first or the second attempt.
        const QString taken1 = "{\"message\": \"The uuid has already been taken.\", \"try\": 1}";
        const QString taken2 = "{\"message\": \"The uuid has already been taken.\", \"try\": 2}";
        QTest::newRow("taken twice gives the second reply")
            << QStringList{"400|" + taken1, "400|" + taken2} << 2 << taken2;
        QTest::newRow("taken, then another failure")
            << QStringList{"400|" + taken1, "500|{\"message\": \"boom\"}"} << 2 << "{\"message\": \"boom\"}";
        // The status alone does not trigger a second attempt; the message must say that the uuid
        // is taken.
        QTest::newRow("other 400 is not retried")
            << QStringList{"400|{\"message\": \"The name field is required.\"}"} << 1
            << "{\"message\": \"The name field is required.\"}";
        // Only 201 counts as created. For other statuses the reply body itself becomes the
        // message, here "{}".
        QTest::newRow("200 is not 201") << QStringList{"200|{}"} << 1 << "{}";
        // An id that is not a number makes the record unusable, and the caller gets a fixed text
        // in place of the body.
        QTest::newRow("201 without a record") << QStringList{"201|{\"backup\": {\"id\": \"x\"}}"} << 1
                                              << "Computer creation global exception worked";
        QTest::newRow("201 that is not JSON")
            << QStringList{"201|<html>"} << 1 << "Computer creation global exception worked";
    }
    void creation_failures()
    {
        QFETCH(QStringList, replies);
        QFETCH(int, requests);
        QFETCH(QString, message);
        QVERIFY(!sign_in().isEmpty());
        m_cloud.reset();
        // Splits at the first bar only, so a body may contain bars: "400|{...}" gives status 400
        // and the rest as body. Each forced reply serves one request, so the first answers the
        // original attempt and the second the retry.
        for (const QString& reply : replies)
            m_cloud.fault("^/api/v1/backups/create$", reply.section('|', 0, 0).toInt(), reply.section('|', 1),
                          1);
        const ComputerCreation created =
            create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "host-f", "Linux");
        QVERIFY(!created.computer);
        QCOMPARE(created.message, message);
        // The count separates a retried creation from one given up at once, which the message
        // alone may not show.
        QCOMPARE(creation_requests(m_cloud.requests()).size(), requests);
    }

    void fetch_failures()
    {
        QVERIFY(!sign_in().isEmpty());
        const Computer computer = create("host-c");
        QVERIFY(computer.id > 0);

        ComputerFetch unknown = get_computer(999999);
        // A 404 is still an answer: connected tells whether a reply came, status what it said.
        QVERIFY(unknown.connected);
        QCOMPARE(unknown.status, 404);
        QVERIFY(!unknown.computer);
        QVERIFY(log_has(" ERROR Computer fetch failed."));

        m_cloud.fault(QStringLiteral("^/api/v1/backups/%1$").arg(computer.id), 200, "not json", 1);
        // Status 200 does not guarantee a computer, so callers have to test the optional before
        // using it.
        const ComputerFetch garbled = get_computer(computer.id);
        QCOMPARE(garbled.status, 200);
        QVERIFY(!garbled.computer);

        // Another account never sees it.
        const QString alice_token = config().value("meta", "auth_token");
        // sign_in() overwrites the stored token, which is why the first one was saved just before.
        QVERIFY(!sign_in(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD).isEmpty());
        QCOMPARE(get_computer(computer.id).status, 404);
        // Goes back to the owner's token. Otherwise the 404 below would come from the wrong
        // account and say nothing about the dropped computer.
        config().set("meta", "auth_token", alice_token);

        m_cloud.hook("/_test/drop_computer", {{"id", computer.id}});
        const ComputerFetch dropped = get_computer(computer.id);
        QCOMPARE(dropped.status, 404);
        QVERIFY(!dropped.computer);
    }

    void update_changes_only_the_given_members()
    {
        QVERIFY(!sign_in().isEmpty());
        const Computer computer = create("host-d");
        // Two updates with different members: the second must leave the new name alone, and
        // neither may touch client_version, which is still read back as set at creation.
        QVERIFY(update_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, computer.id, {{"name", "Renamed Box"}}));
        QVERIFY(update_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, computer.id,
                                {{"last_backed_up_num_files", 1234},
                                 {"last_backed_up_size", 5678},
                                 {"last_backed_up_at", "2026-12-15 10:00:00"}}));
        const ComputerFetch fetched = get_computer(computer.id);
        QCOMPARE(fetched.computer->name, QStringLiteral("Renamed Box"));
        QCOMPARE(fetched.computer->json.value("client_version").toString(), QStringLiteral("1.5.1"));
        QCOMPARE(fetched.computer->json.value("last_backed_up_num_files").toInt(), 1234);
        QCOMPARE(fetched.computer->json.value("last_backed_up_at").toString(),
                 QStringLiteral("2026-12-15 10:00:00"));

        // A 204 is a success in HTTP terms, yet the update must report failure for it. The pattern
        // has no end anchor because the computer id follows.
        m_cloud.fault("^/api/v1/backups/update/", 204, "", 1);
        QVERIFY(!update_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, computer.id, {{"name", "x"}}));
    }

    void space_usage_and_maintenance()
    {
        QVERIFY(!sign_in().isEmpty());
        const std::optional<SpaceUsage> usage = get_space_usage();
        QVERIFY(usage);
        QCOMPARE(usage->available, 5e9);
        QVERIFY(usage->used >= 0);

        const Computer computer = create("host-e");
        // run_maintenance() takes no argument; it finds the computer through this setting.
        config().set("meta", "computer_id", QString::number(computer.id));
        QVERIFY(run_maintenance());
        QVERIFY(get_computer(computer.id).computer->maintenance);
        // The service clears the flag by itself after a while, so the test asks again for up to 10
        // seconds. Each try is a new request.
        QTRY_VERIFY_WITH_TIMEOUT(!get_computer(computer.id).computer->maintenance, 10000);

        m_cloud.fault("^/api/v1/backups/maintenance/", 500, "{}", 1);
        QVERIFY(!run_maintenance());
        QVERIFY(log_has(
            QStringLiteral(" ERROR The request /backups/maintenance/%1 failed (500).").arg(computer.id)));
        // Status 200 is not enough either: a reply whose maintenance flag is 0 counts as a
        // failure.
        m_cloud.fault("^/api/v1/backups/maintenance/", 200, "{\"backup\": {\"maintenance\": 0}}", 1);
        QVERIFY(!run_maintenance());
    }

    // Covers four calls under one delay. sign_in() comes first because it needs a normal reply.
    void time_out_counts_as_a_connection_failure()
    {
        QVERIFY(!sign_in().isEmpty());
        ScopedEnv timeout("STOWVANE_HTTP_TIMEOUT_MS", "400");
        // The reply is held back for 2000 ms while the client waits 400 ms, so each call gives up
        // first. The count of -1 keeps the fault in force for all the calls below.
        m_cloud.fault("^/api/v1/", 0, {}, -1, 2000);
        const ComputerFetch fetched = get_computer(1);
        QVERIFY(!fetched.connected);
        QVERIFY(!login(DEVCLOUD_USER, DEVCLOUD_PASSWORD));
        QVERIFY(log_has(" ERROR Login connection error."));
        const ComputerCreation created =
            create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "slow", "Linux");
        QCOMPARE(created.message, QStringLiteral("Computer creation connection error."));
        QVERIFY(!get_computers());
        QVERIFY(log_has(" ERROR The request /backups/get_my got no reply."));
        m_cloud.reset();
    }

    // A redirect to another origin would take the Authorization header with it, and for a 307 also
    // the sign-in body with the password: it is refused, and the other host hears nothing.
    void redirects_to_another_origin_send_nothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("call");
        // Sign-in carries the application token and the password, the other call the stored
        // account token, so both kinds are tried with both statuses.
        QTest::newRow("302 on sign-in") << 302 << "login";
        QTest::newRow("307 on sign-in") << 307 << "login";
        QTest::newRow("302 on a call with the token") << 302 << "computer";
        QTest::newRow("307 on a call with the token") << 307 << "computer";
    }
    void redirects_to_another_origin_send_nothing()
    {
        QFETCH(int, status);
        QFETCH(QString, call);
        QVERIFY(!sign_in().isEmpty());
        // A real listener on a free port, so a client that followed the redirect would connect and
        // be counted, not just fail to reach anything.
        QTcpServer elsewhere;
        QVERIFY(elsewhere.listen(QHostAddress::LocalHost));
        int connections = 0;
        connect(&elsewhere, &QTcpServer::newConnection, this, [&] { ++connections; });
        // A different port is enough to make this another origin, even on the same machine.
        const QString target = QStringLiteral("https://127.0.0.1:%1/steal").arg(elsewhere.serverPort());
        m_cloud.fault("^/api/v1/", status, "{}", -1, 0, {}, target);
        if (call == "login") {
            QVERIFY(!login(DEVCLOUD_USER, DEVCLOUD_PASSWORD));
        } else {
            const ComputerFetch fetched = get_computer(1);
            QVERIFY(!fetched.connected);
            QVERIFY2(fetched.error.contains("redirected to https://127.0.0.1:"), qPrintable(fetched.error));
        }
        // New connections are reported through the event loop. Waiting here lets a late one
        // arrive; without it the count could be 0 merely because it was read too early.
        QTest::qWait(300);
        QCOMPARE(connections, 0);
        QVERIFY(log_has(QStringLiteral("The service redirected to %1; nothing was sent there.").arg(target)));
        m_cloud.reset();
    }

    // Plain http is spoken only to this computer; elsewhere nothing is sent at all.
    void plain_http_beyond_this_computer_sends_nothing()
    {
        {
            // The .invalid domain is reserved and never resolves. The log line checked below shows
            // that the client refused, as opposed to failing a name lookup.
            ScopedEnv service("STOWVANE_SERVICE_URL", "http://service.example.invalid");
            QVERIFY(!login(DEVCLOUD_USER, DEVCLOUD_PASSWORD));
            QVERIFY(log_has(" ERROR Refused to send to http://service.example.invalid: only https is used "
                            "beyond this computer."));
            QVERIFY(log_has(" ERROR Login connection error."));
        }
        // Accepts connections but never answers, so login() still fails, this time through the 500
        // ms limit set below.
        QTcpServer local;
        QVERIFY(local.listen(QHostAddress::LocalHost));
        bool heard = false;
        connect(&local, &QTcpServer::newConnection, this, [&] { heard = true; });
        ScopedEnv service("STOWVANE_SERVICE_URL",
                          QStringLiteral("http://127.0.0.1:%1").arg(local.serverPort()).toUtf8());
        ScopedEnv timeout("STOWVANE_HTTP_TIMEOUT_MS", "500");
        QVERIFY(!login(DEVCLOUD_USER, DEVCLOUD_PASSWORD));
        // There is no wait before this check, so it relies on login() running the event loop while
        // it waits for the reply.
        QVERIFY(heard); // loopback may be plain: the local stand-in is
    }

    // A null string means that the variable is left as init() set it.
    void unreachable_service_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("extra_ca");
        QTest::newRow("untrusted certificate") << QString() << QString("");
        QTest::newRow("nothing listening") << "https://127.0.0.1:1" << QString();
    }
    void unreachable_service()
    {
        QFETCH(QString, service);
        QFETCH(QString, extra_ca);
        // Set without ScopedEnv, so the value outlives this row until init() points the client
        // back to the service.
        if (!service.isEmpty())
            qputenv("STOWVANE_SERVICE_URL", service.toUtf8());
        // Tests for null and not for empty, so that a row can set the variable to an empty value.
        if (!extra_ca.isNull())
            qputenv("STOWVANE_EXTRA_CA", extra_ca.toUtf8());
        // Both rows must look the same to callers: no reply, whether the certificate was refused
        // or nothing was listening.
        QVERIFY(!login(DEVCLOUD_USER, DEVCLOUD_PASSWORD));
        QVERIFY(log_has(" ERROR Login connection error."));
        QVERIFY(!get_computer(1).connected);
        QVERIFY(!get_computers());
        QVERIFY(!get_space_usage());
        QVERIFY(!run_maintenance());
        QVERIFY(!update_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, 1, {{"name", "x"}}));
        QVERIFY(log_has(" ERROR Computer update connection error."));
    }

    // The exact requests, against a stand-in that keeps every header.
    void request_headers_and_paths()
    {
        FakeService fake;
        ScopedEnv service("STOWVANE_SERVICE_URL", fake.base().toUtf8());
        // With no token stored, the account calls send a bare "Bearer", which sets them apart from
        // sign-in. The id 77 is what run_maintenance() puts into its path.
        config().update([](IniDocument& d) {
            d.set("meta", "auth_token", "");
            d.set("meta", "computer_id", "77");
        });
        // Here "backup" is a number and not an object. The reply serves both the call in the
        // sequence and the one at the end of the test.
        fake.set_reply("/api/v1/backups/77", 200, "{\"backup\": 1}");
        // The results are ignored, as only the requests matter. The order of these calls must
        // match the expected table, which is compared by index.
        login("u", "p");
        create_new_computer("U", "p", "n", "os");
        update_computer("U", "p", 77, {{"name", "n2"}});
        get_computer(77);
        get_computers();
        get_space_usage();
        run_maintenance();

        // A copy taken now, so the extra get_computer() at the end does not add to it.
        const auto received = fake.received();
        // Seven calls, seven requests: none of them is repeated after an unhelpful reply.
        QCOMPARE(received.size(), size_t(7));
        struct Expected
        {
            const char* method;
            const char* path;
            // "<absent>" is what header() gives for a header that was not sent; requests without a
            // body should have no Content-Type.
            const char* content_type;
            std::string authorization;
        };
        // Only sign-in uses the application token; the other six take the stored one, which is
        // empty here.
        const std::vector<Expected> expected = {
            {"POST", "/api/v1/auth/login", "application/json", "Bearer " + DEVCLOUD_APP_TOKEN.toStdString()},
            {"POST", "/api/v1/backups/create", "application/json", "Bearer "},
            {"PUT", "/api/v1/backups/update/77", "application/json", "Bearer "},
            {"GET", "/api/v1/backups/77", "<absent>", "Bearer "},
            {"GET", "/api/v1/backups/get_my", "<absent>", "Bearer "},
            {"GET", "/api/v1/user/space-usage", "<absent>", "Bearer "},
            {"POST", "/api/v1/backups/maintenance/77", "<absent>", "Bearer "},
        };
        for (size_t i = 0; i < expected.size(); ++i) {
            QCOMPARE(received[i].method, std::string(expected[i].method));
            QCOMPARE(received[i].path, std::string(expected[i].path));
            QCOMPARE(received[i].header("Accept"), std::string("application/json"));
            QCOMPARE(received[i].header("Content-Type"), std::string(expected[i].content_type));
            // HTTP drops the trailing space of "Bearer " on the wire; an empty token sends nothing after it.
            QCOMPARE(QString::fromStdString(received[i].header("Authorization")),
                     QString::fromStdString(expected[i].authorization).trimmed());
        }
        // Only the prefix of the token name is checked, as more text follows it.
        QVERIFY(received[0].body.find("\"token_name\": \"restic_") != std::string::npos);
        // The update body holds just the members the caller passed, with nothing filled in.
        QCOMPARE(received[2].body, std::string("{\"name\": \"n2\"}"));
        QVERIFY(received[6].body.empty());
        // A record that is not a record is no computer.
        QVERIFY(!get_computer(77).computer);
    }

    void cleanupTestCase()
    {
        // No log line may carry a password, a token or an Authorization value.
        QDirIterator it(LOGS_PATH(), QDir::Files);
        int scanned = 0;
        // Runs after all the tests, so it covers what they logged. It reads the files directly in
        // the log directory, not those in subdirectories.
        while (it.hasNext()) {
            const QString text = QString::fromUtf8(read_bytes(it.next()));
            ++scanned;
            // Empty entries are passed over because every text contains the empty string, which
            // would fail the check for no reason.
            for (const QString& secret : m_secrets)
                QVERIFY2(secret.isEmpty() || !text.contains(secret), qPrintable(secret));
            QVERIFY(!text.contains("Authorization"));
            QVERIFY(!text.contains("Bearer"));
        }
        // Without this, an empty or wrong log directory would let the scan pass without reading
        // anything.
        QVERIFY(scanned > 0);
    }
};

// Sets up a QCoreApplication, which the sockets and waits need, without requiring a display. The
// moc file is included below because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestApi)
#include "test_api.moc"
