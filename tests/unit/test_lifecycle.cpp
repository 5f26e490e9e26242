/*
 * Checks how the arguments are read, what a restart would launch, and how a running copy is named
 * and addressed. The system, the paths and whether a bundle exists are passed in as plain values,
 * so the rules for Windows, macOS and other systems are all checked on whatever machine runs the
 * tests. No program is started and no socket is opened: the checks look at returned plans, names
 * and bytes.
 */
#include "platform/instancechannel.h"
#include "platform/lifecycle.h"

#include <QtTest>

class TestLifecycle : public QObject
{
    Q_OBJECT
private slots:
    // Arguments that are not recognised are collected as given and in order, and they do not stop
    // the known flags from being read.
    void command_line_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<bool>("no_reload");
        QTest::addColumn<QStringList>("unknown");
        QTest::newRow("none") << QStringList{} << false << false << QStringList{};
        QTest::newRow("both, as the agents start it")
            << QStringList{"--open-minimized", "--no-reload-scripts"} << true << true << QStringList{};
        QTest::newRow("repeated flag")
            << QStringList{"--open-minimized", "--open-minimized"} << true << false << QStringList{};
        QTest::newRow("unknown flag") << QStringList{"--bogus"} << false << false << QStringList{"--bogus"};
        // A flag must match exactly. With a value attached it is unknown, and the setting stays
        // off.
        QTest::newRow("flag with a value")
            << QStringList{"--open-minimized=yes"} << false << false << QStringList{"--open-minimized=yes"};
        // Both the option and its value end up as unknown, so neither is taken out on Qt's behalf.
        QTest::newRow("Qt's own option is not honoured") << QStringList{"-platform", "offscreen"} << false
                                                         << false << QStringList{"-platform", "offscreen"};
        QTest::newRow("mixed") << QStringList{"--no-reload-scripts", "file.txt"} << false << true
                               << QStringList{"file.txt"};
    }
    void command_line()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, minimized);
        QFETCH(bool, no_reload);
        QFETCH(QStringList, unknown);
        const CommandLine line = parse_command_line(arguments);
        QCOMPARE(line.open_minimized, minimized);
        QCOMPARE(line.no_reload_scripts, no_reload);
        QCOMPARE(line.unknown, unknown);
    }

    void usage_names_both_options()
    {
        const QString usage = usage_text(QStringLiteral("stowvane"));
        QVERIFY(usage.startsWith(QStringLiteral("usage: stowvane")));
        QVERIFY(usage.contains(QStringLiteral("--open-minimized")));
        QVERIFY(usage.contains(QStringLiteral("--no-reload-scripts")));
    }

    // The system travels as an int and is cast back to Os in the test. When nothing is to be
    // launched, the program and arguments are empty and the wait is 0.
    void relaunch_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("bundle_exists");
        QTest::addColumn<bool>("launch");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("launch_arguments");
        QTest::addColumn<int>("wait_ms");

        // The program path has a blank in it and carries no quotes, since program and arguments
        // are kept as separate strings.
        QTest::newRow("windows keeps the arguments")
            << int(Os::Windows) << "C:/Program Files/Stowvane/stowvane.exe"
            << QStringList{"--open-minimized", "--no-reload-scripts"} << false << true
            << "C:/Program Files/Stowvane/stowvane.exe"
            << QStringList{"--open-minimized", "--no-reload-scripts"} << 2000;
        QTest::newRow("windows argument with shell characters is passed as it is")
            << int(Os::Windows) << "C:/Stowvane/stowvane.exe" << QStringList{"a & calc"} << false << true
            << "C:/Stowvane/stowvane.exe" << QStringList{"a & calc"} << 2000;
        // The plan runs the system's "open" on the bundle, not on the executable inside it, and
        // "-n" asks for a new instance even while one is running. The original arguments are
        // dropped.
        QTest::newRow("mac opens a new instance of the bundle without arguments")
            << int(Os::Mac) << "/Applications/Stowvane.app/Contents/MacOS/Stowvane"
            << QStringList{"--open-minimized"} << true << true << "open"
            << QStringList{"-n", "/Applications/Stowvane.app"} << 2000;
        QTest::newRow("mac without a bundle launches nothing")
            << int(Os::Mac) << "/tmp/x/y/Stowvane" << QStringList{} << false << false << "" << QStringList{}
            << 0;
        // The bundle flag is true here and false in the Windows rows, yet all of them launch: it
        // matters on macOS alone.
        QTest::newRow("linux launches the executable with its arguments")
            << int(Os::Other) << "/usr/bin/stowvane" << QStringList{"--open-minimized"} << true << true
            << "/usr/bin/stowvane" << QStringList{"--open-minimized"} << 2000;
    }
    void relaunch()
    {
        QFETCH(int, os);
        QFETCH(QString, executable);
        QFETCH(QStringList, arguments);
        QFETCH(bool, bundle_exists);
        QFETCH(bool, launch);
        QFETCH(QString, program);
        QFETCH(QStringList, launch_arguments);
        QFETCH(int, wait_ms);
        const RelaunchPlan plan = plan_relaunch(Os(os), executable, arguments, bundle_exists);
        QCOMPARE(plan.launch, launch);
        QCOMPARE(plan.program, program);
        QCOMPARE(plan.arguments, launch_arguments);
        QCOMPARE(plan.wait_ms, wait_ms);
    }

    void bundle_path_is_two_folders_up()
    {
        // Removing the file name leaves the MacOS folder; two steps up, past Contents, is the
        // bundle.
        QCOMPARE(mac_bundle_path(QStringLiteral("/Applications/Stowvane.app/Contents/MacOS/Stowvane")),
                 QStringLiteral("/Applications/Stowvane.app"));
    }

    // Where a running copy listens: its own data folder when a Unix socket path fits, otherwise a
    // name of its own per data folder; only one exact line is a request.
    void the_instance_channel()
    {
        QCOMPARE(instance_server_name("/home/ann/.stowvane", Os::Other),
                 QStringLiteral("/home/ann/.stowvane/control.sock"));
        // The folder is 136 characters long, and with "/control.sock" the path would be 149. A
        // Unix socket address holds about 108 bytes on Linux and 104 on macOS, so a bare name
        // takes its place.
        const QString deep = "/home/" + QString(120, 'a') + "/.stowvane";
        const QString named = instance_server_name(deep, Os::Other);
        QVERIFY(named.startsWith("stowvane-") && !named.contains('/'));
        // One more character at the end of the folder gives another name, so copies with different
        // data folders do not reach each other.
        QVERIFY(named != instance_server_name(deep + "2", Os::Other));
        QCOMPARE(instance_server_name(deep, Os::Mac), named);
        // This path is short, but Windows gets a name anyway, as local sockets there are named
        // pipes and not files in a folder.
        QVERIFY(instance_server_name("C:/Users/ann/.stowvane", Os::Windows).startsWith("stowvane-"));
        // Never in the shared temporary folder where the session has a private one.
        QCOMPARE(instance_server_name(deep, Os::Other, "/run/user/1000"),
                 "/run/user/1000/" + named + ".sock");
        // The session folder changes nothing on Windows: the name is the same with and without it.
        QCOMPARE(instance_server_name("C:/Users/ann/.stowvane", Os::Windows, "/run/user/1000"),
                 instance_server_name("C:/Users/ann/.stowvane", Os::Windows));

        const QByteArray request = instance_request_bytes(InstanceRequest::ShowControlPanel);
        QCOMPARE(parse_instance_request(request), InstanceRequest::ShowControlPanel);
        // One byte too few, one too many, a change of case and a different line must all be
        // refused, as must empty input.
        for (const QByteArray& other :
             {QByteArray(), request.chopped(1), request + "x", request.toUpper(), QByteArray("show\n")})
            QCOMPARE(parse_instance_request(other), std::nullopt);
        // A reader that gets the bytes in pieces can wait while they are a beginning of the
        // request. A complete request, or a byte that cannot start one, means there is nothing
        // more to wait for.
        QVERIFY(instance_request_may_continue(request.left(4)));
        QVERIFY(!instance_request_may_continue(request));
        QVERIFY(!instance_request_may_continue("x"));
    }
};

// The core application is enough here, as no test opens a window.
QTEST_GUILESS_MAIN(TestLifecycle)
#include "test_lifecycle.moc"
