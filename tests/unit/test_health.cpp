#include "support/testenv.h"

#include "backup/health.h"
#include "backup/notices.h"
#include "backup/progress.h"
#include "engine/plainerrors.h"
#include "foundation/format.h"

#include "foundation/config.h"
#include "foundation/translator.h"
#include <QJsonDocument>

#include <QtTest>

Q_DECLARE_METATYPE(FailureKind)
Q_DECLARE_METATYPE(HttpFailure)
Q_DECLARE_METATYPE(HealthState)

namespace {
const QDateTime NOW(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC);

QDateTime hours_ago(double hours)
{
    return NOW.addSecs(qint64(-hours * 3600));
}

// What restic 0.14 wrote to its error output in real runs against the local service with each fault
// injected (run-specific values replaced by stand-ins of the same shape).
const QByteArray WRONG_PASSWORD = "Fatal: wrong password or no key found\n";
const QByteArray LOCKED =
    "unable to create lock in backend: repository is already locked exclusively by PID 4242 on box by root "
    "(UID 0, GID 0)\nlock was created at 2026-12-16 06:30:11 (12.5s ago)\nstorage ID 1a2b3c4d\n"
    "the `unlock` command can be used to remove stale locks\n";
const QByteArray STALE_SHARED_LOCK =
    "unable to create lock in backend: repository is already locked by PID 4243 on box by root (UID 0, GID "
    "0)\n"
    "lock was created at 2026-12-16 06:31:02 (40m2s ago)\nstorage ID 5e6f7a8b\n"
    "the `unlock` command can be used to remove stale locks\n";
const QByteArray NOT_FOUND = "Fatal: unable to open config file: <config/> does not exist\n"
                             "Is there a repository at the following location?\n"
                             "rest:http://user:***@127.0.0.1:40123/9f1c2d3e-0000/\n";
const QByteArray REFUSED_KEYS =
    "Fatal: unable to open config file: unexpected HTTP response (401): 401 Unauthorized\n"
    "Is there a repository at the following location?\n"
    "rest:http://user:***@127.0.0.1:40123/9f1c2d3e-0000/\n";
// The same failures on S3 storage.
const QByteArray S3_NO_BUCKET =
    "Fatal: unable to open config file: Stat: The specified bucket does not exist\n"
    "Is there a repository at the following location?\n"
    "s3:https://127.0.0.1:42091/stowvane-1/1-1\n";
const QByteArray S3_NO_REPOSITORY =
    "Fatal: unable to open config file: Stat: The specified key does not exist.\n"
    "Is there a repository at the following location?\n"
    "s3:https://127.0.0.1:42091/stowvane-1/1-1\n";
const QByteArray S3_UNKNOWN_KEY =
    "Fatal: unable to open config file: Stat: The AWS Access Key Id you provided does not exist in our "
    "records.\nIs there a repository at the following location?\ns3:https://127.0.0.1:42091/stowvane-1/1-1\n";
const QByteArray S3_WRONG_SECRET =
    "Fatal: unable to open config file: Stat: The request signature we calculated does not match the "
    "signature you provided. Check your key and signing method.\n";
const QByteArray S3_DENIED = "Fatal: unable to open config file: Stat: Access Denied.\n";
const QByteArray S3_PORT_CLOSED =
    "Fatal: unable to open config file: Stat: Get \"https://127.0.0.1:42091/stowvane-1/?location=\": dial "
    "tcp 127.0.0.1:42091: connect: connection refused\nIs there a repository at the following location?\n";
const QByteArray PORT_CLOSED =
    "Fatal: unable to open config file: client.Head: Head \"http://u:***@127.0.0.1:9/9f1c2d3e/config\": dial "
    "tcp "
    "127.0.0.1:9: connect: connection refused\nIs there a repository at the following location?\n"
    "rest:http://u:***@127.0.0.1:9/9f1c2d3e/\n";
const QByteArray NO_SUCH_HOST = "Fatal: unable to open config file: client.Head: Head "
                                "\"http://u:***@no-such-host.invalid:8000/9f1c2d3e/config\": "
                                "dial tcp: lookup no-such-host.invalid on 10.255.255.53:53: no such host\n"
                                "Is there a repository at the following "
                                "location?\nrest:http://u:***@no-such-host.invalid:8000/9f1c2d3e/\n";
// The service went away mid-backup: note the message that runs on without a line break.
const QByteArray GONE_MID_BACKUP =
    "Save(<data/0a1b2c3d4e>) returned error, retrying after 552.3ms: client.Post: Post "
    "\"http://user:***@127.0.0.1:40123/9f1c2d3e/data/0a1b\": dial tcp 127.0.0.1:40123: connect: connection "
    "refused\n"
    "error while unlocking: client.Do: Delete \"http://user:***@127.0.0.1:40123/9f1c2d3e/locks/5e6f\": dial "
    "tcp "
    "127.0.0.1:40123: connect: connection refusedFatal: unable to save snapshot: client.Post: Post "
    "\"http://user:***@127.0.0.1:40123/9f1c2d3e/data/0a1b\": dial tcp 127.0.0.1:40123: connect: connection "
    "refused\n";
const QByteArray TLS_UNTRUSTED = "Fatal: unable to open config file: client.Head: Head "
                                 "\"https://u:***@127.0.0.1:40124/9f1c2d3e/config\": x509: "
                                 "certificate signed by unknown authority\n";
const QByteArray FULL_507 =
    "Save(<data/0a1b2c3d4e>) returned error, retrying after 720ms: server response unexpected: 507 "
    "Insufficient "
    "Storage (507)\nSave(<data/0a1b2c3d4e>) returned error, retrying after 1.2s: write tcp 127.0.0.1:51000->"
    "127.0.0.1:40123: write: broken pipe\nFatal: unable to save snapshot: client.Post: Post "
    "\"http://user:***@127.0.0.1:40123/9f1c2d3e/data/0a1b\": write: broken pipe\n";
const QByteArray FULL_413 =
    "Save(<data/0a1b2c3d4e>) returned error, retrying after 720ms: server response "
    "unexpected: 413 Payload Too Large (413)\nFatal: unable to save snapshot: server response "
    "unexpected: 413 Payload Too Large (413)\n";
const QByteArray SERVER_500 =
    "Save(<snapshot/0a1b2c3d4e>) returned error, retrying after 720ms: server response "
    "unexpected: 500 Internal Server Error (500)\nFatal: unable to save snapshot: server "
    "response unexpected: 500 Internal Server Error (500)\n";
const QByteArray CACHE_DENIED =
    "Fatal: unable to create cache directory: mkdir /root/.cache/x: permission denied\n";
const QByteArray SOURCE_MISSING = "/home/alice/Documents does not exist, skipping\n"
                                  "Fatal: all target directories/files do not exist\n";
const QByteArray UNREADABLE =
    "{\"message_type\":\"error\",\"error\":{},\"during\":\"scan\",\"item\":\"/home/alice/locked dir\"}\n"
    "{\"message_type\":\"error\",\"error\":{},\"during\":\"archival\",\"item\":\"/home/alice/locked dir\"}\n"
    "{\"message_type\":\"error\",\"error\":{\"Op\":\"open\",\"Path\":\"/home/alice/"
    "s\xc3\xa9\x63ret.txt\",\"Err\":13},"
    "\"during\":\"archival\",\"item\":\"/home/alice/s\xc3\xa9\x63ret.txt\"}\n"
    "Warning: at least one source file could not be read\n";
const QByteArray READ_ERROR =
    "{\"message_type\":\"error\",\"error\":{\"Op\":\"read\",\"Path\":\"/proc/self/mem\","
    "\"Err\":5},\"during\":\"archival\",\"item\":\"/proc/self/mem\"}\n"
    "Warning: at least one source file could not be read\n";
// restic 0.14 with its temporary folder on a full disk, and with its cache there as well.
const QByteArray TEMP_FULL = "Fatal: unable to save snapshot: Write: write "
                             "/tmp/stowvane/restic-temp-pack-885288089: no space left on device\n";
const QByteArray CACHE_FULL_THEN_502 =
    "unable to open cache: write /home/alice/.stowvane/cache/64cd/version: no space left on device\n" +
    SERVER_500;
} // namespace

