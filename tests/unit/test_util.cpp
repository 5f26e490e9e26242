/*
 * Checks the small helpers the rest of the program builds on: numbers and paths made readable, the
 * resource and data folders, status files, safe replacement of files, and web addresses. The
 * formatting tests are tables of input and expected text and touch no files. The others work on
 * real files, mostly in a TestHome of their own, and look at content, permissions and what is left
 * in the folder afterwards. Some change environment variables, which the whole process shares, so
 * the resource and address tests set them back or remove them.
 */
#include "support/testenv.h"

#include "foundation/assets.h"
#include "foundation/constants.h"
#include "foundation/files.h"
#include "foundation/format.h"
#include "foundation/os.h"
#include "foundation/paths.h"
#include "foundation/settings.h"
#include "foundation/status.h"

#include <QFileInfo>
#include <QtTest>

#include <cmath>

class TestUtil : public QObject
{
    Q_OBJECT
private slots:
    // Units go up in steps of 1024 although they are labelled KB, MB and so on, and there are
    // always two decimals.
    void pretty_bytes_data()
    {
        QTest::addColumn<double>("number");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << 0.0 << "B"
                              << "0.00 B";
        QTest::newRow("below a KiB") << 1023.0 << "B"
                                     << "1023.00 B";
        QTest::newRow("one KiB") << 1024.0 << "B"
                                 << "1.00 KB";
        QTest::newRow("one and a half KiB") << 1536.0 << "B"
                                            << "1.50 KB";
        QTest::newRow("one MiB") << 1024.0 * 1024 << "B"
                                 << "1.00 MB";
        // The unit is chosen before rounding: the value is a hair under 1024 MB, so it stays in MB
        // and then rounds up to 1024.00.
        QTest::newRow("just below a GiB rounds") << 1024.0 * 1024 * 1024 - 1 << "B"
                                                 << "1024.00 MB";
        QTest::newRow("1024^7 is Z") << std::pow(1024.0, 7) << "B"
                                     << "1.00 ZB";
        QTest::newRow("1024^8 is Y") << std::pow(1024.0, 8) << "B"
                                     << "1.00 YB";
        // Y is the last unit, so larger numbers keep growing in it instead of running past the end
        // of the units.
        QTest::newRow("beyond Y stays Y") << std::pow(1024.0, 9) << "B"
                                          << "1024.00 YB";
        // The size without its sign decides the unit; otherwise every negative number would count
        // as less than 1024 and stay in B.
        QTest::newRow("negative") << -2048.0 << "B"
                                  << "-2.00 KB";
        QTest::newRow("other suffix") << 3.0 * 1024 * 1024 << "B/s"
                                      << "3.00 MB/s";
    }
    void pretty_bytes()
    {
        QFETCH(double, number);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        // The leading colons reach the function under test. Without them the name would mean this
        // slot, which hides it inside the class.
        QCOMPARE(::pretty_bytes(number, suffix), expected);
    }

    // The number of files is grouped by thousands with commas, and the bytes follow the rules of
    // pretty_bytes.
    void format_selected_files_data()
    {
        QTest::addColumn<qint64>("files");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing") << qint64(0) << qint64(0) << "0 files / 0.00 B";
        QTest::newRow("three digits") << qint64(999) << qint64(1023) << "999 files / 1023.00 B";
        QTest::newRow("four digits") << qint64(1234) << qint64(1024) << "1,234 files / 1.00 KB";
        // The first number that needs a comma, next to 999, the last that doesn't.
        QTest::newRow("exact thousand") << qint64(1000) << qint64(0) << "1,000 files / 0.00 B";
        // The LL makes the shift happen in 64 bits: five times 2 to the power of 30 doesn't fit in
        // an int.
        QTest::newRow("millions") << qint64(1234567) << qint64(5LL << 30) << "1,234,567 files / 5.00 GB";
    }
    void format_selected_files()
    {
        QFETCH(qint64, files);
        QFETCH(qint64, bytes);
        QFETCH(QString, expected);
        QCOMPARE(::format_selected_files(files, bytes), expected);
    }

