/*
 * Exercises error reporting from parsing the collector's address, through building the envelope,
 * to delivery to a collector run inside the test. Captured reports are queued and sent off the
 * caller's thread, so the cases call flush() before looking at what arrived. The address comes
 * from an environment variable, which has to be set before init() to take effect. The reporter's
 * state lasts for the whole process, so cases call init() again to switch the address and compare
 * the drop count with its earlier value.
 */
#include "support/fakecollector.h"
#include "support/testenv.h"

#include "foundation/errorreport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace errorreport;

namespace {
// The three JSON lines of an envelope body, in the order they are sent.
struct Envelope
{
    QJsonObject header;
    QJsonObject item;
    QJsonObject event;
};

// Missing or malformed lines give empty objects, because value() tolerates an index past the end;
// a short body then fails a comparison instead of crashing the test.
Envelope split(const std::string& body)
{
    const QList<QByteArray> lines = QByteArray::fromStdString(body).split('\n');
    Envelope e;
    e.header = QJsonDocument::fromJson(lines.value(0)).object();
    e.item = QJsonDocument::fromJson(lines.value(1)).object();
    e.event = QJsonDocument::fromJson(lines.value(2)).object();
    return e;
}
} // namespace

class TestErrorReport : public QObject
{
    Q_OBJECT
private:
    // Built with the test object, so it is in place before initTestCase() sets up the data
    // directory.
    TestHome m_home;

private slots:
    void initTestCase() { QVERIFY(setup_data_directory()); }

