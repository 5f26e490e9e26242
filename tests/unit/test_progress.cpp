/*
 * Checks how the engine's messages and exit codes become progress texts, snapshot tags,
 * maintenance decisions, outcomes and retry pauses. The functions under test receive the time, the
 * date and the system as arguments, so the results depend neither on the clock nor on the machine.
 * Message handling carries state from one call to the next in a BackupProgress and the time of the
 * last update, both owned by the test; the other checks are independent calls, mostly driven by
 * tables.
 */
#include "backup/progress.h"

#include <QJsonDocument>
#include <QtTest>

namespace {
// Text that does not parse, or is not an object, gives an empty object rather than an error, so a
// typing slip in a test shows up as a message without fields.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}
} // namespace

class TestProgress : public QObject
{
    Q_OBJECT
private slots:
    // Messages come every 300 ms. The third, at 900 ms, is too early and the fourth, at 1200 ms,
    // is let through; counting starts again there, so the next are 8 at 2400 ms and 12 at 3600 ms.
    void throttle_lets_through_one_message_a_second()
    {
        const QDateTime start(QDate(2026, 12, 15), QTime(10, 0));
        // handle_backup_output() moves this forward when an update is to be written, so the same
        // variable must be passed along from call to call.
        QDateTime updated_at = start;
        BackupProgress progress;
        QList<int> written;
        for (int i = 1; i <= 12; ++i) {
            const QJsonObject message{
                {"message_type", "status"}, {"files_done", i}, {"bytes_done", i * 1024}};
            const ProgressUpdate update =
                handle_backup_output(message, progress, updated_at, start.addMSecs(300 * i), Os::Other);
            if (update.write)
                written.append(i);
            QCOMPARE(*progress.files_done, i); // the counts follow every message
        }
        QCOMPARE(written, (QList<int>{4, 8, 12}));
    }

    // Only 10 ms have passed since the last update, so an ordinary message would be held back; the
    // summary has to get past the throttle.
    void summary_is_written_at_once()
    {
        const QDateTime now(QDate(2026, 12, 15), QTime(10, 0));
        QDateTime updated_at = now;
        BackupProgress progress;
        const ProgressUpdate update =
            handle_backup_output(json("{\"message_type\":\"summary\",\"total_files_processed\":1234,\"total_"
                                      "bytes_processed\":1024}"),
                                 progress, updated_at, now.addMSecs(10), Os::Other);
        QVERIFY(update.write);
        QVERIFY(progress.backup_finished);
        // Thousands are grouped with a comma, and 1024 bytes make one KB, shown with two decimals.
        QCOMPARE(update.selected_files, QStringLiteral("1,234 files / 1.00 KB"));
        QCOMPARE(update.current_status, QString());
        // A later message clears the finished flag again.
        handle_backup_output(json("{\"files_done\":1,\"bytes_done\":2}"), progress, updated_at,
                             now.addSecs(5), Os::Other);
        QVERIFY(!progress.backup_finished);
    }

    void current_file_only_changes_the_status()
    {
        const QDateTime now(QDate(2026, 12, 15), QTime(10, 0));
        // Five seconds back, so the throttle is open and cannot be what decides this test.
        QDateTime updated_at = now.addSecs(-5);
        BackupProgress progress;
        const ProgressUpdate update =
            handle_backup_output(json("{\"current_files\":[\"/home/ann/50%.txt\",\"/other\"]}"), progress,
                                 updated_at, now, Os::Other);
        QVERIFY(update.write);
        // The message carries no counts, so the text for them stays empty and files_done stays
        // unset instead of becoming zero.
        QCOMPARE(update.selected_files, QString());
        // The first of the current files is shown, without its folder and with the percent sign
        // doubled.
        QCOMPARE(update.current_status, QStringLiteral("Processing 50%%.txt"));
        QVERIFY(!progress.files_done);
        QCOMPARE(updated_at, now);
    }