class TestHealth : public QObject
{
    Q_OBJECT
private slots:
    void engine_failures_data()
    {
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QByteArray>("errors");
        QTest::addColumn<FailureKind>("kind");
        QTest::newRow("wrong password") << 1 << WRONG_PASSWORD << FailureKind::WrongPassword;
        QTest::newRow("locked exclusively") << 1 << LOCKED << FailureKind::RepositoryLocked;
        QTest::newRow("stale shared lock") << 1 << STALE_SHARED_LOCK << FailureKind::RepositoryLocked;
        QTest::newRow("no repository") << 1 << NOT_FOUND << FailureKind::RepositoryNotFound;
        QTest::newRow("storage refuses the keys") << 1 << REFUSED_KEYS << FailureKind::StorageRefused;
        QTest::newRow("port closed") << 1 << PORT_CLOSED << FailureKind::NetworkUnreachable;
        QTest::newRow("S3: no bucket") << 1 << S3_NO_BUCKET << FailureKind::RepositoryNotFound;
        QTest::newRow("S3: no repository") << 1 << S3_NO_REPOSITORY << FailureKind::RepositoryNotFound;
        QTest::newRow("S3: unknown key id") << 1 << S3_UNKNOWN_KEY << FailureKind::StorageRefused;
        QTest::newRow("S3: wrong secret") << 1 << S3_WRONG_SECRET << FailureKind::StorageRefused;
        QTest::newRow("S3: access denied") << 1 << S3_DENIED << FailureKind::StorageRefused;
        QTest::newRow("S3: port closed") << 1 << S3_PORT_CLOSED << FailureKind::NetworkUnreachable;
        QTest::newRow("no such host") << 1 << NO_SUCH_HOST << FailureKind::NetworkUnreachable;
        QTest::newRow("gone mid-backup") << 1 << GONE_MID_BACKUP << FailureKind::NetworkUnreachable;
        QTest::newRow("untrusted certificate") << 1 << TLS_UNTRUSTED << FailureKind::NetworkUnreachable;
        QTest::newRow("507, then a broken pipe") << 1 << FULL_507 << FailureKind::StorageFull;
        QTest::newRow("413") << 1 << FULL_413 << FailureKind::StorageFull;
        QTest::newRow("server error") << 1 << SERVER_500 << FailureKind::ServiceDown;
        QTest::newRow("temporary folder full") << 1 << TEMP_FULL << FailureKind::LocalDiskFull;
        QTest::newRow("cache full, then a server error")
            << 1 << CACHE_FULL_THEN_502 << FailureKind::ServiceDown;
        QTest::newRow("cache folder denied") << 1 << CACHE_DENIED << FailureKind::PermissionDenied;
        QTest::newRow("every source missing") << 1 << SOURCE_MISSING << FailureKind::SourceMissing;
        QTest::newRow("unreadable, nothing saved") << 3 << READ_ERROR << FailureKind::FilesUnreadable;
        // The exit code decides first: a backup was made, and its "permission denied" items are files.
        QTest::newRow("permission denied, exit 3") << 3 << UNREADABLE << FailureKind::FilesUnreadable;
        QTest::newRow("locked, by its exit code") << 11 << QByteArray() << FailureKind::RepositoryLocked;
        QTest::newRow("no repository, by its exit code")
            << 10 << QByteArray() << FailureKind::RepositoryNotFound;
        QTest::newRow("wrong password, by its exit code") << 12 << QByteArray() << FailureKind::WrongPassword;
        QTest::newRow("killed, nothing said") << -1 << QByteArray() << FailureKind::EngineFailed;
        QTest::newRow("anything else")
            << 1 << QByteArray("Fatal: something new\n") << FailureKind::EngineFailed;
    }
    void engine_failures()
    {
        QFETCH(int, exit_code);
        QFETCH(QByteArray, errors);
        QFETCH(FailureKind, kind);
        QCOMPARE(classify_engine_failure(exit_code, errors), kind);
    }