    void dsn_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("envelope");
        QTest::addColumn<QString>("key");
        QTest::newRow("hosted") << "https://abc123@errors.example.com/42"
                                << "https://errors.example.com/api/42/envelope/"
                                << "abc123";
        // The last path segment is the project and what precedes it stays as a prefix:
        // /sub/path/7/ becomes /sub/path/api/7/envelope/. The port is kept and the trailing slash
        // makes no difference.
        QTest::newRow("port and prefix") << "http://k@127.0.0.1:9000/sub/path/7/"
                                         << "http://127.0.0.1:9000/sub/path/api/7/envelope/"
                                         << "k";
        // An empty envelope column marks an address that must be rejected.
        QTest::newRow("no key") << "https://errors.example.com/42"
                                << ""
                                << "";
        QTest::newRow("no project") << "https://k@errors.example.com/"
                                    << ""
                                    << "";
        QTest::newRow("other scheme") << "ftp://k@errors.example.com/42"
                                      << ""
                                      << "";
        QTest::newRow("not a URL") << "definitely not"
                                   << ""
                                   << "";
    }
    void dsn()
    {
        QFETCH(QString, text);
        QFETCH(QString, envelope);
        QFETCH(QString, key);
        const std::optional<Dsn> parsed = parse_dsn(text);
        QCOMPARE(parsed.has_value(), !envelope.isEmpty());
        if (parsed) {
            QCOMPARE(parsed->envelope_url.toString(), envelope);
            QCOMPARE(parsed->public_key, key);
        }
    }

    void envelope_layout()
    {
        Report report;
        report.event_id = QStringLiteral("0123456789abcdef0123456789abcdef");
        report.timestamp = QDateTime(QDate(2026, 12, 15), QTime(10, 0), Qt::UTC);
        report.level = QStringLiteral("error");
        report.message = QStringLiteral("Computer is not created: ann/Box");
        // Dereferenced unchecked, which is valid only because this fixed address has a key and a
        // project.
        const Dsn dsn = *parse_dsn(QStringLiteral("https://k@host/1"));
        const QByteArray bytes = build_envelope(report, dsn, report.timestamp);
        QVERIFY(bytes.endsWith('\n'));
        const Envelope e = split(bytes.toStdString());
        QCOMPARE(e.header.value("event_id").toString(), report.event_id);
        QCOMPARE(e.header.value("dsn").toString(), QStringLiteral("https://k@host/1"));
        QCOMPARE(e.item.value("type").toString(), QStringLiteral("event"));
        // The item's length counts the bytes of the event line without its closing newline.
        QCOMPARE(e.item.value("length").toInt(), bytes.split('\n').value(2).size());
        QCOMPARE(e.event.value("timestamp").toString(), QStringLiteral("2026-12-15T10:00:00.000Z"));
        // With no user in the report the key is absent, not present with an empty object.
        QVERIFY(!e.event.contains("user"));
    }

    void reports_reach_the_collector()
    {
        FakeCollector collector;
        qputenv("STOWVANE_ERROR_DSN", collector.dsn().toUtf8());
        init();
        set_user({QStringLiteral("ann@example.com"), QStringLiteral("1234")});
        // The statement that stores the line number must stay directly below this call: it takes
        // __LINE__ - 1, which is compared with the reported frame further down. Even a comment
        // between the two would make that comparison fail.
        capture_exception(QStringLiteral("ApiError"), QStringLiteral("The service cannot be reached"));
        const int line = __LINE__ - 1;
        capture_message(QStringLiteral("Repository is not created: abc/def"), QStringLiteral("error"));
        QVERIFY(flush(10000));

        const auto received = collector.received();
        // Must come before the indexing below: a failed QCOMPARE leaves the case, so received[0]
        // and received[1] are read only when both exist.
        QCOMPARE(received.size(), size_t(2));
        for (const auto& r : received) {
            QCOMPARE(QString::fromStdString(r.path), QStringLiteral("/api/42/envelope/"));
            QVERIFY(QString::fromStdString(r.auth).contains(QStringLiteral("sentry_key=publickey")));
            QCOMPARE(QString::fromStdString(r.content_type), QStringLiteral("application/x-sentry-envelope"));
        }
        // Reports arrive in the order they were captured, the exception first.
        const QJsonObject exception_event = split(received[0].body).event;
        QCOMPARE(exception_event.value("release").toString(), QStringLiteral("1.5.1"));
        QCOMPARE(exception_event.value("environment").toString(), QStringLiteral("prod"));
        QCOMPARE(exception_event.value("level").toString(), QStringLiteral("error"));
        QCOMPARE(exception_event.value("user").toObject().value("username").toString(),
                 QStringLiteral("ann@example.com"));
        QCOMPARE(exception_event.value("user").toObject().value("backup_id").toString(),
                 QStringLiteral("1234"));
        const QJsonObject exception =
            exception_event.value("exception").toObject().value("values").toArray().at(0).toObject();
        QCOMPARE(exception.value("type").toString(), QStringLiteral("ApiError"));
        QCOMPARE(exception.value("value").toString(), QStringLiteral("The service cannot be reached"));
        const QJsonObject frame =
            exception.value("stacktrace").toObject().value("frames").toArray().at(0).toObject();
        // Only the end of the path is compared, since the folder in front depends on where the
        // sources were built.
        QVERIFY(frame.value("filename").toString().endsWith(QStringLiteral("test_errorreport.cpp")));
        QCOMPARE(frame.value("lineno").toInt(), line);

        const QJsonObject message_event = split(received[1].body).event;
        QCOMPARE(message_event.value("message").toObject().value("formatted").toString(),
                 QStringLiteral("Repository is not created: abc/def"));
        QCOMPARE(message_event.value("level").toString(), QStringLiteral("error"));
        QVERIFY(message_event.value("event_id").toString() != exception_event.value("event_id").toString());
    }

    void an_unreachable_collector_never_blocks_the_caller()
    {
        // The collector lives just long enough to supply a port number; once its block ends,
        // nothing is expected to listen there.
        int closed_port = 0;
        {
            FakeCollector gone;
            closed_port = gone.port();
        }
        qputenv("STOWVANE_ERROR_DSN", QStringLiteral("http://k@127.0.0.1:%1/5").arg(closed_port).toUtf8());
        init();
        // The count is never reset between cases, so the difference is what matters.
        const int dropped_before = dropped_count();
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 10; ++i)
            capture_message(QStringLiteral("lost %1").arg(i), QStringLiteral("error"));
        QVERIFY(timer.elapsed() < 1000); // queued, not sent on the caller's thread
        // flush() reports success once the queue is dealt with, even though none of the reports
        // could be delivered.
        QVERIFY(flush(20000));
        QCOMPARE(dropped_count(), dropped_before + 10);
    }

    void a_full_queue_drops_new_reports()
    {
        FakeCollector slow(300);
        qputenv("STOWVANE_ERROR_DSN", slow.dsn().toUtf8());
        init();
        const int dropped_before = dropped_count();
        // The queue takes QUEUE_LIMIT reports and one more may have left it for sending, so of the
        // 20 beyond the limit at least 19 find no room.
        for (int i = 0; i < QUEUE_LIMIT + 20; ++i)
            capture_message(QStringLiteral("burst %1").arg(i), QStringLiteral("error"));
        // At most one report left the queue while the burst was queued.
        QVERIFY(dropped_count() - dropped_before >= 19);
        // Stop waiting for the rest: the collector answers slowly on purpose.
        qputenv("STOWVANE_ERROR_DSN", "");
        // An empty address switches reporting off, so the flush below need not wait for a slow
        // answer to each queued report.
        init();
        QVERIFY(flush(60000));
    }

    void reporting_is_off_without_an_address()
    {
        FakeCollector collector;
        qputenv("STOWVANE_ERROR_DSN", "");
        init();
        capture_message(QStringLiteral("nobody hears this"), QStringLiteral("error"));
        capture_exception(QStringLiteral("Kind"), QStringLiteral("text"));
        // With reporting off there is nothing to wait for, and flush() must still return true.
        QVERIFY(flush(5000));
        QCOMPARE(collector.received().size(), size_t(0));
    }
};

QTEST_GUILESS_MAIN(TestErrorReport)
#include "test_errorreport.moc"
