/*
 * Checks the life of the configuration in memory and on disk: first creation, upgrade of an older
 * file, rescue of a damaged one, saving and reloading, and the move to a file per user at logout
 * and back at sign-in. Tests that touch the disk create a TestHome first, bring up the
 * configuration in it, change it through config() and compare memory with the bytes of the file.
 * Save counts carry over between tests, so they are measured against a count taken beforehand. The
 * clock is pinned before each test, because dates in the file and names of kept files come from
 * it.
 */
#include "support/testenv.h"

#include "foundation/config.h"

#include <QDirIterator>
#include <QSet>
#include <QtTest>

#include <atomic>
#include <thread>

#if !defined(Q_OS_WIN)
#include <unistd.h>
#endif

namespace {
const QString META = QStringLiteral("meta");
const QString GENERAL = QStringLiteral("general");

// A day well away from midnight, so the date cannot change under the test.
const QDateTime TODAY(QDate(2026, 12, 15), QTime(11, 0));

// The exact text a first start writes, in order. The maintenance date is the pinned day, so it has
// to change together with TODAY. Comparisons with bytes on disk pass it through native_text first.
const QByteArray FRESH_FILE = "[meta]\n"
                              "initialized = no\n"
                              "username = \n"
                              "computer_id = \n"
                              "auth_token = \n"
                              "\n"
                              "[general]\n"
                              "computer_name = \n"
                              "backup_schedule = \n"
                              "max_upload_kibs = 0\n"
                              "backup_connected_file_systems = No\n"
                              "num_backup_threads = 3\n"
                              "use_cache = True\n"
                              "cache_ttl_in_days = 30\n"
                              "language = en\n"
                              "notifications = True\n"
                              "overdue_notice_days = 3\n"
                              "paused_until = \n"
                              "prepare_restore_index = True\n"
                              "restore_index_budget_mb = 500\n"
                              "history_backfill_per_day = 12\n"
                              "\n"
                              "[inclusions]\n"
                              "paths = \n"
                              "\n"
                              "[exclusions]\n"
                              "paths = \n"
                              "\n"
                              "[maintenance]\n"
                              "interval_days = 7\n"
                              "date = 2026-12-15\n"
                              "\n"
                              "[verification]\n"
                              "restore_check_days = 1\n"
                              "restore_check_files = 20\n"
                              "restore_check_mb = 50\n"
                              "storage_check_days = 7\n"
                              "storage_check_parts = 12\n"
                              "storage_check_next = 1\n"
                              "\n";

// A start of the program on the current HOME, as far as the configuration goes.
void start_program()
{
    // The data directory comes first because config.ini lies in it. A failed check in this helper
    // returns from the helper only: the test counts as failed, but its remaining lines still run.
    QVERIFY(setup_data_directory());
    QVERIFY(init_config());
}
} // namespace

