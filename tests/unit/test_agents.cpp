#include "support/testenv.h"

#include "platform/agents.h"

#include <QDir>
#include <QSet>
#include <QtTest>

namespace {
// Records every action as one line; files "exist" in a set so copies and deletes can be followed.
class Recorder : public AgentActions
{
public:
    QStringList log;
    QStringList printed;
    QSet<QString> files;
    QSet<QString> missing_assets;
    QByteArray task_xml =
        "<Settings><DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries></Settings>";
    QMap<QString, QString> run_key;
    QMap<QString, QByteArray> written_xml;

    QByteArray run(const QString& program, const QStringList& arguments, bool no_window) override
    {
        log.append(
            QStringLiteral("%1%2 %3").arg(no_window ? "[no window] " : "", program, arguments.join(" | ")));
        return arguments.value(0) == "/query" ? task_xml : QByteArray();
    }
    Status copy_file(const QString& from, const QString& to) override
    {
        log.append("copy " + from + " -> " + to);
        if (missing_assets.contains(from))
            return Status::fail(from + ": no such file");
        files.insert(to);
        return Status::ok();
    }
    Status make_executable(const QString& path) override
    {
        log.append("chmod u+x " + path);
        return Status::ok();
    }
    DeleteOutcome delete_file(const QString& path, QString*) override
    {
        log.append("delete " + path);
        return files.remove(path) ? DeleteOutcome::Deleted : DeleteOutcome::NotFound;
    }
    void set_windows_run_key(const QString& name, const QString& value) override
    {
        log.append("run key " + name + " = " + value);
        run_key[name] = value;
    }
    QString write_task_xml(const QByteArray& xml) override
    {
        const QString path = QStringLiteral("/tmp/x%1/task.xml").arg(written_xml.size());
        written_xml[path] = xml;
        log.append("write " + path);
        return path;
    }
    void remove_temporary_folder_of(const QString& file) override { log.append("remove folder of " + file); }
    void print(const QString& line) override { printed.append(line); }
    QString program_path() const override
    {
        return "C:/Users/Ann Lee/AppData/Local/Programs/Stowvane/stowvane.exe";
    }
};
} // namespace

class TestAgents : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;