    void file_names_data()
    {
        // The system goes through the table as a plain int, which needs no metatype declaration;
        // file_names() casts it back.
        QTest::addColumn<int>("os");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("posix") << int(Os::Other) << "/a/b/c.txt"
                               << "c.txt";
        // Outside Windows a backslash is an ordinary character in a file name and must not split
        // the path.
        QTest::newRow("posix keeps backslash") << int(Os::Mac) << "/a/b\\c.txt"
                                               << "b\\c.txt";
        QTest::newRow("windows backslash") << int(Os::Windows) << "C:\\a\\b.txt"
                                           << "b.txt";
        // On Windows both kinds of slash separate folders, so a path written as "/C/a/b.txt" works
        // as well.
        QTest::newRow("windows slash") << int(Os::Windows) << "/C/a/b.txt"
                                       << "b.txt";
        // Percent signs are doubled one by one, even when two already stand together: two become
        // four.
        QTest::newRow("percent doubled") << int(Os::Other) << "/x/100%%"
                                         << "100%%%%";
    }
    void file_names()
    {
        QFETCH(int, os);
        QFETCH(QString, path);
        QFETCH(QString, name);
        QCOMPARE(current_file_status_name(path, Os(os)), name);
    }

    void snapshot_tags_data()
    {
        QTest::addColumn<QByteArray>("snapshots");
        QTest::addColumn<QStringList>("plan");
        // Snapshot 1 is the first with paths and 3 brings in B. Snapshot 2 repeats A, and 4 merely
        // drops it, so neither gets a tag.
        QTest::newRow("A; A; A and B; B")
            << QByteArray("[{\"id\":\"1\",\"paths\":[\"A\"]},{\"id\":\"2\",\"paths\":[\"A\"]},"
                          "{\"id\":\"3\",\"paths\":[\"A\",\"B\"]},{\"id\":\"4\",\"paths\":[\"B\"]}]")
            << QStringList{"1=initial", "3=paths_change"};
        // Snapshot 1 already has its tag and is left out of the plan, yet its paths still count: B
        // is new compared with them. The unrelated tag "x" does not keep snapshot 2 from getting
        // its own.
        QTest::newRow("tag already present")
            << QByteArray(
                   "[{\"id\":\"1\",\"paths\":[\"A\"],\"tags\":[\"initial\"]},{\"id\":\"2\",\"paths\":[\"B\"],"
                   "\"tags\":[\"x\"]}]")
            << QStringList{"2=paths_change"};
        // A snapshot without paths cannot be the initial one; the tag falls to the next that has
        // some.
        QTest::newRow("no paths, then paths")
            << QByteArray("[{\"id\":\"1\"},{\"id\":\"2\",\"paths\":[\"A\",\"B\"]}]")
            << QStringList{"2=initial"};
        // B is absent from snapshot 2 and back in 3, but 1 already had it. Paths are compared with
        // those of all earlier snapshots, not just the one before.
        QTest::newRow("a path that stops does not count")
            << QByteArray(
                   "[{\"id\":\"1\",\"paths\":[\"A\",\"B\"]},{\"id\":\"2\",\"paths\":[\"A\"]},{\"id\":\"3\","
                   "\"paths\":[\"B\"]}]")
            << QStringList{"1=initial"};
        // Paths are compared as text, so a trailing slash makes "/a/" a new path.
        QTest::newRow("exact texts")
            << QByteArray("[{\"id\":\"1\",\"paths\":[\"/a\"]},{\"id\":\"2\",\"paths\":[\"/a/\"]}]")
            << QStringList{"1=initial", "2=paths_change"};
        QTest::newRow("empty") << QByteArray("[]") << QStringList{};
    }
    void snapshot_tags()
    {
        QFETCH(QByteArray, snapshots);
        QFETCH(QStringList, plan);
        QStringList actual;
        for (const auto& [id, tag] : plan_snapshot_tags(QJsonDocument::fromJson(snapshots).array()))
            actual.append(id + "=" + tag);
        QCOMPARE(actual, plan);
    }

    void maintenance_due_data()
    {
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("interval");
        QTest::addColumn<bool>("due");
        // The limit is inclusive: December 8 plus 7 days is December 15, the date the test uses as
        // today. From December 9 only 6 days have passed.
        QTest::newRow("exactly the interval") << "2026-12-08"
                                              << "7" << true;
        QTest::newRow("one day short") << "2026-12-09"
                                       << "7" << false;
        QTest::newRow("long ago") << "2025-01-01"
                                  << "7" << true;
        QTest::newRow("today, zero interval") << "2026-12-15"
                                              << "0" << true;
        // A date that cannot be read makes maintenance due instead of putting it off.
        QTest::newRow("unreadable date") << "someday"
                                         << "7" << true;
    }
    void maintenance_due()
    {
        QFETCH(QString, last);
        QFETCH(QString, interval);
        QFETCH(bool, due);
        // The leading :: is needed because this slot has the same name and would otherwise hide
        // the function under test.
        QCOMPARE(::maintenance_due(last, interval, QDate(2026, 12, 15)), due);
    }

