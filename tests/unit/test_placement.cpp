/*
 * Checks the planning and reporting side of a restore, using only paths, numbers and JSON given in
 * the tests. Snapshot paths such as /C/Users/x are turned into destinations, staged paths and a
 * common folder, and are checked against the places that cannot take them. The engine's JSON lines
 * become an EngineRestoreStatus, the type that RestoreMeter takes in to work out percent, files,
 * bytes and time left. A meter keeps state between calls, so the order of the calls in its test
 * matters: start_run() comes first, then the statuses with rising times.
 */
#include "restore/placement.h"
#include "restore/restoreprogress.h"

#include <QtTest>

// QTest::addColumn and QFETCH carry values through QVariant, which needs these types declared as
// metatypes. The macro has to stand outside any namespace or class and before the first use.
Q_DECLARE_METATYPE(Os)
Q_DECLARE_METATYPE(RestorePlace)
Q_DECLARE_METATYPE(OriginalPlaceBlock)

// Where restored items land, what a copy kept beside is called, where the original place cannot take
// a snapshot, and how the restore's share done moves.
class TestPlacement : public QObject
{
    Q_OBJECT
private slots:
    void placements_data()
    {
        QTest::addColumn<QStringList>("filters");
        QTest::addColumn<RestorePlace>("place");
        QTest::addColumn<bool>("full_path");
        QTest::addColumn<Os>("os");
        QTest::addColumn<QStringList>("destinations");
        const QStringList two{"/home/ann/Documents/report.docx", "/home/ann/Photos"};
        QTest::newRow("original place") << two << RestorePlace::Original << true << Os::Other << two;
        // A snapshot names a drive as its first folder, so /C/Users becomes C:/Users. A bare /D
        // becomes D:/ with the slash, since D: alone means the current folder of that drive.
        QTest::newRow("original place of a drive's files")
            << QStringList{"/C/Users/ann/report.docx", "/D"} << RestorePlace::Original << true << Os::Windows
            << QStringList{"C:/Users/ann/report.docx", "D:/"};
        QTest::newRow("a folder, with the whole path")
            << two << RestorePlace::Folder << true << Os::Other
            << QStringList{"/mnt/usb/home/ann/Documents/report.docx", "/mnt/usb/home/ann/Photos"};
        QTest::newRow("a folder, at its top") << two << RestorePlace::Folder << false << Os::Other
                                              << QStringList{"/mnt/usb/report.docx", "/mnt/usb/Photos"};
        // The second report.docx becomes "report (2).docx". The third item really has that name,
        // which is now taken, so it gets a number of its own: "report (2) (2).docx". Report.docx
        // stays as it is, because case tells names apart here.
        QTest::newRow("at the top, two items of one name are both kept")
            << QStringList{"/a/report.docx", "/b/report.docx", "/c/report (2).docx", "/d/Report.docx"}
            << RestorePlace::Folder << false << Os::Other
            << QStringList{"/mnt/usb/report.docx", "/mnt/usb/report (2).docx", "/mnt/usb/report (2) (2).docx",
                           "/mnt/usb/Report.docx"};
        // The comparison ignores case, but the name keeps the case it had: Report.docx becomes
        // "Report (2).docx".
        QTest::newRow("at the top, names that differ in case only are one name on Windows")
            << QStringList{"/C/a/report.docx", "/C/b/Report.docx"} << RestorePlace::Folder << false
            << Os::Windows << QStringList{"/mnt/usb/report.docx", "/mnt/usb/Report (2).docx"};
        QTest::newRow("the whole snapshot's top folders")
            << QStringList{"/home"} << RestorePlace::Folder << false << Os::Other
            << QStringList{"/mnt/usb/home"};
    }

    void placements()
    {
        QFETCH(QStringList, filters);
        QFETCH(RestorePlace, place);
        QFETCH(bool, full_path);
        QFETCH(Os, os);
        QFETCH(QStringList, destinations);
        // Every row passes /mnt/usb, also those for the original place, whose expected
        // destinations show that the folder is ignored there.
        const QList<Placement> planned =
            plan_placements(filters, RestoreDestination{place, QStringLiteral("/mnt/usb"), full_path, os});
        QStringList got;
        for (const Placement& placement : planned)
            got.append(placement.destination);
        QCOMPARE(got, destinations);
        // The engine path stays in the snapshot's own form even when the destination is rewritten:
        // /C/Users/ann/report.docx goes with C:/Users/ann/report.docx.
        QCOMPARE(planned.first().engine_path, filters.first());
    }