    void service_failures_data()
    {
        QTest::addColumn<HttpFailure>("failure");
        QTest::addColumn<int>("status");
        QTest::addColumn<FailureKind>("kind");
        QTest::newRow("unreachable") << HttpFailure::Unreachable << 0 << FailureKind::ServiceUnreachable;
        QTest::newRow("unsafe address") << HttpFailure::UnsafeAddress << 0 << FailureKind::ServiceUnreachable;
        QTest::newRow("time-out") << HttpFailure::TimedOut << 0 << FailureKind::ServiceTimedOut;
        QTest::newRow("redirect") << HttpFailure::RedirectRefused << 0 << FailureKind::ServiceRedirected;
        QTest::newRow("401") << HttpFailure::None << 401 << FailureKind::ServiceSignInExpired;
        QTest::newRow("404") << HttpFailure::None << 404 << FailureKind::ServiceNotFound;
        QTest::newRow("500") << HttpFailure::None << 500 << FailureKind::ServiceDown;
        QTest::newRow("502") << HttpFailure::None << 502 << FailureKind::ServiceDown;
        QTest::newRow("200 with a useless reply") << HttpFailure::None << 200 << FailureKind::ServiceDown;
        QTest::newRow("422") << HttpFailure::None << 422 << FailureKind::ServiceRefused;
    }
    void service_failures()
    {
        QFETCH(HttpFailure, failure);
        QFETCH(int, status);
        QFETCH(FailureKind, kind);
        QCOMPARE(classify_service_failure(failure, status), kind);
    }