    void outcomes_data()
    {
        QTest::addColumn<int>("exit_code"); // -1: ended abnormally
        QTest::addColumn<bool>("summary");
        QTest::addColumn<qint64>("files");
        QTest::addColumn<bool>("terminated");
        QTest::addColumn<int>("outcome");
        // The file counts are written as qint64 because a value's type must match its column
        // exactly; a plain 3 would be an int and stop the test.
        QTest::newRow("complete") << 0 << true << qint64(3) << false << int(BackupOutcome::Complete);
        QTest::newRow("no files") << 0 << true << qint64(0) << false << int(BackupOutcome::Empty);
        // Exit code 0 and three files are not enough: without a summary the backup counts as
        // empty.
        QTest::newRow("no summary") << 0 << false << qint64(3) << false << int(BackupOutcome::Empty);
        // Exit code 3 means a partial backup only when a summary came too; the next row, without
        // one, is a failure.
        QTest::newRow("unreadable files") << 3 << true << qint64(3) << false << int(BackupOutcome::Partial);
        QTest::newRow("3 without summary") << 3 << false << qint64(3) << false << int(BackupOutcome::Failed);
        QTest::newRow("fatal") << 1 << false << qint64(0) << false << int(BackupOutcome::Failed);
        QTest::newRow("fatal after a summary")
            << 1 << true << qint64(3) << false << int(BackupOutcome::Failed);
        QTest::newRow("killed") << -1 << false << qint64(3) << false << int(BackupOutcome::Failed);
        // Same values as "killed" apart from the terminated flag, which alone turns a failure into
        // a stop.
        QTest::newRow("stopped") << -1 << false << qint64(3) << true << int(BackupOutcome::Stopped);
    }
    void outcomes()
    {
        QFETCH(int, exit_code);
        QFETCH(bool, summary);
        QFETCH(qint64, files);
        QFETCH(bool, terminated);
        QFETCH(int, outcome);
        BackupProgress progress;
        progress.files_done = files;
        // Fixed for all rows, including "no files", so bytes alone do not make a backup complete.
        progress.bytes_done = 100;
        progress.backup_finished = summary;
        progress.exit_code = exit_code;
        QCOMPARE(int(backup_outcome(progress, terminated)), outcome);
    }

    void retry_pauses_double_up_to_the_schedule_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<qint64>("minutes");
        QTest::newRow("first") << 1 << qint64(5);
        QTest::newRow("second") << 2 << qint64(10);
        QTest::newRow("fourth") << 4 << qint64(40);
        // Doubling from 5 minutes gives 5, 10, 20, 40 and then 80, which is cut to the 60 minute
        // limit.
        QTest::newRow("fifth: the hour") << 5 << qint64(60);
        // Doubling 999 times would overflow a 64-bit number long before the end, so the limit has
        // to hold without computing the full power.
        QTest::newRow("many") << 1000 << qint64(60);
    }
    void retry_pauses_double_up_to_the_schedule()
    {
        QFETCH(int, failures);
        QFETCH(qint64, minutes);
        QCOMPARE(retry_pause_ms(failures, 5 * 60000, 60 * 60000), minutes * 60000);
    }

    void time_formats()
    {
        QCOMPARE(last_backed_up_text_time(QDateTime(QDate(2021, 1, 21), QTime(17, 30))),
                 QStringLiteral("05:30 PM on Jan 21 2021"));
        // Midnight is hour 12 on the twelve-hour clock, and hour and day keep two digits.
        QCOMPARE(last_backed_up_text_time(QDateTime(QDate(2026, 12, 5), QTime(0, 7))),
                 QStringLiteral("12:07 AM on Dec 05 2026"));
        QCOMPARE(service_time(QDateTime(QDate(2021, 1, 21), QTime(17, 30, 5))),
                 QStringLiteral("2021-01-21 17:30:05"));
    }
};

QTEST_GUILESS_MAIN(TestProgress)
#include "test_progress.moc"
