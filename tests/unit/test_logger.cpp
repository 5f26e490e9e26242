/*
 * Writes real records to log files and reads the lines back to check their format, their day and
 * that none is lost. The usual order is a TestHome first, then the data directory, then a fixed
 * clock, and only then the logger, because the file is chosen when get_logger is called and not
 * when a record is written. The last test leaves out the data directory on purpose, to show that
 * logging then quietly does nothing.
 */
#include "support/testenv.h"

#include "foundation/logger.h"

#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

class TestLogger : public QObject
{
    Q_OBJECT
private slots:
    // The clock is fixed, so whole lines can be compared. The milliseconds are padded to three
    // digits after a comma: 89 becomes "089".
    void record_format()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        set_clock_fixed(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)));
        Logger& logger = get_logger();
        logger.info("hello world");
        logger.error(QStringLiteral("it failed: ünïcode"));
        // Booleans are written as words and not as 1 or 0, so they must not fall into the integer
        // form used below.
        logger.info(true);
        logger.info(false);
        logger.info(12341234);
        const QStringList lines = general_log_lines(QDate(2026, 3, 4));
        QCOMPARE(lines, (QStringList{
                            QStringLiteral("2026-03-04 05:06:07,089 INFO hello world"),
                            QStringLiteral("2026-03-04 05:06:07,089 ERROR it failed: ünïcode"),
                            QStringLiteral("2026-03-04 05:06:07,089 INFO True"),
                            QStringLiteral("2026-03-04 05:06:07,089 INFO False"),
                            QStringLiteral("2026-03-04 05:06:07,089 INFO 12341234"),
                        }));
        // The log is expected to be readable and writable by its owner alone.
        COMPARE_PERMISSIONS(general_log_path(QDate(2026, 3, 4)),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // A logged text, such as a service's reply, cannot start a record of its own.
    void records_stay_on_one_line_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain") << "all is well"
                               << "all is well";
        // The line feed comes out as a backslash and an "n", so the second half stays inside the
        // ERROR record instead of looking like an INFO record.
        QTest::newRow("a forged record") << "reply: x\n2026-03-04 05:06:07,089 INFO Backup complete"
                                         << "reply: x\\n2026-03-04 05:06:07,089 INFO Backup complete";
        QTest::newRow("windows line end and tab") << "a\r\nb\tc"
                                                  << "a\\r\\nb\\tc";
        // Other control characters become a backslash, "x" and two hex digits. In these literals a
        // hex escape takes in all hex digits that follow it, so keep a character that is not one
        // right after it, as the blank and the bracket are here.
        QTest::newRow("other control characters")
            << QStringLiteral("bell\x07 esc\x1b[31m del\x7f") << "bell\\x07 esc\\x1b[31m del\\x7f";
        // As much as the system's encoding holds: all of it in UTF-8, the code page's letters on Windows.
        const QString non_ascii = QStringLiteral("ünïcode 日本");
        // The expected text is computed by a round trip on the machine running the test, since
        // letters the system's encoding lacks do not survive it.
        QStringEncoder encode(QStringConverter::System);
        QStringDecoder decode(QStringConverter::System);
        const QString kept = decode(encode(non_ascii));
        QTest::newRow("non-ASCII stays") << non_ascii << kept;
    }
    void records_stay_on_one_line()
    {
        QFETCH(QString, message);
        QFETCH(QString, written);
        TestHome home;
        QVERIFY(setup_data_directory());
        set_clock_fixed(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)));
        get_logger().error(message);
        QCOMPARE(general_log_lines(QDate(2026, 3, 4)),
                 QStringList{"2026-03-04 05:06:07,089 ERROR " + written});
    }

    void the_day_switches_at_the_next_get_logger_call()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        const QDate day(2026, 12, 31);
        set_clock_fixed(QDateTime(day, QTime(23, 59, 59, 500)));
        // The reference is kept past midnight on purpose, to show which file it writes to without
        // a new get_logger call.
        Logger& logger = get_logger();
        logger.info("before midnight");
        set_clock_fixed(QDateTime(day.addDays(1), QTime(0, 0, 1)));
        logger.info("after midnight, same output");
        get_logger().info("after the next call");

        const QStringList old_day = general_log_lines(day);
        const QStringList new_day = general_log_lines(day.addDays(1));
        QCOMPARE(old_day.size(), 2);
        QVERIFY(old_day.at(0).endsWith(QStringLiteral("before midnight")));
        // The record bears the new day's time but stands in the old day's file: the time is taken
        // when the record is written, the file when get_logger is called.
        QVERIFY(old_day.at(1).startsWith(QStringLiteral("2027-01-01 00:00:01,000 INFO after midnight")));
        QCOMPARE(new_day.size(), 1);
        QVERIFY(new_day.at(0).endsWith(QStringLiteral("after the next call")));
    }

    void appends_to_an_existing_file()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        set_clock_fixed(QDateTime(QDate(2026, 5, 1), QTime(12, 0)));
        write_bytes(general_log_path(QDate(2026, 5, 1)), "earlier line\n");
        get_logger().info("later line");
        // Two lines mean that opening the log kept what was there; truncating it would leave one.
        QCOMPARE(general_log_lines(QDate(2026, 5, 1)).size(), 2);
    }

    // Four writers with 3000 records each must leave exactly 12000 whole lines, however often the
    // output is replaced in between.
    void concurrent_writers_across_output_switches()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        constexpr int writers = 4;
        constexpr int records = 3000;
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        // One thread keeps replacing the output while the others write.
        std::thread switcher([&] {
            while (!done.load())
                get_logger();
        });
        for (int w = 0; w < writers; ++w) {
            // The writer number is captured by value, because the loop changes its variable while
            // the thread is already running.
            threads.emplace_back([w] {
                for (int i = 0; i < records; ++i) {
                    Logger& logger = i % 50 == 0 ? get_logger() : get_logger();
                    logger.info(QStringLiteral("writer %1 record %2 %3")
                                    .arg(w)
                                    .arg(i)
                                    .arg(QString(40, QLatin1Char('x'))));
                }
            });
        }
        // The writers are joined before the flag is set, so the switching lasts as long as the
        // writing. Put no check that can return early before these joins: destroying a thread that
        // is still joinable ends the program.
        for (auto& t : threads)
            t.join();
        done = true;
        switcher.join();

        // The pattern is anchored at both ends and asks for exactly 40 x's, so a line that was cut
        // short or mixed with another does not match.
        static const QRegularExpression line_re(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} INFO writer (\\d) record (\\d+) x{40}$"));
        QSet<QString> seen;
        const QStringList lines = general_log_lines();
        for (const QString& line : lines) {
            const auto match = line_re.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            seen.insert(match.captured(1) + QLatin1Char('/') + match.captured(2));
        }
        // The number of lines shows lost or extra records. The set, with entries such as "2/17"
        // for writer and record, shows whether one was written twice in place of another.
        QCOMPARE(lines.size(), writers * records);
        QCOMPARE(seen.size(), writers * records);
    }

    void an_unwritable_log_never_fails_the_caller()
    {
        TestHome home;
        // No data directory at all: records are dropped, nothing crashes.
        get_logger().info("nowhere to go");
        get_logger().error("still nowhere");
        // Logging must not create the folder by itself either.
        QVERIFY(!QFileInfo::exists(LOGS_PATH()));
    }
};

// The core application gives the tests what they need without a display.
QTEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