class TestConfig : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and again before each data row, so a clock
    // changed by one test does not reach the next.
    void init() { set_clock_fixed(TODAY); }

    void fresh_file_exact_bytes()
    {
        TestHome home;
        const int saves = config().save_count();
        start_program();
        // Compares bytes, not parsed values, so the order of keys, the spacing and the blank lines
        // are fixed too.
        QCOMPARE(read_bytes(CONFIG_PATH()), native_text(FRESH_FILE));
        // All the defaults have to reach the disk in a single save, not one save per key.
        QCOMPARE(config().save_count(), saves + 1);
        // The file holds the auth token, so nobody but its owner may read it.
        COMPARE_PERMISSIONS(CONFIG_PATH(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        int keys = 0;
        for (const QString& section : config().document().sections())
            keys += int(config().document().keys(section).size());
        // 4 in meta, 14 in general, 1 each for inclusions and exclusions, 2 in maintenance and 6
        // in verification. A new default needs this number and FRESH_FILE changed together.
        QCOMPARE(keys, 28);
        QVERIFY(!client_initialized());
    }

    void old_file_is_upgraded_and_saved_once()
    {
        TestHome home;
        // A file from before the newer keys and sections existed. Its values differ from the
        // defaults where that matters, so an upgrade that overwrote them would be noticed.
        write_bytes(home.data(QStringLiteral("config.ini")),
                    "[meta]\ninitialized = yes\nusername = old\n"
                    "computer_id = 7\nauth_token = tok\n\n"
                    "[general]\ncomputer_name = Box\nbackup_schedule = Automatic\n"
                    "max_upload_kibs = 0\nbackup_connected_file_systems = Yes\n\n"
                    "[inclusions]\npaths = /home\n\n[exclusions]\npaths = \n\n");
        const int saves = config().save_count();
        start_program();
        QCOMPARE(config().save_count(), saves + 1);
        const IniDocument document = config().document();
        // New keys go behind the ones already there, which keep their order. There are 13 here
        // against 14 in a fresh file, because the upgrade does not add paused_until.
        QCOMPARE(
            document.keys(GENERAL),
            (QStringList{"computer_name", "backup_schedule", "max_upload_kibs",
                         "backup_connected_file_systems", "num_backup_threads", "use_cache",
                         "cache_ttl_in_days", "language", "notifications", "overdue_notice_days",
                         "prepare_restore_index", "restore_index_budget_mb", "history_backfill_per_day"}));
        QCOMPARE(document.sections().last(), QStringLiteral("verification"));
        // An upgrade does not simply fill in the values of a fresh file: it sets 1 thread where a
        // first start writes 3.
        QCOMPARE(config().value(GENERAL, "num_backup_threads"), QStringLiteral("1"));
        QCOMPARE(config().value("maintenance", "interval_days"), QStringLiteral("7"));
        // Again not the fresh value, which would be the pinned day. The date lies far more than
        // the interval of 7 days back.
        QCOMPARE(config().value("maintenance", "date"), QStringLiteral("2025-01-01"));
        QCOMPARE(config().value(GENERAL, "backup_connected_file_systems"), QStringLiteral("Yes"));
        QVERIFY(client_initialized());
        // What was saved is what is in memory, and the next start changes nothing.
        const QByteArray saved = read_bytes(CONFIG_PATH());
        // The text runs from the first added key to the next section header, which shows that the
        // keys were inserted at the end of their section and not at the end of the file.
        QVERIFY(saved.contains(native_text(
            "num_backup_threads = 1\nuse_cache = True\ncache_ttl_in_days = 30\nlanguage = "
            "en\nnotifications = True\noverdue_notice_days = 3\nprepare_restore_index = "
            "True\nrestore_index_budget_mb = 500\nhistory_backfill_per_day = 12\n\n[inclusions]")));
        start_program();
        // The count is still only one above the start, so the second start found nothing to add.
        QCOMPARE(config().save_count(), saves + 1);
        QCOMPARE(read_bytes(CONFIG_PATH()), saved);
    }

    void complete_file_is_not_rewritten()
    {
        TestHome home;
        // Holds every key, but with some values changed and a comment added. Comparing the bytes
        // later shows whether the program put its own text in place of the user's.
        QByteArray complete = FRESH_FILE;
        complete.replace("backup_connected_file_systems = No", "backup_connected_file_systems = Yes");
        complete.replace("date = 2026-12-15", "date = 2026-01-02");
        complete.replace("[meta]\n", "# hand-written comment\n[meta]\n");
        complete = native_text(complete);
        write_bytes(home.data(QStringLiteral("config.ini")), complete);
        // Moves the file three days into the past, so that any write, even of identical bytes,
        // would show in its time.
        const QDateTime old_time = QDateTime::currentDateTime().addDays(-3);
        {
            // The time can only be set through an open file. The block closes it again before the
            // program starts.
            QFile file(home.data(QStringLiteral("config.ini")));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(old_time, QFileDevice::FileModificationTime));
        }
        const int saves = config().save_count();
        start_program();
        QCOMPARE(config().save_count(), saves);
        QCOMPARE(read_bytes(CONFIG_PATH()), complete);
        // Compared in whole seconds, because file systems differ in how finely they store times.
        QCOMPARE(QFileInfo(CONFIG_PATH()).lastModified().toSecsSinceEpoch(), old_time.toSecsSinceEpoch());
        QCOMPARE(config().value(GENERAL, "backup_connected_file_systems"), QStringLiteral("Yes"));
    }

    void percent_values_survive_save_and_reload()
    {
        TestHome home;
        start_program();
        // Covers a percent sign before a comma, one that looks like an INI reference, and a
        // doubled one. None of them may be expanded or shortened on the way.
        const QString pattern = QStringLiteral("*.bak,100%,%(paths)s,%%");
        QVERIFY(config().set("exclusions", "paths", pattern));
        // Each percent sign is doubled in the file, so the two in "%%" become four. set() has
        // already saved by the time this line reads the file.
        QVERIFY(read_bytes(CONFIG_PATH()).contains(native_text("paths = *.bak,100%%,%%(paths)s,%%%%\n")));
        // Empties the memory, so the value compared below can only come from the file.
        config().reset(IniDocument());
        QVERIFY(load_config());
        QCOMPARE(config().value("exclusions", "paths"), pattern);
    }

    void load_replaces_keys_and_keeps_memory_only_ones()
    {
        TestHome home;
        start_program();
        config().update([](IniDocument& d) { d.set(GENERAL, "only_in_memory", "1"); });
        write_bytes(CONFIG_PATH(), "[meta]\nusername = file-user\n[general]\nlanguage = de\n");
        QVERIFY(load_config());
        QCOMPARE(config().value(META, "username"), QStringLiteral("file-user"));
        QCOMPARE(config().value(GENERAL, "language"), QStringLiteral("de"));
        // The file does not mention this key. A load merges the file into memory and does not
        // replace the whole, so the key stays.
        QCOMPARE(config().value(GENERAL, "only_in_memory"), QStringLiteral("1"));
        // The default from the first start survives as well, although the new file leaves it out.
        QCOMPARE(config().value(GENERAL, "num_backup_threads"), QStringLiteral("3"));
        // A missing file changes nothing; an unreadable one neither, and says why.
        QFile::remove(CONFIG_PATH());
        // A load without a file reports success; only a file that cannot be parsed is an error.
        QVERIFY(load_config());
        QCOMPARE(config().value(META, "username"), QStringLiteral("file-user"));
        write_bytes(CONFIG_PATH(), "garbage without sections");
        QVERIFY(!load_config());
        QCOMPARE(config().value(META, "username"), QStringLiteral("file-user"));
    }

    // A file that does not parse as a whole keeps every line that can be read; only what is missing
    // is filled in, the schedule and the selections with what a first run would choose.
    void damaged_file_is_rescued_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("expected"); // "section/key=value" read back afterwards
        QTest::addColumn<QStringList>("reset");    // among what the user is told was reset
        // Schedule and selections come from the choices that the test passes to init_config. The
        // other values are the ordinary defaults.
        const QStringList defaults = {"meta/initialized=no", "general/backup_schedule=Automatic",
                                      "inclusions/paths=/home/ann", "exclusions/paths=*.iso",
                                      "general/language=en"};
        // The reset column names only some of the keys to be reported, so the report may hold more
        // than the row lists.
        QTest::newRow("not INI") << QByteArray("this is not an INI file\n") << defaults
                                 << QStringList{"meta/initialized", "general/backup_schedule",
                                                "inclusions/paths"};
        // A file without any bytes is treated as damaged too: it is kept aside and the user is
        // told.
        QTest::newRow("empty file") << QByteArray() << defaults << QStringList{"general/language"};
        // This text is valid INI, yet without [meta] it goes through the rescue. The language it
        // does contain stays.
        QTest::newRow("no [meta]") << QByteArray("[general]\nlanguage = de\n")
                                   << QStringList{"meta/initialized=no", "general/language=de",
                                                  "general/backup_schedule=Automatic"}
                                   << QStringList{"meta/username", "general/backup_schedule"};
        // Only the line without a key is lost. Of the two language lines the first one counts,
        // "t%%k" is read as "t%k", and a section without defaults such as [health] is carried
        // over. The missing thread count becomes 3 as in a fresh file, not 1 as in an upgrade.
        QTest::newRow("one bad line: everything else stays")
            << QByteArray("[meta]\ninitialized = yes\nusername = ann@example.com\ncomputer_id = 7\n"
                          "auth_token = t%%k\nnot a key line\n[general]\nbackup_schedule = Manual\n"
                          "language = de\nlanguage = fr\n[inclusions]\npaths = /home/ann/Documents,/srv\n"
                          "[exclusions]\npaths = *.tmp\n[health]\nlast_success = 2026-12-14T10:00:00.000Z\n")
            << QStringList{"meta/initialized=yes",
                           "meta/username=ann@example.com",
                           "meta/computer_id=7",
                           "meta/auth_token=t%k",
                           "general/backup_schedule=Manual",
                           "general/language=de",
                           "inclusions/paths=/home/ann/Documents,/srv",
                           "exclusions/paths=*.tmp",
                           "health/last_success=2026-12-14T10:00:00.000Z",
                           "general/num_backup_threads=3"}
            << QStringList{"general/num_backup_threads"};
        // Lines with no section, no key name or an unclosed header are dropped. A colon works like
        // an equals sign, and an indented line continues the value above it without its indent,
        // giving "/a" and "/b" on two lines.
        QTest::newRow("lines outside a section, colons and continuations")
            << QByteArray("orphan = 1\n[meta]\nusername: ann\n[general]\n= no key\n"
                          "backup_schedule = Automatic\n[inclusions]\npaths = /a\n  /b\n[broken\n")
            << QStringList{"meta/username=ann", "inclusions/paths=/a\n/b",
                           "general/backup_schedule=Automatic"}
            << QStringList{"exclusions/paths"};
    }
    void damaged_file_is_rescued()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, reset);
        TestHome home;
        write_bytes(home.data(QStringLiteral("config.ini")), content);
        // The file of another user lies next to the damaged one and must still be there after the
        // rescue.
        write_bytes(home.data(QStringLiteral("alice.ini")), "[meta]\nusername = alice\n");
        QVERIFY(setup_data_directory());
        QVERIFY(
            init_config({QStringLiteral("Automatic"), QStringLiteral("/home/ann"), QStringLiteral("*.iso")}));
        // What memory holds is what the file says.
        const IniDocument saved = parse_ini(QString::fromUtf8(read_bytes(CONFIG_PATH()))).value();
        // The saved file has to parse as a whole again and hold exactly what memory holds.
        QCOMPARE(saved, config().document());
        for (const QString& pair : expected) {
            // Cuts off the key at the first equals sign before splitting it at the slash, so
            // slashes in a value such as /home/ann do no harm. A key that is absent compares as
            // "<missing>" and shows up clearly in the failure.
            const QString key = pair.section('=', 0, 0);
            QCOMPARE(saved.value(key.section('/', 0, 0), key.section('/', 1)).value_or("<missing>"),
                     pair.section('=', 1));
        }
        // The user is told once, with the damaged file kept as it was.
        const std::optional<ConfigReset> notice = take_config_reset_notice();
        QVERIFY(notice);
        // The name ends in the pinned date and time, 2026-12-15 at 11:00:00.
        QCOMPARE(notice->kept_as, home.data("config.ini.damaged-20261215-110000"));
        for (const QString& key : reset)
            QVERIFY2(notice->reset.contains(key), qPrintable(key));
        // The reverse check: a key that the damaged file did contain must not be reported as
        // reset. From "general/language=de" this takes "language" and looks for "language =" in
        // the content. Keys written with a colon do not match and are passed over.
        for (const QString& pair : expected)
            if (content.contains(pair.section('/', 1).section('=', 0, 0).toUtf8() + " ="))
                QVERIFY2(!notice->reset.contains(pair.section('=', 0, 0)), qPrintable(pair));
        // Taking the notice uses it up, so a second call finds none.
        QVERIFY(!take_config_reset_notice());
        // The kept copy has to match the damaged file byte for byte, since it is the only place
        // where the dropped lines survive.
        QCOMPARE(read_bytes(notice->kept_as), content);
        QVERIFY(QFileInfo::exists(home.data(QStringLiteral("alice.ini"))));
        const QStringList log = general_log_lines();
        // The log has to name the kept file as well, at error level, for anyone who missed the
        // notice.
        QVERIFY(std::any_of(log.begin(), log.end(), [](const QString& line) {
            return line.contains(QStringLiteral(" ERROR ")) &&
                   line.contains(QStringLiteral("config.ini.damaged-20261215-110000"));
        }));
    }

    // Out of reach is not broken: the file stays, and the failure names it.
    void a_config_that_cannot_be_read_is_left_alone()
    {
        TestHome home;
        QVERIFY(setup_data_directory());
        // A directory at the place of the file makes the read fail on every system and for every
        // user.
        QVERIFY(QDir().mkpath(CONFIG_PATH())); // opens for no one, not even root
        const Status made = init_config();
        QVERIFY(!made);
        QVERIFY2(made.error().contains(QDir::toNativeSeparators(CONFIG_PATH())), qPrintable(made.error()));
        // Unlike a damaged file, the entry must not be renamed or replaced, and the next line
        // makes sure that no reset is announced.
        QVERIFY(QFileInfo(CONFIG_PATH()).isDir());
        QVERIFY(!take_config_reset_notice());
        // Clears the way, because the second half writes a real file to the same path.
        QDir(CONFIG_PATH()).removeRecursively();
#if !defined(Q_OS_WIN)          // Windows has no read permission that QFile can take away
        // The second half needs a file whose permissions really stop the read, which they do not
        // for root.
        if (::geteuid() != 0) { // root reads whatever its permissions say
            write_bytes(CONFIG_PATH(), "[meta]\nusername = ann\n[general]\n");
            // Leaves the file writable but not readable. Writing defaults over it would succeed,
            // so the comparison below shows that the program did not try.
            QFile::setPermissions(CONFIG_PATH(), QFileDevice::WriteOwner);
            QVERIFY(!init_config());
            // Reading has to be allowed again before the test itself can look at the content.
            QFile::setPermissions(CONFIG_PATH(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            QCOMPARE(read_bytes(CONFIG_PATH()), QByteArray("[meta]\nusername = ann\n[general]\n"));
        }
#endif
    }

    void logout_and_sign_in_as_the_same_user()
    {
        TestHome home;
        start_program();
        config().update([](IniDocument& d) {
            d.set(META, "initialized", "yes");
            // The blanks around the name are deliberate: the saved file must be named after the
            // trimmed name.
            d.set(META, "username", "  alice@example.com ");
            d.set(META, "computer_id", "42");
            d.set(META, "auth_token", "token-one");
            d.set(GENERAL, "backup_schedule", "Manual");
            d.set("inclusions", "paths", "/home/alice,/srv");
        });
        // Logging out moves the configuration: it appears under the user's name and config.ini
        // disappears.
        QVERIFY(copy_config_with_username());
        const QString saved = home.data(QStringLiteral("alice@example.com.ini"));
        QVERIFY(QFileInfo::exists(saved));
        QVERIFY(!QFileInfo::exists(CONFIG_PATH()));
        // The token is blanked in the saved file, so signing in again needs a new one. The next
        // line makes sure the old token is nowhere else in the file.
        QVERIFY(read_bytes(saved).contains(native_text("auth_token = \n")));
        QVERIFY(!read_bytes(saved).contains("token-one"));
        // A late save from a worker must not bring config.ini back before the restart.
        QVERIFY(save_config());
        // The save above reported success without writing anything. That holds until the next
        // start, which creates config.ini again.
        QVERIFY(!QFileInfo::exists(CONFIG_PATH()));

        // The relaunched program: fresh configuration, then the sign-in of the same user.
        start_program();
        // The new start must show no trace of the former user: the values still in memory at
        // logout are gone as well.
        QCOMPARE(read_bytes(CONFIG_PATH()), native_text(FRESH_FILE));
        // At sign-in the name and the new token are set first; the restore then has to bring back
        // everything else around them.
        config().update([](IniDocument& d) {
            d.set(META, "username", "alice@example.com");
            d.set(META, "auth_token", "token-two");
        });
        QVERIFY(is_user_config_path_exists("alice@example.com"));
        QVERIFY(restore_config_from_username("alice@example.com"));
        // The restore uses up the saved file, so the settings exist in one place only.
        QVERIFY(!QFileInfo::exists(saved));
        // The saved file has a blank token, which must not replace the one just received.
        QCOMPARE(config().value(META, "auth_token"), QStringLiteral("token-two"));
        QCOMPARE(config().value(META, "computer_id"), QStringLiteral("42"));
        QCOMPARE(config().value(GENERAL, "backup_schedule"), QStringLiteral("Manual"));
        QCOMPARE(config().value("inclusions", "paths"), QStringLiteral("/home/alice,/srv"));
        // Nothing set this after the restart, so "yes" can only have come from the saved file.
        QVERIFY(client_initialized());
        QVERIFY(read_bytes(CONFIG_PATH()).contains(native_text("auth_token = token-two\n")));
    }

    void logout_and_sign_in_as_another_user()
    {
        TestHome home;
        start_program();
        config().update([](IniDocument& d) {
            d.set(META, "initialized", "yes");
            d.set(META, "username", "alice");
            d.set(GENERAL, "language", "fr");
        });
        QVERIFY(copy_config_with_username());
        // Keeps the bytes of the first user's file, to show at the end that another user's sign-in
        // did not touch it.
        const QByteArray alice = read_bytes(home.data(QStringLiteral("alice.ini")));

        start_program();
        config().update([](IniDocument& d) {
            d.set(META, "username", "bob");
            d.set(META, "auth_token", "bob-token");
        });
        QVERIFY(!is_user_config_path_exists("bob"));
        // With no saved file for this user the restore fails and leaves the fresh configuration in
        // place, as the next two lines show: the first user's "fr" and "yes" do not carry over.
        QVERIFY(!restore_config_from_username("bob"));
        QCOMPARE(config().value(GENERAL, "language"), QStringLiteral("en"));
        QVERIFY(!client_initialized());
        QCOMPARE(read_bytes(home.data(QStringLiteral("alice.ini"))), alice);
    }

    void logout_without_a_user_name_keeps_everything()
    {
        TestHome home;
        start_program();
        // A name of blanks only counts as no name. The refusal has to come before anything is
        // moved, since there would be no file name to find the settings under again.
        config().set(META, "username", "   ");
        const Status result = copy_config_with_username();
        QVERIFY(!result);
        QCOMPARE(result.error(), QStringLiteral("Username is not set in config."));
        QVERIFY(QFileInfo::exists(CONFIG_PATH()));
        // Also rules out a stray file made from the blank name.
        QCOMPARE(QDir(home.data()).entryList({"*.ini"}), QStringList{"config.ini"});
    }

    void user_name_to_file_name_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain") << "alice"
                               << "alice.ini";
        QTest::newRow("e-mail") << "alice@example.com"
                                << "alice@example.com.ini";
        QTest::newRow("non-ASCII") << "Zoë Ünal"
                                   << "Zoë Ünal.ini";
        // A lone percent sign cannot come from any other name, because a percent sign in a name is
        // itself escaped as %25.
        QTest::newRow("empty") << ""
                               << "%.ini";
        QTest::newRow("dot") << "."
                             << "%2E.ini";
        QTest::newRow("dot dot") << ".."
                                 << "%2E%2E.ini";
        // Only the slashes are escaped. Without them the two leading dots are ordinary characters
        // and cannot lead out of the directory.
        QTest::newRow("slash") << "../etc/passwd"
                               << "..%2Fetc%2Fpasswd.ini";
        QTest::newRow("backslash") << "..\\windows"
                                   << "..%5Cwindows.ini";
        QTest::newRow("windows forbidden") << "a<b>c:d\"e|f?g*h"
                                           << "a%3Cb%3Ec%3Ad%22e%7Cf%3Fg%2Ah.ini";
        QTest::newRow("control character") << QString("a\nb") << "a%0Ab.ini";
        QTest::newRow("percent") << "100%"
                                 << "100%25.ini";
        // Windows drops dots and blanks at the end of a name, so a last character of that kind is
        // escaped.
        QTest::newRow("trailing dot") << "bob."
                                      << "bob%2E.ini";
        QTest::newRow("trailing space") << "bob "
                                        << "bob%20.ini";
        // Windows reserves such names whatever the extension. Escaping the first letter is enough
        // to break the match: C is 43 in hexadecimal.
        QTest::newRow("device name") << "CON"
                                     << "%43ON.ini";
        // The reserved part is what stands before the first dot, so "nul.x" is caught as well.
        QTest::newRow("device name with dot") << "nul.x"
                                              << "%6Eul.x.ini";
        QTest::newRow("com port") << "com1"
                                  << "%63om1.ini";
        // Only a single digit after "com" makes a device name, so this one stays as it is.
        QTest::newRow("not a com port") << "com10"
                                        << "com10.ini";
        // Would give config.ini on a file system that ignores case, and so collide with the
        // configuration in use.
        QTest::newRow("the configuration itself") << "Config"
                                                  << "%43onfig.ini";
    }
    void user_name_to_file_name()
    {
        QFETCH(QString, username);
        QFETCH(QString, file);
        TestHome home;
        QCOMPARE(user_config_file_name(username), file);
        const QFileInfo path(user_config_path(username));
        // Whatever the name contains, the file has to lie directly in the data directory.
        QCOMPARE(path.absolutePath(), QFileInfo(home.data()).absoluteFilePath());
        QCOMPARE(path.fileName(), file);
    }

    void user_name_mapping_never_joins_two_names()
    {
        // Many entries pair a name with one that already looks like its escaped form. "a/b"
        // becomes "a%2Fb", so the literal "a%2Fb" must become something else. The two long names
        // differ only in their last character, which shortening must not lose.
        const QStringList names = {"",
                                   "%",
                                   ".",
                                   "..",
                                   "%2E",
                                   "a/b",
                                   "a%2Fb",
                                   "con",
                                   "%63on",
                                   "config",
                                   "x.",
                                   "x%2E",
                                   "alice",
                                   "Alice",
                                   QString(300, QLatin1Char('a')),
                                   QString(300, QLatin1Char('a')) + "b"};
        QSet<QString> files;
        for (const QString& name : names)
            files.insert(user_config_file_name(name));
        // A set drops duplicates, so equal sizes mean that no two names share a file.
        QCOMPARE(files.size(), names.size());
    }

    void odd_user_names_log_out_and_back_in()
    {
        TestHome home;
        // The domain with its @ has 12 characters, and 242 plus 12 makes 254.
        const QString long_mail = QString(242, QLatin1Char('a')) + QStringLiteral("@example.com"); // 254
        // The character takes 3 bytes in UTF-8, so 90 of them exceed a limit of 255 bytes although
        // the name has few characters.
        const QString cjk = QString(90, QChar(0x6F22));        // 270 bytes
        // Short as typed, but each slash turns into the three characters %2F, and 80 times 3 is
        // 240.
        const QString escaped = QString(80, QLatin1Char('/')); // 240 bytes
        // All names pass through the same home one after the other. The last differs from
        // long_mail only by one character at the end.
        for (const QString& name :
             {QStringLiteral("../../escape"), QStringLiteral("config"), QStringLiteral(".."), long_mail, cjk,
              escaped, long_mail + QStringLiteral("x")}) {
            start_program();
            config().update([&](IniDocument& d) {
                d.set(META, "username", name);
                // Marks the configuration with its owner, so a restore from the wrong file would
                // show below.
                d.set(GENERAL, "computer_name", "box of " + name);
            });
            QVERIFY(copy_config_with_username());
            QVERIFY(QFileInfo::exists(user_config_path(name)));
            // Counted in bytes with the extension. Common file systems allow 255 bytes for a name,
            // and the rest leaves room for additions to it.
            QVERIFY(user_config_file_name(name).toUtf8().size() <= 204);
            start_program();
            config().set(META, "auth_token", "t");
            QVERIFY(restore_config_from_username(name));
            QCOMPARE(config().value(GENERAL, "computer_name"), "box of " + name);
        }
        // Only the data directory may be in the home afterwards, so "../../escape" left nothing
        // there. The filter has to include hidden entries, because the directory's name starts
        // with a dot.
        QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 (QStringList{".stowvane"}));
    }

    // The reload skips a file it already holds; every way the file can change must still be seen.
    void reload_sees_every_change_to_the_file_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("rewritten in place, same size") << "in place";
        QTest::newRow("replaced by another file of the same size") << "renamed";
        QTest::newRow("grown") << "grown";
        QTest::newRow("memory reset, file untouched") << "reset";
    }

    void reload_sees_every_change_to_the_file()
    {
        QFETCH(QString, change);
        TestHome home;
        start_program();
        QVERIFY(config().set(GENERAL, "language", "en"));
        QVERIFY(load_config()); // in step with the file: nothing to read
        const QString path = CONFIG_PATH();
        // Both language codes have two letters, so the size stays the same and cannot give the
        // change away.
        QByteArray changed = read_bytes(path).replace("language = en", "language = de");
        // Two seconds are enough to show even where a file system stores times coarsely.
        const QDateTime later = QFileInfo(path).lastModified().addSecs(2);
        if (change == "in place") {
            // Opened without truncating, so the same file stays in place and the new bytes go over
            // the old ones.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(file.write(changed), changed.size());
            QVERIFY(file.setFileTime(later, QFileDevice::FileModificationTime));
        } else if (change == "renamed") {
            QVERIFY(replace_file_quickly(path, changed)); // another file renamed over it
        } else if (change == "grown") {
            QVERIFY(write_bytes(path, changed + "\n[extra]\nkey = 1\n"));
        } else {
            // First brings memory in step with the changed file, then empties memory only. The
            // file looks the same as at the last load, so the reload must not skip it on that
            // ground.
            QVERIFY(write_bytes(path, changed));
            QVERIFY(load_config());
            config().reset(IniDocument());
        }
        QVERIFY(load_config());
        QCOMPARE(config().value(GENERAL, "language"), QStringLiteral("de"));
    }

    void concurrent_changes_are_never_undone_by_a_reload()
    {
        TestHome home;
        start_program();
        std::atomic<bool> done{false};
        // Loads over and over while the loop below saves. A load that read the file before a
        // change and applied it afterwards would put the old value back.
        std::thread reloader([&] {
            while (!done.load())
                load_config();
        });
        // Failures are collected here and checked after the join. A failing QVERIFY inside the
        // loop would return while the thread still runs, and destroying a joinable std::thread
        // ends the program.
        bool all_kept = true;
        for (int i = 0; i < 300; ++i) {
            const QString value = QString::number(i);
            config().set(GENERAL, "max_upload_kibs", value);
            all_kept = all_kept && config().value(GENERAL, "max_upload_kibs") == value;
        }
        // Has to be set before the join, or the reloader would never leave its loop.
        done = true;
        reloader.join();
        QVERIFY(all_kept);
        // The last value, 299, must also have reached the disk and not only memory.
        QVERIFY(read_bytes(CONFIG_PATH()).contains(native_text("max_upload_kibs = 299\n")));
    }

    void initialized_is_read_as_a_boolean_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("initialized");
        QTest::newRow("yes") << "yes" << true;
        // The case of the word and the choice between "yes" and "true" make no difference.
        QTest::newRow("True") << "True" << true;
        QTest::newRow("no") << "no" << false;
        // A word that is no boolean counts as not initialized and does not raise an error.
        QTest::newRow("garbage") << "maybe" << false;
    }
    void initialized_is_read_as_a_boolean()
    {
        QFETCH(QString, value);
        QFETCH(bool, initialized);
        TestHome home;
        start_program();
        config().set(META, "initialized", value);
        QCOMPARE(client_initialized(), initialized);
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