    // Every kind has two sentences, a name that reads back as itself, and no two kinds say the same.
    void every_kind_says_what_happened_and_what_to_do()
    {
        QSet<QString> seen;
        for (int i = int(FailureKind::WrongPassword); i <= int(FailureKind::Unexpected); ++i) {
            const auto kind = FailureKind(i);
            const PlainError plain = plain_error(kind);
            QVERIFY2(plain.what.endsWith('.') && plain.todo.endsWith('.'), qPrintable(plain.sentence()));
            QVERIFY2(!seen.contains(plain.what), qPrintable(plain.what));
            seen.insert(plain.what);
            QCOMPARE(failure_kind_from_name(failure_kind_name(kind)), kind);
        }
        QCOMPARE(failure_kind_from_name(""), FailureKind::None);
        QCOMPARE(failure_kind_from_name("SomethingFromANewerVersion"), FailureKind::Unexpected);
    }

    void unreadable_items_are_listed_once()
    {
        QCOMPARE(
            unreadable_items(UNREADABLE),
            (QStringList{"/home/alice/locked dir", QString::fromUtf8("/home/alice/s\xc3\xa9\x63ret.txt")}));
        QCOMPARE(unreadable_items(READ_ERROR), QStringList{"/proc/self/mem"});
        QVERIFY(unreadable_items(WRONG_PASSWORD + "{not json\n").isEmpty());
    }

    void health_states_data()
    {
        QTest::addColumn<std::optional<QDateTime>>("success");
        QTest::addColumn<std::optional<QDateTime>>("failure");
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<std::optional<QDateTime>>("paused_until");
        QTest::addColumn<HealthState>("state");
        const std::optional<QDateTime> none;
        QTest::newRow("nothing yet") << none << none << true << none << HealthState::NoBackupYet;
        QTest::newRow("first backup failed")
            << none << std::optional(hours_ago(1)) << true << none << HealthState::Failing;
        QTest::newRow("an hour ago") << std::optional(hours_ago(1)) << none << true << none
                                     << HealthState::Healthy;
        QTest::newRow("exactly twice the hour")
            << std::optional(hours_ago(2)) << none << true << none << HealthState::Healthy;
        QTest::newRow("just past twice the hour")
            << std::optional(hours_ago(2.01)) << none << true << none << HealthState::Late;
        QTest::newRow("manual, six days")
            << std::optional(hours_ago(6 * 24)) << none << false << none << HealthState::Healthy;
        QTest::newRow("manual, eight days")
            << std::optional(hours_ago(8 * 24)) << none << false << none << HealthState::Late;
        QTest::newRow("failed after the success")
            << std::optional(hours_ago(3)) << std::optional(hours_ago(1)) << true << none
            << HealthState::Failing;
        QTest::newRow("succeeded after the failure")
            << std::optional(hours_ago(1)) << std::optional(hours_ago(3)) << true << none
            << HealthState::Healthy;
        QTest::newRow("paused, otherwise late") << std::optional(hours_ago(5)) << none << true
                                                << std::optional(NOW.addSecs(600)) << HealthState::Paused;
        QTest::newRow("paused but failing")
            << std::optional(hours_ago(5)) << std::optional(hours_ago(4)) << true
            << std::optional(NOW.addSecs(600)) << HealthState::Failing;
        QTest::newRow("a pause that has ended") << std::optional(hours_ago(5)) << none << true
                                                << std::optional(NOW.addSecs(-1)) << HealthState::Late;
    }
    void health_states()
    {
        QFETCH(std::optional<QDateTime>, success);
        QFETCH(std::optional<QDateTime>, failure);
        QFETCH(bool, automatic);
        QFETCH(std::optional<QDateTime>, paused_until);
        QFETCH(HealthState, state);
        QCOMPARE(health_state({success, failure, automatic, paused_until, NOW, {}}), state);
    }