    // A staged path is the staging folder followed by the whole snapshot path. The drive stays a
    // plain folder C, as a colon could not stand in the middle of a Windows path. The root adds
    // nothing, not even a slash at the end.
    void staged_paths()
    {
        QCOMPARE(staged_path("/data/tmp/s", "/home/ann/x.txt"), QStringLiteral("/data/tmp/s/home/ann/x.txt"));
        QCOMPARE(staged_path("C:/data/s", "/C/Users/x.txt"), QStringLiteral("C:/data/s/C/Users/x.txt"));
        QCOMPARE(staged_path("/data/tmp/s", "/"), QStringLiteral("/data/tmp/s"));
    }

    void common_folder_data()
    {
        QTest::addColumn<QStringList>("destinations");
        QTest::addColumn<QString>("folder");
        QTest::newRow("one file") << QStringList{"/home/ann/a/x.txt"} << "/home/ann/a";
        QTest::newRow("two folders apart")
            << QStringList{"/home/ann/a/x.txt", "/home/ann/b/c/y.txt"} << "/home/ann";
        QTest::newRow("one inside the other")
            << QStringList{"/home/ann/a/b/x.txt", "/home/ann/a/y.txt"} << "/home/ann/a";
        // Paths are compared folder by folder. As text the two share /home/ann/a, but that is only
        // the start of the name ab, so the answer is /home/ann.
        QTest::newRow("a shared prefix is not a folder")
            << QStringList{"/home/ann/ab/x", "/home/ann/a/y"} << "/home/ann";
        QTest::newRow("only the root in common") << QStringList{"/etc/x", "/home/y"} << "/";
        QTest::newRow("two drives") << QStringList{"C:/a/x", "D:/b/y"} << "";
        QTest::newRow("a drive's top") << QStringList{"C:/a/x", "C:/b/y"} << "C:/";
    }

    void common_folder()
    {
        QFETCH(QStringList, destinations);
        QFETCH(QString, folder);
        QList<Placement> placements;
        for (const QString& destination : destinations)
            placements.append({destination, destination});
        QCOMPARE(common_destination_folder(placements), folder);
    }

