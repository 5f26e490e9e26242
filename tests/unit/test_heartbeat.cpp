/*
 * Checks how a running instance is noticed through a time stamp in a file: heartbeat() writes the
 * current time to HEARTBEAT_PATH(), is_alive() reads it back, and heartbeat_is_fresh() judges its
 * age. The tests that touch the file build a TestHome and call setup_data_directory() before
 * either call. Where an exact age matters, set_clock_fixed() sets the clock by hand, so no test
 * has to wait for time to pass.
 */
#include "support/testenv.h"

#include "foundation/heartbeat.h"

#include <QtTest>

class TestHeartbeat : public QObject
{
    Q_OBJECT
private slots:
    // A stamp is fresh from 2 s ahead, included, to 2 s old, excluded. The two edges differ on
    // purpose: age 2.0 is stale, age -2.0 still alive.
    void freshness_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<bool>("alive");
        QTest::newRow("just written") << 0.0 << true;
        QTest::newRow("1.9 s") << 1.9 << true;
        QTest::newRow("exactly 2 s") << 2.0 << false;
        QTest::newRow("2.1 s") << 2.1 << false;
        QTest::newRow("an hour") << 3600.0 << false;
        QTest::newRow("1.5 s ahead: clocks that differ a little") << -1.5 << true;
        QTest::newRow("exactly 2 s ahead") << -2.0 << true;
        QTest::newRow("2.1 s ahead: the clock was stepped back") << -2.1 << false;
        QTest::newRow("an hour ahead") << -3600.0 << false;
    }
    void freshness()
    {
        QFETCH(double, age);
        QFETCH(bool, alive);
        // A quarter is exact in binary, so two seconds either side of it are exact too, and the
        // edge rows test the comparison, not rounding.
        const double now = 1765795977.25;
        QCOMPARE(heartbeat_is_fresh(now - age, now), alive);
    }

    void single_instance_test_through_the_file_data()
    {
        QTest::addColumn<qint64>("age_ms");
        QTest::addColumn<bool>("alive");
        QTest::newRow("1.9 s") << qint64(1900) << true;
        QTest::newRow("exactly 2 s") << qint64(2000) << false;
        QTest::newRow("2.1 s") << qint64(2100) << false;
    }
    void single_instance_test_through_the_file()
    {
        QFETCH(qint64, age_ms);
        QFETCH(bool, alive);
        TestHome home;
        QVERIFY(setup_data_directory());
        const QDateTime written = QDateTime::fromMSecsSinceEpoch(1765795977000);
        set_clock_fixed(written);
        heartbeat();
        // Only the clock moves between writing and reading: at 2000 ms the age is exactly 2 s, and
        // the instance no longer counts as running.
        set_clock_fixed(written.addMSecs(age_ms));
        QCOMPARE(is_alive(), alive);
    }

    void no_file_means_not_alive()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        QVERIFY(!is_alive());
    }

    // Only a plain file counts; anything else in its place is removed and never blocks a start.
    void a_heartbeat_that_is_not_a_file_is_removed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a folder") << "folder";
        QTest::newRow("a link to a folder") << "link";
        QTest::newRow("a dangling link") << "dangling";
    }
    void a_heartbeat_that_is_not_a_file_is_removed()
    {
        QFETCH(QString, kind);
#if defined(Q_OS_WIN)
        if (kind != "folder")
            QSKIP("QFile::link makes a shortcut on Windows, a plain file, not a link the system follows");
#endif
        TestHome home;
        QVERIFY(setup_data_directory());
        QTemporaryDir elsewhere;
        // The file inside makes the folder non-empty, so a plain rmdir would not clear it away.
        if (kind == "folder")
            QVERIFY(write_bytes(HEARTBEAT_PATH() + "/inside.txt", "x"));
        else
            QVERIFY(QFile::link(kind == "link" ? elsewhere.path() : elsewhere.path() + "/none",
                                HEARTBEAT_PATH()));
        QVERIFY(!is_alive());
        // exists() follows links and is false for a dangling one, so isSymLink() is needed to see
        // that the link itself is gone.
        QVERIFY(!QFileInfo(HEARTBEAT_PATH()).exists() && !QFileInfo(HEARTBEAT_PATH()).isSymLink());
        QVERIFY(QFileInfo(elsewhere.path()).isDir()); // a link's target is left alone
        heartbeat();
        QVERIFY(is_alive());
    }

    // Text that does not parse gives no age. is_alive() answers true once and stamps the file with
    // the current time, so later answers depend on the age of that stamp.
    void garbage_is_refused_once_then_ages()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(1765795977500);
        set_clock_fixed(now);
        write_bytes(HEARTBEAT_PATH(), "not a number");
        QVERIFY(is_alive());
        // The file now holds the current time, and a start two seconds later goes ahead.
        QCOMPARE(parse_heartbeat(QString::fromUtf8(read_bytes(HEARTBEAT_PATH()))).value(), 1765795977.5);
        set_clock_fixed(now.addSecs(2));
        QVERIFY(!is_alive());
    }

    void written_as_decimal_seconds_without_line_end()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        set_clock_fixed(QDateTime::fromMSecsSinceEpoch(1765795977123));
        heartbeat();
        const QByteArray text = read_bytes(HEARTBEAT_PATH());
        QVERIFY(!text.contains('\n'));
        // The 123 ms come out padded to six decimals.
        QCOMPARE(text, QByteArray("1765795977.123000"));
    }

    void parse_accepts_white_space_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::newRow("python float") << "1765795977.1234567" << true;
        QTest::newRow("spaces and newline") << "  1765795977.5\n" << true;
        QTest::newRow("integer") << "1765795977" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("words") << "yesterday" << false;
        // Many number parsers accept "nan", but every ordering comparison with it is false, so an
        // age made from it could not be judged.
        QTest::newRow("nan") << "nan" << false;
    }
    void parse_accepts_white_space()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QCOMPARE(parse_heartbeat(text).has_value(), ok);
    }
};

QTEST_GUILESS_MAIN(TestHeartbeat)
#include "test_heartbeat.moc"