    void health_lines()
    {
        QCOMPARE(health_line(HealthState::Healthy, {hours_ago(2), {}, true, {}, NOW, {}}, FailureKind::None),
                 QStringLiteral("Last successful backup: 2 hours ago. Your files are safe."));
        QCOMPARE(health_line(HealthState::Late, {hours_ago(50), {}, true, {}, NOW, {}}, FailureKind::None),
                 QStringLiteral("Last successful backup: 2 days ago. Backups are late."));
        QCOMPARE(health_line(HealthState::Failing, {{}, hours_ago(1), true, {}, NOW, {}},
                             FailureKind::WrongPassword),
                 QStringLiteral("No successful backup yet. The last backup failed: ") +
                     plain_error(FailureKind::WrongPassword).sentence());
        QVERIFY(health_line(HealthState::Paused, {hours_ago(0.01), {}, true, NOW.addSecs(3600), NOW, {}},
                            FailureKind::None)
                    .startsWith("Last successful backup: just now. Backups are paused until "));
        const QList<std::pair<qint64, QString>> ago{
            {0, "just now"},          {59, "just now"},       {60, "1 minute ago"},
            {119, "1 minute ago"},    {120, "2 minutes ago"}, {3599, "59 minutes ago"},
            {3600, "1 hour ago"},     {7200, "2 hours ago"},  {47 * 3600, "47 hours ago"},
            {48 * 3600, "2 days ago"}};
        for (const auto& [seconds, text] : ago)
            QCOMPARE(time_ago_text(seconds), text);
    }

    void the_record_survives_the_configuration()
    {
        IniDocument document;
        HealthRecord record;
        record.last_success = hours_ago(1);
        record.last_failure = hours_ago(2);
        record.failure_kind = FailureKind::RepositoryLocked;
        record.unreadable_files = 12;
        record.quota_used = 4.6e9;
        record.quota_available = 5e9;
        record.first_backup = hours_ago(30);
        write_health_record(document, record);
        const HealthRecord read = read_health_record(document);
        QCOMPARE(read.last_success, record.last_success);
        QCOMPARE(read.last_failure, record.last_failure);
        QCOMPARE(read.failure_kind, record.failure_kind);
        QCOMPARE(read.unreadable_files, 12);
        QCOMPARE(read.quota_used, record.quota_used);
        QCOMPARE(read.first_backup, record.first_backup);
        // Whatever a hand or an older version left there reads as nothing, never as a time.
        document.set("health", "last_success", "yesterday");
        document.set("health", "unreadable_files", "-4");
        QVERIFY(!read_health_record(document).last_success);
        QCOMPARE(read_health_record(document).unreadable_files, 0);
        QVERIFY(!read_health_record(IniDocument()).last_failure);
    }

