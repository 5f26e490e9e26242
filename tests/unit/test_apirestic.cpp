#include "engine/apirestic.h"
#include "engine/includefile.h"
#include "engine/operations.h"

#include <QtTest>

namespace {
Computer rest_computer()
{
    Computer c;
    c.id = 42;
    c.user_id = 7;
    c.uuid = QStringLiteral("ann@example.com/host");
    c.restic_username = QStringLiteral("ann@example.com");
    c.restic_password = QStringLiteral("p@ss:wörd/1");
    c.storage = {
        StorageLocation{QStringLiteral("backup"), QStringLiteral("https://store.example:8000"), {}, {}}};
    return c;
}

Computer s3_computer()
{
    Computer c = rest_computer();
    c.storage = {StorageLocation{QStringLiteral("backup_ceph"), QStringLiteral("https://s3.example"),
                                 QStringLiteral("KEYID-4711"), QStringLiteral("s3cr3t-value")}};
    return c;
}

EngineContext context(Os os)
{
    return EngineContext{os, QStringLiteral("/home/ann/.stowvane"), QStringLiteral("/Users/ann"),
                         QStringLiteral("C:\\Windows"), QString()};
}
} // namespace

class TestApiRestic : public QObject
{
    Q_OBJECT
private slots:
    void repository_address()
    {
        QCOMPARE(restic_repository(rest_computer()),
                 QStringLiteral("rest:https://ann%40example.com:p%40ss%3Aw%C3%B6rd%2F1@store.example:8000/"
                                "ann@example.com/host/"));
        QCOMPARE(restic_repository(s3_computer()), QStringLiteral("s3:https://s3.example/7-42"));
        Computer odd = s3_computer();
        odd.storage.first().upload_url = QStringLiteral("https://s3.example/%1%2");
        QCOMPARE(restic_repository(odd), QStringLiteral("s3:https://s3.example/%1%2/7-42"));
        Computer other = rest_computer();
        other.storage.first().type = QStringLiteral("ftp");
        QCOMPARE(restic_repository(other), QString());
        other.storage.clear();
        QCOMPARE(restic_repository(other), QString());
    }

    // Every piece of the path is encoded, so that no name can end the address early or break it.
    void repository_path_is_encoded_data()
    {
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QString>("path");
        QTest::newRow("percent not followed by hex") << "ali%zz@example.com/host"
                                                     << "ali%25zz@example.com/host";
        QTest::newRow("hash and question mark") << "a#b?c@example.com/my host"
                                                << "a%23b%3Fc@example.com/my%20host";
        QTest::newRow("plain") << "ann@example.com/host"
                               << "ann@example.com/host";
    }
    void repository_path_is_encoded()
    {
        QFETCH(QString, uuid);
        QFETCH(QString, path);
        Computer computer = rest_computer();
        computer.uuid = uuid;
        const QString address = restic_repository(computer);
        QVERIFY2(address.endsWith("@store.example:8000/" + path + "/"), qPrintable(address));
        const QUrl url(address.mid(5), QUrl::StrictMode);
        QVERIFY2(url.isValid(), qPrintable(url.errorString()));
        QCOMPARE(url.path(), "/" + uuid + "/");
        QCOMPARE(url.password(), computer.restic_password);
    }