    // The system is a parameter, so the Windows rules can be tested on any machine. It travels
    // through the table as an int and is turned back into Os in the test.
    void posix_path_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("windows") << int(Os::Windows) << "C:\\Users\\me\\a b"
                                 << "C:/Users/me/a b";
        QTest::newRow("windows mixed") << int(Os::Windows) << "C:/x\\y"
                                       << "C:/x/y";
        // Outside Windows a backslash is an ordinary character of a file name; turning it into a
        // slash would point to another file.
        QTest::newRow("mac keeps backslash") << int(Os::Mac) << "/Users/me/a\\b"
                                             << "/Users/me/a\\b";
        QTest::newRow("other keeps backslash") << int(Os::Other) << "/home/a\\b"
                                               << "/home/a\\b";
    }
    void posix_path()
    {
        QFETCH(int, os);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(::posix_path(path, Os(os)), expected);
    }

    // The engine's paths as a person reads them.
    void shown_path_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("windows file") << int(Os::Windows) << "/C/users/ann/Documents/report.txt"
                                      << "C:\\users\\ann\\Documents\\report.txt";
        // The backslash at the end is needed, because on Windows "D:" alone means the current
        // folder of that drive and not its root.
        QTest::newRow("windows drive alone") << int(Os::Windows) << "/D"
                                             << "D:\\";
        // Two letters are no drive, so just the separators change and no colon is added.
        QTest::newRow("windows, not a drive") << int(Os::Windows) << "/Cd/x"
                                              << "\\Cd\\x";
        // A folder named C is nothing special here, and the path stays as it is.
        QTest::newRow("linux as it is") << int(Os::Other) << "/C/users"
                                        << "/C/users";
    }
    void shown_path()
    {
        QFETCH(int, os);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(::shown_path(path, Os(os)), expected);
    }

    // The length counts UTF-16 units, and the mark that replaces the middle is part of it.
    void plain_outside_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("shown");
        QTest::newRow("markup stays as written") << "<a href=\"x\">y</a>" << 300 << "<a href=\"x\">y</a>";
        // Each control character turns into one space. Of the terminal sequence only the escape
        // character itself is replaced, so "[31m" remains as harmless text.
        QTest::newRow("control characters") << "a\nb\tc\x1b[31m" << 300 << "a b c [31m";
        // The negative length asks for line breaks to be kept, but that covers only the line feed;
        // the carriage return still becomes a space.
        QTest::newRow("line breaks kept") << "a\nb\rc" << -300 << "a\nb c";
        // Twenty characters have to fit in 9: four from the start, the mark, and four from the
        // end.
        QTest::newRow("long: start and end kept")
            << QString(10, 'a') + QString(10, 'b') << 9 << "aaaa\u2026bbbb";
        // The text has 6 units because the emoji takes two. A limit of 5 leaves two at each end,
        // but the second unit at the start would be half of the emoji, so it is dropped and the
        // result is one shorter than allowed.
        QTest::newRow("a surrogate pair is not cut") << "a\U0001F600bcd" << 5 << "a\u2026cd";
    }
    void plain_outside_text()
    {
        QFETCH(QString, text);
        QFETCH(int, max);
        QFETCH(QString, shown);
        // A negative length here keeps the line breaks, as message boxes do.
        QCOMPARE(::plain_outside_text(text, std::abs(max), max < 0), shown);
    }

    // The slash at the end of the value must not be doubled when a name is added to it.
    void resource_folder_is_overridden_by_the_environment()
    {
        // The environment belongs to the whole process, so the old value is kept and put back at
        // the end.
        const QByteArray previous = qgetenv("STOWVANE_RESOURCES");
        qputenv("STOWVANE_RESOURCES", "/opt/elsewhere/");
        QCOMPARE(get_asset(QStringLiteral("img/logo.png")), QStringLiteral("/opt/elsewhere/img/logo.png"));
        QCOMPARE(RESTIC_PATH(), QStringLiteral("/opt/elsewhere/bin/stowvane.exe"));
        qputenv("STOWVANE_RESOURCES", previous);
    }

    void resource_folder_is_found_next_to_the_executable()
    {
        // Tests live in the build tree's bin/, like the program, with the staged files beside them.
        const QByteArray previous = qgetenv("STOWVANE_RESOURCES");
        // With the variable gone, the folder has to be found from the place of the executable.
        qunsetenv("STOWVANE_RESOURCES");
        const QString folder = resource_folder();
        // Put back before the checks, since a failing check leaves the function at once and would
        // skip it.
        qputenv("STOWVANE_RESOURCES", previous);
        QVERIFY2(QFileInfo(folder + QStringLiteral("/img/logo.png")).isFile(), qPrintable(folder));
        QVERIFY(QFileInfo(folder + QStringLiteral("/bin/stowvane.exe")).isExecutable());
        QVERIFY(QFileInfo(folder + QStringLiteral("/translations/MainWindow.en.json")).isFile());
    }

    void data_directory_is_created_private_with_the_version_file()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        // The empty name stands for the data folder itself, which has to be as private as the
        // folders in it.
        for (const char* folder : {"", "logs", "cache", "tmp"}) {
            const QFileInfo info(home.data(QString::fromLatin1(folder)));
            QVERIFY2(info.isDir(), folder);
            COMPARE_PERMISSIONS(info.filePath(),
                                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        // The macOS agents' folder is not made on other systems, where it would be backed up.
        QCOMPARE(QFileInfo::exists(home.path() + QStringLiteral("/Library")), is_mac());
        QCOMPARE(read_bytes(home.data(QStringLiteral("version.txt"))), QByteArray("1.5.1"));
        COMPARE_PERMISSIONS(home.data(QStringLiteral("version.txt")),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // A second start rewrites the version and keeps everything else.
        write_bytes(home.data(QStringLiteral("version.txt")), "0.9");
        write_bytes(home.data(QStringLiteral("logs/keep.txt")), "x");
        QVERIFY(setup_data_directory());
        QCOMPARE(read_bytes(home.data(QStringLiteral("version.txt"))), QByteArray("1.5.1"));
        QVERIFY(QFileInfo::exists(home.data(QStringLiteral("logs/keep.txt"))));
    }

    // The home is set to a plain file, so no folder can be made below it. Unlike a folder without
    // write permission, this also stops a user with administrator rights.
    void data_directory_that_cannot_be_made_is_a_failure()
    {
        TestHome home;
        const QString blocker = home.path() + QStringLiteral("/file");
        write_bytes(blocker, "not a folder");
        qputenv(TestHome::HOME_VARIABLE, blocker.toLocal8Bit());
        const Status made = setup_data_directory();
        QVERIFY(!made);
        QVERIFY(!made.error().isEmpty());
    }

    // A status never saved gives no value, while a saved empty text gives an empty one. The empty
    // date of the last backup below relies on that difference.
    void status_files_round_trip_and_missing_is_nothing()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        QVERIFY(!get_current_status().has_value());
        QVERIFY(!get_last_backed_up().has_value());
        QVERIFY(!get_selected_files().has_value());

        QVERIFY(save_current_status(QStringLiteral("Préparation…")));
        QVERIFY(save_selected_files(QStringLiteral("1,234 files / 1.00 KB")));
        QVERIFY(save_last_backed_up(QString()));
        QCOMPARE(get_current_status().value(), QStringLiteral("Préparation…"));
        QCOMPARE(get_selected_files().value(), QStringLiteral("1,234 files / 1.00 KB"));
        QCOMPARE(get_last_backed_up().value(), QString());
        // Whole, UTF-8, no line end, owner-only.
        QCOMPARE(read_bytes(CURRENT_STATUS_PATH()), QStringLiteral("Préparation…").toUtf8());
        COMPARE_PERMISSIONS(CURRENT_STATUS_PATH(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // "Idle" has 4 bytes and the text before it 15, so a rewrite that didn't shorten the file
        // would leave a tail behind.
        QVERIFY(save_current_status(QStringLiteral("Idle")));
        QCOMPARE(read_bytes(CURRENT_STATUS_PATH()), QByteArray("Idle"));
    }

#if !defined(Q_OS_WIN)
    // A link put in the place of a file the client rewrites is replaced, and what it points to is
    // left as it was.
    void links_in_the_data_folder_are_replaced_not_followed()
    {
        // A real start comes first, so that the links take the place of files the program has
        // already made or would make next.
        TestHome home;
        QVERIFY(setup_data_directory());
        const QString outside = home.path() + "/precious.txt";
        write_bytes(outside, "mine");
        // The log is named after the current day, so the link has to carry today's date to be in
        // the way.
        const QString log = LOGS_PATH() + "/general-" + QDate::currentDate().toString(Qt::ISODate) + ".txt";
        for (const QString& path : {HOME_PATH() + "/version.txt", log}) {
            // A link can't be made over an existing file. The result is not checked, since the log
            // may not exist yet.
            QFile::remove(path);
            QVERIFY(QFile::link(outside, path));
        }
        // The two writers run again, one for the version and one for the log. Each must leave a
        // normal file with the new content in place of the link.
        QVERIFY(setup_data_directory());
        get_logger().info("a line of the log");
        QCOMPARE(read_bytes(outside), QByteArray("mine"));
        QVERIFY(!QFileInfo(HOME_PATH() + "/version.txt").isSymLink());
        QCOMPARE(read_bytes(HOME_PATH() + "/version.txt"), QByteArray("1.5.1"));
        QVERIFY(!QFileInfo(log).isSymLink());
        QVERIFY(read_bytes(log).contains("a line of the log"));
    }
#endif

    // The second content is shorter than the first, so remains of the old one would show at the
    // end.
    void quick_replacement_replaces_whole_and_leaves_nothing_behind()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        const QString path = home.data(QStringLiteral("quick.txt"));
        for (const char* content : {"a longer first content", "second"}) {
            const Status replaced = replace_file_quickly(path, content);
            QVERIFY2(replaced, qPrintable(replaced.error()));
        }
        QCOMPARE(read_bytes(path), QByteArray("second"));
        COMPARE_PERMISSIONS(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // Looks for any name that begins the same way, which would reveal a temporary file that
        // was not renamed or removed.
        QCOMPARE(QDir(home.data()).entryList({QStringLiteral("quick*")}, QDir::Files),
                 QStringList{QStringLiteral("quick.txt")});
        // A folder that is not there: a failure that says why, and no file.
        const Status failed = replace_file_quickly(home.data(QStringLiteral("missing/quick.txt")), "x");
        // The error text has to be filled in, as it is all a caller has to explain the failure
        // with.
        QVERIFY(!failed);
        QVERIFY(!failed.error().isEmpty());
    }

    // What a quick replacement cut short by a kill leaves is removed at the next start; nothing else.
    void interrupted_replacements_are_cleared_away()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        const QString folder = home.data();
        // The first two end in a dot and eight lower-case hex digits and must go. The rest come
        // close but have no such ending, seven digits, or capital letters.
        for (const char* name : {"heartbeat.txt.0a1b2c3d", "abc.index.ffffffff", "heartbeat.txt",
                                 "notes.1a2b3c4", "notes.1A2B3C4D", "plain"})
            QVERIFY(write_bytes(folder + "/" + name, "x"));
        QStringList expected{"heartbeat.txt", "notes.1A2B3C4D", "notes.1a2b3c4", "plain"};
#if !defined(Q_OS_WIN) // (there a link is a shortcut file, which only its suffix makes one)
        // The name fits the pattern, but a link is not something a replacement leaves behind, so
        // it stays and is not counted.
        QVERIFY(QFile::link(folder + "/plain", folder + "/linked.0a1b2c3d"));
        expected << "linked.0a1b2c3d";
#endif
        QCOMPARE(remove_interrupted_replacements(folder), 2);
        // QDir::System also lists a link whose target is gone, so the link would still be seen if
        // the file it points to had been deleted.
        QStringList left = QDir(folder).entryList({"heartbeat*", "abc*", "notes*", "plain", "linked*"},
                                                  QDir::Files | QDir::System);
        left.sort();
        expected.sort();
        QCOMPARE(left, expected);
    }

    // One variable is given with a slash at the end and the other without, and both have to give
    // addresses with a single slash at the join.
    void web_addresses_follow_the_build_settings()
    {
        qputenv("STOWVANE_BASE_URL", "https://example.test/");
        qputenv("STOWVANE_SERVICE_URL", "https://auth.example.test");
        QCOMPARE(PRIVACY_URL(), QStringLiteral("https://example.test/security-reliable-protection.php"));
        QCOMPARE(SUPPORT_URL(), QStringLiteral("https://example.test/support"));
        QCOMPARE(TERMS_URL(), QStringLiteral("https://example.test/legal/index_sv.html#terms"));
        QCOMPARE(GUIDE_URL(),
                 QStringLiteral("https://example.test/support/how-to-grant-full-disk-access-on-mac"));
        QCOMPARE(LOGIN_URL(), QStringLiteral("https://example.test/login.php"));
        // The storage login is built on the service address, while the ordinary login above uses
        // the base address.
        QCOMPARE(STORAGE_LOGIN_URL(), QStringLiteral("https://auth.example.test/login"));
        qunsetenv("STOWVANE_BASE_URL");
        qunsetenv("STOWVANE_SERVICE_URL");
        // Without the variables a built-in address is used, and it has to be an encrypted one.
        QVERIFY(BASE_URL().startsWith(QStringLiteral("https://")));
    }
};

// Nothing here opens a window, so the tests can run on a machine without a display.
QTEST_GUILESS_MAIN(TestUtil)
#include "test_util.moc"