    // Dates inside sentences are written as the language chosen in the settings writes them.
    void dates_follow_the_chosen_language()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); // the system's
        config().update([](IniDocument& d) { d.set("general", "language", "de"); });
        update_locale();
        HealthRecord record;
        record.last_success = NOW.addDays(-4);
        const NoticePlan plan = plan_notices(record, {}, {}, NOW);
        QCOMPARE(plan.notices.size(), 1);
        QVERIFY2(plan.notices.first().body.contains("Dezember"), qPrintable(plan.notices.first().body));
        config().update([](IniDocument& d) { d.set("general", "language", "en"); });
        update_locale();
    }

    // The notice of a long time without a backup says why, when the backups wait for the laptop's
    // power or network.
    void the_overdue_notice_says_what_backups_wait_for()
    {
        HealthRecord record;
        record.last_success = NOW.addDays(-4);
        const QString waiting = QStringLiteral("Waiting for a power source (battery at 18 %)");
        const NoticePlan plan = plan_notices(record, {}, {}, NOW, waiting);
        QCOMPARE(plan.notices.size(), 1);
        QCOMPARE(plan.notices.first().title, QStringLiteral("No backup for 4 days"));
        QVERIFY2(plan.notices.first().body.endsWith(waiting + QLatin1Char('.')),
                 qPrintable(plan.notices.first().body));
        QVERIFY(plan_notices(record, {}, {}, NOW).notices.first().body.endsWith("Open Stowvane to see why."));
    }

    // A day of one computer's life, step by step: what is announced and what is not.
    void notifications_are_said_once()
    {
        NoticeSettings settings;
        NoticeMemory memory;
        HealthRecord record;
        const auto step = [&](const QDateTime& now) {
            const NoticePlan plan = plan_notices(record, memory, settings, now);
            memory = plan.memory;
            QList<NoticeKind> kinds;
            for (const Notice& notice : plan.notices)
                kinds.append(notice.kind);
            return kinds;
        };
        using K = QList<NoticeKind>;
        QCOMPARE(step(NOW), K{});

        // The first backup completes: said once; the routine ones after it never.
        record.last_success = record.first_backup = hours_ago(0);
        QCOMPARE(step(NOW), K{NoticeKind::FirstBackup});
        QCOMPARE(step(NOW), K{});
        record.last_success = NOW.addSecs(3600);
        QCOMPARE(step(NOW.addSecs(3600)), K{});

        // A failure: said with its sentence, once however often it repeats.
        record.last_failure = NOW.addSecs(7200);
        record.failure_kind = FailureKind::ServiceDown;
        const NoticePlan failed = plan_notices(record, memory, settings, NOW.addSecs(7200));
        QCOMPARE(failed.notices.size(), 1);
        QCOMPARE(failed.notices.first().title, QStringLiteral("Backup failed"));
        QCOMPARE(failed.notices.first().body, plain_error(FailureKind::ServiceDown).sentence());
        memory = failed.memory;
        record.last_failure = NOW.addSecs(9000);
        QCOMPARE(step(NOW.addSecs(9000)), K{});
        // Another kind is news; going back to the first is not.
        record.failure_kind = FailureKind::WrongPassword;
        QCOMPARE(step(NOW.addSecs(9100)), K{NoticeKind::Failure});
        record.failure_kind = FailureKind::ServiceDown;
        QCOMPARE(step(NOW.addSecs(9200)), K{});
        // After a success the same kind is news again.
        record.last_success = NOW.addSecs(10000);
        QCOMPARE(step(NOW.addSecs(10000)), K{});
        record.last_failure = NOW.addSecs(11000);
        QCOMPARE(step(NOW.addSecs(11000)), K{NoticeKind::Failure});

        // Three days without a success: once a day.
        const QDateTime later = record.last_success->addDays(3).addSecs(60);
        QCOMPARE(step(later), K{NoticeKind::Overdue});
        QCOMPARE(step(later.addSecs(3600)), K{});
        QCOMPARE(step(later.addDays(1)), K{NoticeKind::Overdue});
        // On "Manual" a backup is late after a week, for the health line and the notice alike.
        settings.automatic = false;
        QCOMPARE(step(later.addDays(2)), K{});
        QCOMPARE(step(record.last_success->addDays(7).addSecs(60)), K{NoticeKind::Overdue});
        settings.automatic = true;
        settings.overdue_days = 0;
        QCOMPARE(step(later.addDays(2)), K{});

        // The quota: at 90 %, again at 100 %, and again at 90 % once it went below.
        record.quota_available = 1000;
        record.quota_used = 899;
        QCOMPARE(step(later.addDays(2)), K{});
        record.quota_used = 900;
        QCOMPARE(step(later.addDays(2)), K{NoticeKind::QuotaNearlyFull});
        QCOMPARE(step(later.addDays(2)), K{});
        record.quota_used = 1000;
        QCOMPARE(step(later.addDays(2)), K{NoticeKind::QuotaFull});
        record.quota_used = 100;
        QCOMPARE(step(later.addDays(2)), K{});
        record.quota_used = 950;
        QCOMPARE(step(later.addDays(2)), K{NoticeKind::QuotaNearlyFull});

        // A storage so full that the backup stopped is said once, as the full storage.
        record.quota_used = 1000;
        record.failure_kind = FailureKind::StorageFull;
        record.last_failure = later.addDays(2).addSecs(10);
        QCOMPARE(step(later.addDays(2).addSecs(10)), K{NoticeKind::QuotaFull});
        QCOMPARE(step(later.addDays(2).addSecs(20)), K{});
        settings.overdue_days = 3;

        // Switched off: nothing is said, and switching on later brings no old news.
        settings.enabled = false;
        record.failure_kind = FailureKind::RepositoryLocked;
        record.last_failure = later.addDays(3);
        QCOMPARE(step(later.addDays(3)), K{});
        settings.enabled = true;
        QCOMPARE(step(later.addDays(3).addSecs(5)), K{});

        // The memory survives the configuration.
        IniDocument document;
        write_notice_memory(document, memory);
        QCOMPARE(read_notice_memory(document), memory);
    }

    void the_bar_is_honest()
    {
        LiveProgress live;
        const auto message = [](const char* json) { return QJsonDocument::fromJson(json).object(); };
        // Counting: no total to trust yet.
        update_live_progress(
            message(R"({"message_type":"status","percent_done":0.1,"total_files":40,"files_done":4,
                                         "total_bytes":4000000,"bytes_done":400000})"),
            live, NOW);
        ProgressView view = progress_view(live, NOW.addSecs(90));
        QVERIFY(!view.determinate);
        QCOMPARE(view.text, pretty_bytes(400000) + " backed up, counting files");
        // Counted, but within the first minute: still no figure.
        update_live_progress(
            message(R"({"message_type":"status","seconds_elapsed":30,"seconds_remaining":7230,
                                         "percent_done":0.25,"total_files":80,"files_done":20,
                                         "total_bytes":8000000000,"bytes_done":2000000000})"),
            live, NOW.addSecs(30));
        QVERIFY(!progress_view(live, NOW.addSecs(59)).determinate);
        view = progress_view(live, NOW.addSecs(60));
        QVERIFY(view.determinate);
        QCOMPARE(view.percent, 25);
        QCOMPARE(view.text,
                 "25 % - " + pretty_bytes(2e9) + " of " + pretty_bytes(8e9) + ", about 2 hours left");
        // Other messages leave the bar alone.
        update_live_progress(message(R"({"message_type":"summary","total_bytes_processed":5})"), live, NOW);
        QCOMPARE(progress_view(live, NOW.addSecs(60)).percent, 25);

        const QList<std::pair<qint64, QString>> left{
            {0, "less than a minute left"}, {59, "less than a minute left"}, {60, "about a minute left"},
            {119, "about a minute left"},   {120, "about 2 minutes left"},   {7199, "about 120 minutes left"},
            {7200, "about 2 hours left"}};
        for (const auto& [seconds, text] : left)
            QCOMPARE(time_left_text(seconds), text);
    }

    void pauses_end_by_themselves()
    {
        const QDateTime now = QDateTime(QDate(2026, 12, 16), QTime(22, 30));
        QCOMPARE(pause_end(PauseChoice::OneHour, now), now.addSecs(3600));
        QCOMPARE(pause_end(PauseChoice::FourHours, now), now.addSecs(4 * 3600));
        QCOMPARE(pause_end(PauseChoice::UntilTomorrow, now), QDateTime(QDate(2026, 12, 17), QTime(0, 0)));
        QVERIFY(paused(now.addSecs(1), now));
        QVERIFY(!paused(now, now));
        QVERIFY(!paused(std::nullopt, now));
        QCOMPARE(stored_time(storable_time(now)), std::optional(now));
    }
};

QTEST_GUILESS_MAIN(TestHealth)
#include "test_health.moc"