    // A path is blocked when it lies in the folder that holds the homes but not in the user's own
    // home, or, on Windows, when its drive is absent. The homes' folder itself is not blocked.
    void original_place_blocks_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("home");
        QTest::addColumn<Os>("os");
        QTest::addColumn<OriginalPlaceBlock>("block");
        QTest::newRow("own home") << "/home/ann/Documents"
                                  << "/home/ann" << Os::Other << OriginalPlaceBlock::None;
        QTest::newRow("the homes' folder itself") << "/home"
                                                  << "/home/ann" << Os::Other << OriginalPlaceBlock::None;
        QTest::newRow("outside the homes") << "/srv/data"
                                           << "/home/ann" << Os::Other << OriginalPlaceBlock::None;
        QTest::newRow("another user's home")
            << "/home/bob/x"
            << "/home/ann" << Os::Other << OriginalPlaceBlock::OtherUsersHome;
        QTest::newRow("a name that starts like the home")
            << "/home/anna/x"
            << "/home/ann" << Os::Other << OriginalPlaceBlock::OtherUsersHome;
        // Sharing a parent with the user's home is not enough: /tmp is no usual folder for homes,
        // so its other folders are not taken for users.
        QTest::newRow("a home outside the homes' folder")
            << "/tmp/other/x"
            << "/tmp/ann" << Os::Other << OriginalPlaceBlock::None;
        QTest::newRow("macOS") << "/Users/bob/x"
                               << "/Users/ann" << Os::Mac << OriginalPlaceBlock::OtherUsersHome;
        QTest::newRow("Windows, own home in other case")
            << "/C/Users/ANN/x"
            << "C:/Users/ann" << Os::Windows << OriginalPlaceBlock::None;
        QTest::newRow("Windows, another user")
            << "/C/Users/bob/x"
            << "C:/Users/ann" << Os::Windows << OriginalPlaceBlock::OtherUsersHome;
        QTest::newRow("Windows, a drive that is here")
            << "/D/data"
            << "C:/Users/ann" << Os::Windows << OriginalPlaceBlock::None;
        QTest::newRow("Windows, a drive that is not here")
            << "/E/data"
            << "C:/Users/ann" << Os::Windows << OriginalPlaceBlock::NoSuchDrive;
        // The first folder, home, is no drive letter, so there is no drive to restore to.
        QTest::newRow("Windows, a path of another system")
            << "/home/ann"
            << "C:/Users/ann" << Os::Windows << OriginalPlaceBlock::NoSuchDrive;
    }

    void original_place_blocks()
    {
        QFETCH(QString, path);
        QFETCH(QString, home);
        QFETCH(Os, os);
        QFETCH(OriginalPlaceBlock, block);
        // Stands in for the machine's real drives, so the Windows rows give the same answer on any
        // system.
        const auto drives = [](QChar drive) { return drive == u'C' || drive == u'D'; };
        QCOMPARE(original_place_block(path, home, os, drives), block);
    }

    // The mark goes before the last suffix, and a number is added from the second attempt on. A
    // leading dot starts a hidden name, not a suffix, and a folder's name is never split, so
    // Photos.2024 stays whole.
    void kept_beside_names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("kept");
        QTest::newRow("a file") << "report.docx" << 1 << false << "report (restored 2026-12-15 10.37).docx";
        QTest::newRow("a second try")
            << "report.docx" << 2 << false << "report (restored 2026-12-15 10.37 2).docx";
        QTest::newRow("two dots") << "archive.tar.gz" << 1 << false
                                  << "archive.tar (restored 2026-12-15 10.37).gz";
        QTest::newRow("a hidden file") << ".bashrc" << 1 << false << ".bashrc (restored 2026-12-15 10.37)";
        QTest::newRow("no suffix") << "Makefile" << 1 << false << "Makefile (restored 2026-12-15 10.37)";
        QTest::newRow("a folder with a dot")
            << "Photos.2024" << 1 << true << "Photos.2024 (restored 2026-12-15 10.37)";
    }

    void kept_beside_names()
    {
        QFETCH(QString, name);
        QFETCH(int, attempt);
        QFETCH(bool, folder);
        QFETCH(QString, kept);
        // The time is used as written, without its seconds and offset: 10:37:09+01:00 gives 10.37,
        // not the UTC hour. The dot replaces a colon, which Windows does not allow in file names.
        QCOMPARE(kept_beside_name(name, "2026-12-15T10:37:09.123456789+01:00", attempt, folder), kept);
    }

    // The share done follows the bytes the engine says it wrote, never falls, and reaches 100 only with
    // the check; the files done leave out the folders the engine counts among them; the time left
    // comes once a few seconds give a rate.
    void meter()
    {
        // Total and percent are 0 unless given, so a meter that knows the chosen size must work
        // out its share from that size: 250 of 1000 bytes is 25.
        const auto status = [](qint64 files, qint64 bytes, qint64 total_bytes = 0, double percent = 0) {
            EngineRestoreStatus engine;
            engine.files_restored = files;
            engine.bytes_restored = bytes;
            engine.total_bytes = total_bytes;
            engine.percent = percent;
            return engine;
        };
        // 10 files of 1,000 bytes in all, in 3 folders the engine makes.
        RestoreMeter meter(ChosenSize{10, 1000, 3});
        meter.start_run(0, 1);
        meter.engine_status(status(2, 250), 1000);
        QCOMPARE(meter.status().percent, 25.0);
        QCOMPARE(meter.status().files, qint64(0)); // two counted, but they may be folders
        QCOMPARE(meter.status().bytes, qint64(250));
        QCOMPARE(meter.status().total_bytes, qint64(1000));
        QVERIFY(!meter.status().seconds_left);
        meter.engine_status(status(7, 100), 2000); // never backwards
        QCOMPARE(meter.status().percent, 25.0);
        // Seven counted less the three folders leaves four files, even though the bytes in this
        // status went down.
        QCOMPARE(meter.status().files, qint64(4));
        meter.engine_status(status(13, 1000), 3000);
        // All bytes are written, but the share is held just below 100 until checked() is called.
        QCOMPARE(meter.status().percent, 99.99);
        QCOMPARE(meter.status().files, qint64(10));
        meter.checked();
        QCOMPARE(meter.status().percent, 100.0);

        RestoreMeter timed(ChosenSize{4, 4000, 0});
        timed.start_run(0, 1);
        timed.engine_status(status(1, 1000), 0);
        timed.engine_status(status(1, 1500), 4000);
        // Four seconds after the first status is still too short a time to give a rate.
        QVERIFY(!timed.status().seconds_left);
        timed.engine_status(status(2, 2000), 10 * 1000); // 100 bytes a second since the first ones
        // 1000 bytes came in the 10 s since the first status, so the 2000 still to come take 20 s.
        // Counting the first 1000 as well would double the rate and give 10.
        QCOMPARE(timed.status().seconds_left, std::optional<qint64>(20));

        // Two runs (two snapshots) share the chosen bytes; each counts the folders above its own
        // paths again, which never pass for files.
        RestoreMeter two(ChosenSize{2, 200, 2});
        two.start_run(0, 2);
        two.engine_status(status(3, 100), 0); // one file and the two folders above it
        QCOMPARE(two.status().files, qint64(1));
        two.start_run(1, 2);
        two.engine_status(status(2, 50), 100); // the same two folders, the file not yet done
        // The first run's 100 bytes are kept and the second adds 50, so 150 of 200 are done.
        QCOMPARE(two.status().percent, 75.0);
        QCOMPARE(two.status().bytes, qint64(150));
        QCOMPARE(two.status().files, qint64(1));

        // No index: the engine's own share, run by run, and its total when there is one run.
        RestoreMeter unknown;
        unknown.start_run(1, 2);
        unknown.engine_status(status(3, 10, 20, 50), 0);
        // The first of two runs counts as done and the second is half way: (1 + 0.5) / 2 is 75
        // percent.
        QCOMPARE(unknown.status().percent, 75.0);
        QCOMPARE(unknown.status().total_files, qint64(0));
        QCOMPARE(restore_percent_text(unknown.status().percent), QStringLiteral("75.00"));
        RestoreMeter single;
        single.start_run(0, 1);
        single.engine_status(status(3, 10, 20, 50), 0);
        QCOMPARE(single.status().total_bytes, qint64(20));

        // Waiting for a lock until the engine reports again.
        meter.waiting_for_lock(true);
        QVERIFY(meter.status().waiting_for_lock);
        meter.engine_status(status(13, 1000), 4000);
        // The counts are the same as before, so it is the report itself that ends the waiting, not
        // any progress.
        QVERIFY(!meter.status().waiting_for_lock);
    }

    // The engine's status lines as 0.18 prints them (captured), and lines that carry none.
    void engine_status_lines()
    {
        const QJsonObject line =
            QJsonDocument::fromJson(
                R"({"message_type":"status","percent_done":0.5396161947178407,"total_files":9,"files_restored":2,)"
                R"("total_bytes":30000004,"bytes_restored":16188488})")
                .object();
        const std::optional<EngineRestoreStatus> status = engine_restore_status(line);
        QVERIFY(status);
        QCOMPARE(status->bytes_restored, qint64(16188488));
        QCOMPARE(status->total_bytes, qint64(30000004));
        QCOMPARE(status->files_restored, qint64(2));
        // The engine gives a fraction from 0 to 1, the status a percentage: 0.5396 becomes 53.96.
        QVERIFY(qAbs(status->percent - 53.96) < 0.01);
        QVERIFY(!status->summary);
        const std::optional<EngineRestoreStatus> summary = engine_restore_status(
            QJsonDocument::fromJson(
                R"({"message_type":"summary","total_files":9,"files_restored":9,"total_bytes":30,"bytes_restored":30})")
                .object());
        QVERIFY(summary && summary->summary);
        // A summary line has no percent_done, yet its status must read as complete.
        QCOMPARE(summary->percent, 100.0);
        QVERIFY(
            !engine_restore_status(QJsonDocument::fromJson(R"({"message_type":"verbose_status"})").object()));
    }
};

QTEST_GUILESS_MAIN(TestPlacement)
#include "test_placement.moc"