    void engine_text_loses_user_parts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("redacted");
        QTest::newRow("rest address")
            << "Fatal: parse rest:https://ann%40x.com:p%40ss@store:8000/ann@x.com/h/ failed"
            << "Fatal: parse rest:https://store:8000/ann@x.com/h/ failed";
        QTest::newRow("two addresses") << "http://u:p@a/ and s3:https://k:s@b?x"
                                       << "http://a/ and s3:https://b?x";
        QTest::newRow("user only") << "ftp://ann@host"
                                   << "ftp://host";
        QTest::newRow("no address") << "a@b: permission denied"
                                    << "a@b: permission denied";
        QTest::newRow("already hidden") << "rest:http://ann:***@127.0.0.1:1/"
                                        << "rest:http://127.0.0.1:1/";
    }
    void engine_text_loses_user_parts()
    {
        QFETCH(QString, text);
        QFETCH(QString, redacted);
        QCOMPARE(redact_engine_text(text), redacted);
        QCOMPARE(redact_engine_text(text.toUtf8()), redacted.toUtf8());
    }

    // An engine given no password would ask for one: nothing starts, and the time limits hold.
    void commands_without_a_password_are_refused()
    {
        Computer computer = rest_computer();
        computer.restic_password.clear();
        const EngineCommand command = engine_command(computer, EngineOperation::Snapshots, {"snapshots"},
                                                     EngineSettings(), context(Os::Other));
        QCOMPARE(command.refusal,
                 QStringLiteral("The engine was not started: the repository password is empty."));
        const FinishedProcess finished = run_engine_wait(command, CaptureOutput | CaptureErrors);
        QVERIFY(!finished.started);
        QCOMPARE(finished.error, command.refusal);
        QVERIFY(engine_command(rest_computer(), EngineOperation::Snapshots, {}, EngineSettings(),
                               context(Os::Other))
                    .refusal.isEmpty());
        QCOMPARE(
            engine_command(rest_computer(), EngineOperation::Unlock, {}, EngineSettings(), context(Os::Other))
                .time_limit_ms,
            5 * 60 * 1000);
        QCOMPARE(engine_time_limit_ms(EngineOperation::Backup), 0);
    }

    // The repository password must not travel in the clear: plain http only to this computer.
    void storage_addresses_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("refused");
        QTest::newRow("https") << "backup"
                               << "https://store.example:8000" << false;
        QTest::newRow("http on loopback") << "backup"
                                          << "http://127.0.0.1:8000" << false;
        QTest::newRow("http on localhost") << "backup"
                                           << "http://localhost:8000" << false;
        QTest::newRow("http on IPv6 loopback") << "backup"
                                               << "http://[::1]:8000" << false;
        QTest::newRow("http elsewhere") << "backup"
                                        << "http://store.example:8000" << true;
        QTest::newRow("http on a private address") << "backup"
                                                   << "http://192.168.1.5" << true;
        QTest::newRow("s3 without a scheme speaks https") << "backup_ceph"
                                                          << "s3.example" << false;
        QTest::newRow("s3 over http elsewhere") << "backup_ceph"
                                                << "http://s3.example" << true;
        QTest::newRow("no scheme that can be spoken") << "backup"
                                                      << "ftp://store.example" << true;
    }
    void storage_addresses()
    {
        QFETCH(QString, type);
        QFETCH(QString, address);
        QFETCH(bool, refused);
        Computer computer = type == "backup" ? rest_computer() : s3_computer();
        computer.storage.first().upload_url = address;
        const EngineCommand command =
            engine_command(computer, EngineOperation::Backup, {}, EngineSettings(), context(Os::Other));
        QCOMPARE(!command.refusal.isEmpty(), refused);
        QVERIFY(!command.refusal.contains("p@ss") && !command.refusal.contains("p%40ss"));
    }

    void environment_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<bool>("s3");
        QTest::addColumn<int>("operation");
        QTest::addColumn<QStringList>("names");
        const QStringList rest = {"RESTIC_CACHE_DIR", "RESTIC_PASSWORD", "RESTIC_REPOSITORY",
                                  "RESTIC_REST_PASSWORD", "RESTIC_REST_USERNAME"};
        const QStringList s3 = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "RESTIC_CACHE_DIR",
                                "RESTIC_PASSWORD", "RESTIC_REPOSITORY"};
        QTest::newRow("other, rest, snapshots")
            << int(Os::Other) << false << int(EngineOperation::Snapshots) << rest;
        QTest::newRow("other, rest, backup")
            << int(Os::Other) << false << int(EngineOperation::Backup) << QStringList{"GOMAXPROCS"} + rest;
        QTest::newRow("other, s3, prune")
            << int(Os::Other) << true << int(EngineOperation::Prune)
            << QStringList{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "GOMAXPROCS",
                           "RESTIC_CACHE_DIR",  "RESTIC_PASSWORD",       "RESTIC_REPOSITORY"};
        QTest::newRow("windows, rest, restore") << int(Os::Windows) << false << int(EngineOperation::Restore)
                                                << rest + QStringList{"SYSTEMROOT", "TEMP", "TMP"};
        QTest::newRow("mac, s3, init")
            << int(Os::Mac) << true << int(EngineOperation::Init)
            << QStringList{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "HOME",  "RESTIC_CACHE_DIR",
                           "RESTIC_PASSWORD",   "RESTIC_REPOSITORY",     "TMPDIR"};
    }
    void environment()
    {
        QFETCH(int, os);
        QFETCH(bool, s3);
        QFETCH(int, operation);
        QFETCH(QStringList, names);
        EngineSettings settings;
        settings.num_backup_threads = QStringLiteral("5");
        const auto env = restic_environment(s3 ? s3_computer() : rest_computer(), EngineOperation(operation),
                                            settings, context(Os(os)));
        QCOMPARE(env.keys(), names);
        QCOMPARE(env.value("RESTIC_PASSWORD"), QStringLiteral("p@ss:wörd/1"));
        QCOMPARE(env.value("RESTIC_CACHE_DIR"), QStringLiteral("/home/ann/.stowvane/cache"));
        if (env.contains("GOMAXPROCS"))
            QCOMPARE(env.value("GOMAXPROCS"), QStringLiteral("5"));
        if (env.contains("TMP"))
            QCOMPARE(env.value("TEMP"), QStringLiteral("/home/ann/.stowvane/tmp"));
        if (env.contains("SYSTEMROOT"))
            QCOMPARE(env.value("SYSTEMROOT"), QStringLiteral("C:\\Windows"));
        if (env.contains("HOME"))
            QCOMPARE(env.value("HOME"), QStringLiteral("/Users/ann"));
        if (s3) {
            QCOMPARE(env.value("AWS_ACCESS_KEY_ID"), QStringLiteral("KEYID-4711"));
            QCOMPARE(env.value("AWS_SECRET_ACCESS_KEY"), QStringLiteral("s3cr3t-value"));
        }
    }

    void command_lines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        EngineSettings cached;
        EngineSettings uncached;
        uncached.use_cache = "False";
        uncached.max_upload_kibs = "512";
        uncached.cache_ttl_in_days = "9";
        EngineSettings connected;
        connected.backup_connected_file_systems = "Yes";
        const QString inc = "/d/inclusions.txt";
        const QString exc = "/d/exclusions.txt";
        const QString backup =
            "backup --json --files-from-verbatim /d/inclusions.txt --iexclude-file /d/exclusions.txt";
        QTest::newRow("init") << init_arguments() << "init";
        QTest::newRow("backup, other")
            << backup_arguments(cached, Os::Other, inc, exc) << backup + " --limit-upload 0";
        QTest::newRow("backup, windows never crosses")
            << backup_arguments(cached, Os::Windows, inc, exc) << backup + " --limit-upload 0";
        QTest::newRow("backup, mac stays on one file system")
            << backup_arguments(cached, Os::Mac, inc, exc) << backup + " --limit-upload 0 --one-file-system";
        QTest::newRow("backup, mac may cross")
            << backup_arguments(connected, Os::Mac, inc, exc) << backup + " --limit-upload 0";
        QTest::newRow("backup, no cache, mac") << backup_arguments(uncached, Os::Mac, inc, exc)
                                               << backup + " --limit-upload 512 --no-cache --one-file-system";
        QTest::newRow("snapshots") << snapshots_arguments(cached) << "snapshots --json --no-lock";
        QTest::newRow("snapshots, no cache")
            << snapshots_arguments(uncached) << "snapshots --json --no-lock --no-cache";
        QTest::newRow("ls") << ls_arguments("abc", cached) << "ls abc --json --no-lock";
        QTest::newRow("ls, no cache")
            << ls_arguments("abc", uncached) << "ls abc --json --no-lock --no-cache";
        QTest::newRow("restore of some paths")
            << restore_arguments("abc", "/t", "/data/tmp/paths.txt", uncached)
            << "restore --target /t --verbose --json --no-cache --include-file /data/tmp/paths.txt -- abc";
        QTest::newRow("restore of the whole snapshot, waiting for a lock")
            << restore_arguments("abc", "/t", {}, cached, true)
            << "restore --target /t --verbose --json --retry-lock 5m -- abc";
        QTest::newRow("dump, quiet: nothing but the file on the output")
            << dump_arguments("abc", "/d/-x", cached) << "dump --quiet --retry-lock 5m -- abc /d/-x";
        QTest::newRow("repair packs") << repair_packs_arguments({"p1", "p2"}) << "repair packs -- p1 p2";
        QTest::newRow("repair index") << repair_index_arguments() << "repair index";
        QTest::newRow("tag") << tag_arguments("initial", "abc") << "tag --add initial abc";
        QTest::newRow("prune always without cache") << prune_arguments() << "prune --no-cache";
        QTest::newRow("forget") << forget_arguments()
                                << "forget --json --keep-tag initial --keep-tag paths_change --keep-last 10 "
                                   "--keep-within-hourly 7d --keep-within-daily 50y";
        QTest::newRow("forget, full policy")
            << forget_arguments({"1", "2h", "3d", "4w", "5m", "6y"})
            << "forget --json --keep-tag initial --keep-tag paths_change --keep-last 1 "
               "--keep-within-hourly 2h --keep-within-daily 3d --keep-within-weekly "
               "4w --keep-within-monthly 5m --keep-within-yearly 6y";
        QTest::newRow("cache") << cache_cleanup_arguments(uncached) << "cache --max-age 9 --cleanup";
        QTest::newRow("unlock") << unlock_arguments() << "unlock --remove-all";
    }
    void command_lines()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QCOMPARE(arguments.join(' '), expected);
    }

    void restore_uses_its_own_executable_on_windows()
    {
        qputenv("STOWVANE_RESOURCES", "/res");
        const EngineCommand windows = engine_command(rest_computer(), EngineOperation::Restore, {},
                                                     EngineSettings(), context(Os::Windows));
        const EngineCommand other = engine_command(rest_computer(), EngineOperation::Restore, {},
                                                   EngineSettings(), context(Os::Other));
        const EngineCommand backup = engine_command(rest_computer(), EngineOperation::Backup, {},
                                                    EngineSettings(), context(Os::Windows));
        QCOMPARE(windows.program, QStringLiteral("/res/bin/stowvane_restore.exe"));
        QCOMPARE(other.program, QStringLiteral("/res/bin/stowvane.exe"));
        QCOMPARE(backup.program, QStringLiteral("/res/bin/stowvane.exe"));
    }

    // A CA for the storage goes before the command of every run, restore runs included; the
    // command's own arguments stay as they are.
    void a_storage_ca_comes_first()
    {
        EngineContext with_ca = context(Os::Other);
        with_ca.ca_file = QStringLiteral("/dev cloud/ca.pem");
        const QStringList ca = {QStringLiteral("--cacert"), with_ca.ca_file};
        const EngineCommand init =
            engine_command(s3_computer(), EngineOperation::Init, init_arguments(), EngineSettings(), with_ca);
        QCOMPARE(init.arguments, init_arguments());
        QCOMPARE(init.command_line(), ca + init_arguments());
        QVERIFY(init.loggable().endsWith(" --cacert \"/dev cloud/ca.pem\" init"));

        RestorePlan plan;
        plan.engine = engine_command(s3_computer(), EngineOperation::Restore, {}, EngineSettings(), with_ca);
        plan.snapshot_id = QStringLiteral("abcdef12");
        plan.target = QStringLiteral("/tmp/t");
        plan.paths = {QStringLiteral("/a")};
        QCOMPARE(plan.command("/tmp/paths.txt").command_line().mid(0, 3),
                 ca + QStringList{QStringLiteral("restore")});

        const EngineCommand without = engine_command(s3_computer(), EngineOperation::Init, init_arguments(),
                                                     EngineSettings(), context(Os::Other));
        QCOMPARE(without.command_line(), init_arguments());
    }

    void exact_include_patterns_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("posix");
        QTest::addColumn<QString>("windows");
        QTest::newRow("plain") << "/d/report.txt"
                               << "/d/report.txt"
                               << "/d/report.txt";
        QTest::newRow("star") << "/d/a*b"
                              << "/d/a[*]b"
                              << "/d/a[*]b";
        QTest::newRow("question mark") << "/d/what?"
                                       << "/d/what[?]"
                                       << "/d/what[?]";
        QTest::newRow("brackets") << "/d/report[1].txt"
                                  << "/d/report[[]1].txt"
                                  << "/d/report[[]1].txt";
        QTest::newRow("folder with brackets") << "/d/sub[dir]/x"
                                              << "/d/sub[[]dir]/x"
                                              << "/d/sub[[]dir]/x";
        QTest::newRow("double star") << "/d/**"
                                     << "/d/[*][*]"
                                     << "/d/[*][*]";
        QTest::newRow("backslash") << "/d/C:\\Users\\bob"
                                   << "/d/C:[\\\\]Users[\\\\]bob"
                                   << "/d/C:\\Users\\bob";
        QTest::newRow("windows snapshot") << "/C/Users/bob/a b.txt"
                                          << "/C/Users/bob/a b.txt"
                                          << "/C/Users/bob/a b.txt";
        QTest::newRow("undecoded byte") << QStringLiteral("/d/bad\uFFFD.txt") << "/d/bad?.txt"
                                        << "/d/bad?.txt";
        QTest::newRow("left alone") << "/d/-dash !bang {brace} 100% ]x"
                                    << "/d/-dash !bang {brace} 100% ]x"
                                    << "/d/-dash !bang {brace} 100% ]x";
    }
    void exact_include_patterns()
    {
        QFETCH(QString, path);
        QFETCH(QString, posix);
        QFETCH(QString, windows);
        QCOMPARE(exact_include_pattern(path, Os::Other), posix);
        QCOMPARE(exact_include_pattern(path, Os::Mac), posix);
        QCOMPARE(exact_include_pattern(path, Os::Windows), windows);
    }

    // Each line of the include file matches its path exactly after the engine has trimmed the line
    // and expanded "$" (the names measured with the real engine), and the file holds one line a path.
    void include_file_lines_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << "/d/report.txt"
                               << "/d/report.txt";
        QTest::newRow("a variable's name") << "/d/$HOME.txt"
                                           << "/d/$$HOME.txt";
        QTest::newRow("a price") << "/d/price$5.txt"
                                 << "/d/price$$5.txt";
        QTest::newRow("a trailing blank") << "/d/trail.txt "
                                          << "/d/trail.txt[ ]";
        QTest::newRow("two trailing blanks") << "/d/nb  "
                                             << "/d/nb[ ][ ]";
        QTest::newRow("a trailing tab") << "/d/tab\t"
                                        << "/d/tab[\t]";
        QTest::newRow("a blank inside") << "/d/a b.txt"
                                        << "/d/a b.txt";
        QTest::newRow("a line break in a name") << "/d/new\nline"
                                                << "/d/new?line";
        QTest::newRow("wildcards as well") << "/d/$a*b "
                                           << "/d/$$a[*]b[ ]";
        QTest::newRow("a comment sign") << "/d/#hash"
                                        << "/d/#hash";
    }
    void include_file_lines()
    {
        QFETCH(QString, path);
        QFETCH(QString, line);
        QCOMPARE(include_file_line(path, Os::Other), line);
        QCOMPARE(include_file_text({path, "/x"}, Os::Other), line.toUtf8() + "\n/x\n");
    }

    void logged_environment_holds_no_secret()
    {
        for (const Computer& computer : {rest_computer(), s3_computer()}) {
            const QString logged =
                loggable_environment(restic_environment(computer, EngineOperation::Backup, EngineSettings(),
                                                        context(Os::Windows)))
                    .join('\n');
            for (const QString& secret : {QStringLiteral("p@ss"), QStringLiteral("p%40ss"),
                                          QStringLiteral("KEYID-4711"), QStringLiteral("s3cr3t-value")})
                QVERIFY2(!logged.contains(secret), qPrintable(logged));
            QVERIFY(logged.contains("RESTIC_PASSWORD\n") || logged.startsWith("RESTIC_PASSWORD") ||
                    logged.contains("\nRESTIC_PASSWORD"));
        }
        const QString rest = loggable_environment(restic_environment(rest_computer(), EngineOperation::Init,
                                                                     EngineSettings(), context(Os::Other)))
                                 .join('\n');
        QVERIFY(rest.contains(
            "RESTIC_REPOSITORY=rest:https://ann%40example.com:***@store.example:8000/ann@example.com/host/"));
    }
};

QTEST_GUILESS_MAIN(TestApiRestic)
#include "test_apirestic.moc"