private slots:
    void initTestCase() { qputenv("STOWVANE_RESOURCES", "/res"); }

    // The agents start the program where the installer put it; no updater ships for Windows, and
    // the log says the task is left out.
    void windows_load()
    {
        Recorder r;
        QVERIFY(load_scripts(Os::Windows, r));
        const QString program = QDir::toNativeSeparators(r.program_path());
        const QStringList expected = {
            "run key Stowvane = \"" + program + "\" --open-minimized --no-reload-scripts",
            "[no window] schtasks /create | /tr | \"" + program +
                "\" --open-minimized --no-reload-scripts | /sc | HOURLY | /f | /tn | com.stowvane",
            "[no window] schtasks /query | /xml | /tn | com.stowvane",
            "write /tmp/x0/task.xml",
            "[no window] schtasks /create | /xml | /tmp/x0/task.xml | /f | /tn | com.stowvane",
            "remove folder of /tmp/x0/task.xml",
        };
        QCOMPARE(r.log, expected);
        QCOMPARE(r.printed, QStringList{"No updater task on Windows: updates come through the installer."});
        for (const QByteArray& xml : r.written_xml)
            QCOMPARE(xml,
                     QByteArray("<Settings><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
                                "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit></Settings>"));
    }

    // schtasks writes its definitions in UTF-16, and reads them back in the encoding they declare.
    void task_definitions_keep_their_encoding()
    {
        const QString text =
            QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?><Task>Ünïcode</Task>");
        QByteArray utf16("\xff\xfe", 2);
        for (const QChar c : text)
            utf16.append(char(c.unicode() & 0xff)).append(char(c.unicode() >> 8));
        const TaskXml decoded = decode_task_xml(utf16);
        QVERIFY(decoded.utf16);
        QCOMPARE(decoded.text, text);
        QCOMPARE(encode_task_xml(decoded), utf16);
        QCOMPARE(decode_task_xml(utf16.mid(2)).text, text); // no mark
        const TaskXml plain = decode_task_xml("\xef\xbb\xbf<Task>\xc3\x9c</Task>");
        QVERIFY(!plain.utf16);
        QCOMPARE(plain.text, QStringLiteral("<Task>\u00dc</Task>"));
        QCOMPARE(encode_task_xml(plain), QByteArray("<Task>\xc3\x9c</Task>"));

        Recorder r;
        r.task_xml = encode_task_xml(
            {QStringLiteral("<S><DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries></S>"), true});
        QVERIFY(load_scripts(Os::Windows, r));
        const TaskXml written = decode_task_xml(r.written_xml.first());
        QVERIFY(written.utf16);
        QVERIFY(written.text.contains("<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"));
    }

    void loading_twice_replaces_everything()
    {
        for (const Os os : {Os::Windows, Os::Mac}) {
            Recorder r;
            QVERIFY(load_scripts(os, r));
            const QStringList once = r.log;
            QVERIFY(load_scripts(os, r));
            QCOMPARE(r.log.size(), 2 * once.size());
            QCOMPARE(r.run_key.size(), os == Os::Windows ? 1 : 0);
            QCOMPARE(r.files.size(), os == Os::Windows ? 0 : 3);
        }
    }

    void task_definition_without_the_exact_text_is_kept()
    {
        Recorder r;
        r.task_xml = "<Settings><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries></Settings>";
        QVERIFY(load_scripts(Os::Windows, r));
        for (const QByteArray& xml : r.written_xml)
            QCOMPARE(xml, r.task_xml);
        QCOMPARE(rewrite_task_xml("a<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>b"
                                  "<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>"),
                 QStringLiteral(
                     "a<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><ExecutionTimeLimit>"
                     "PT0S</ExecutionTimeLimit>b<DisallowStartIfOnBatteries>false</"
                     "DisallowStartIfOnBatteries><ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"));
    }

    void mac_load()
    {
        Recorder r;
        QVERIFY(load_scripts(Os::Mac, r));
        const QString agents = m_home.path() + "/Library/LaunchAgents/";
        const QStringList expected = {
            "copy /res/misc/com.stowvane.plist -> " + agents + "com.stowvane.plist",
            "launchctl unload | " + agents + "com.stowvane.plist",
            "launchctl load | " + agents + "com.stowvane.plist",
            "copy /res/misc/stowvane-updater.sh -> " + m_home.data("stowvane-updater.sh"),
            "chmod u+x " + m_home.data("stowvane-updater.sh"),
            "copy /res/misc/com.stowvane.updater.plist -> " + agents + "com.stowvane.updater.plist",
            "launchctl unload | " + agents + "com.stowvane.updater.plist",
            "launchctl load | " + agents + "com.stowvane.updater.plist",
        };
        QCOMPARE(r.log, expected);
    }

    void unloading_what_is_there()
    {
        Recorder r;
        QVERIFY(load_scripts(Os::Mac, r));
        r.log.clear();
        unload_scripts(Os::Mac, r);
        QVERIFY(r.printed.isEmpty());
        QVERIFY(r.files.isEmpty());
        QCOMPARE(r.log.first(),
                 "launchctl unload | " + m_home.path() + "/Library/LaunchAgents/com.stowvane.updater.plist");

        Recorder w;
        QVERIFY(load_scripts(Os::Windows, w));
        w.log.clear();
        unload_scripts(Os::Windows, w);
        QCOMPARE(w.log, (QStringList{"[no window] schtasks /delete | /tn | com.stowvane.updater | /f",
                                     "delete " + m_home.data("stowvane-updater.exe"),
                                     "[no window] schtasks /delete | /tn | com.stowvane | /f"}));
        QCOMPARE(w.run_key.size(), 1); // the Run value stays
    }

    void unloading_when_nothing_is_registered_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<QStringList>("printed");
        const QString agents = home_folder() + "/Library/LaunchAgents/";
        QTest::newRow("windows") << int(Os::Windows)
                                 << QStringList{"File '" + home_folder() +
                                                "/.stowvane/stowvane-updater.exe' not found."};
        QTest::newRow("mac") << int(Os::Mac)
                             << QStringList{"File '" + agents + "com.stowvane.updater.plist' not found.",
                                            "File '" + agents + "com.stowvane.plist' not found."};
        QTest::newRow("other") << int(Os::Other) << QStringList{};
    }
    void unloading_when_nothing_is_registered()
    {
        QFETCH(int, os);
        QFETCH(QStringList, printed);
        Recorder r;
        unload_scripts(Os(os), r);
        QCOMPARE(r.printed, printed);
    }

    void other_systems_register_nothing()
    {
        Recorder r;
        QVERIFY(load_scripts(Os::Other, r));
        unload_scripts(Os::Other, r);
        QVERIFY(r.log.isEmpty());
    }

    void real_file_steps_print_the_messages()
    {
        // The real actions on this machine's files: copy, make executable, delete and its messages.
        AgentActions& real = system_agent_actions();
        const QString from = m_home.path() + "/asset.sh";
        const QString to = m_home.path() + "/copy.sh";
        write_bytes(from, "#!/bin/sh\n");
        QFile::setPermissions(from, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QVERIFY(real.copy_file(from, to));
        QVERIFY(real.make_executable(to));
        if (!is_windows()) // where the name alone makes a program
            QVERIFY(QFileInfo(to).permissions() & QFileDevice::ExeOwner);
        QVERIFY(!real.copy_file(m_home.path() + "/missing", to));
        QString error;
        QCOMPARE(real.delete_file(to, &error), DeleteOutcome::Deleted);
        QCOMPARE(real.delete_file(to, &error), DeleteOutcome::NotFound);
    }
};

QTEST_GUILESS_MAIN(TestAgents)
#include "test_agents.moc"
