#include "support/testenv.h"

#include "account/keyring.h"
#include "engine/engineprocess.h"
#include "platform/agents.h"
#include "platform/childprocess.h"
#include "platform/powersource.h"

#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <windows.h>

#include <wincred.h> // after windows.h, which it needs

#include <cstdio>

// What only Windows has, on the system itself: the registry, child processes without a console
// window, the Credential Manager, the profile folder, the Task Scheduler and the power status. Run
// under Wine here.

namespace {
const char* const CHILD_MODE = "STOWVANE_TEST_WINDOWS_CHILD";
const QString RUN_KEY =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

// What the system's own reg.exe says of a Run value.
QString reg_query_run(const QString& name)
{
    QProcess reg;
    reg.start(QStringLiteral("reg.exe"), {QStringLiteral("query"), RUN_KEY, QStringLiteral("/v"), name});
    if (!reg.waitForFinished(60000))
        return QStringLiteral("<no answer>");
    return QString::fromLocal8Bit(reg.readAllStandardOutput());
}

QString system_tasks_folder()
{
    return qEnvironmentVariable("SystemRoot") + QStringLiteral("\\System32\\Tasks");
}
} // namespace

class TestWindows : public QObject
{
    Q_OBJECT
private slots:
    void the_run_key_is_written_to_the_registry()
    {
        const QString value = QStringLiteral("C:\\Programs\\Stowvane tést\\stowvane.exe --open-minimized");
        system_agent_actions().set_windows_run_key(QStringLiteral("StowvaneTest"), value);
        QCOMPARE(QSettings(RUN_KEY, QSettings::NativeFormat).value(QStringLiteral("StowvaneTest")).toString(),
                 value);
        const QString listed = reg_query_run(QStringLiteral("StowvaneTest"));
        QVERIFY2(listed.contains(QStringLiteral("REG_SZ")) &&
                     listed.contains(QStringLiteral("--open-minimized")),
                 qPrintable(listed));
        QSettings(RUN_KEY, QSettings::NativeFormat).remove(QStringLiteral("StowvaneTest"));
        QVERIFY(!reg_query_run(QStringLiteral("StowvaneTest")).contains(QStringLiteral("REG_SZ")));
    }

    // Every child of the client is started without a console window, and still runs and answers.
    void children_start_without_a_console_window()
    {
        QProcess child;
        prepare_child_process(child);
        QProcess::CreateProcessArguments arguments{};
        arguments.flags = 0;
        child.createProcessArgumentsModifier()(&arguments);
        QVERIFY(arguments.flags & CREATE_NO_WINDOW);
        QVERIFY(!(arguments.flags & IDLE_PRIORITY_CLASS));
        QProcess low;
        prepare_child_process(low, true);
        arguments.flags = 0;
        low.createProcessArgumentsModifier()(&arguments);
        QVERIFY(arguments.flags & CREATE_NO_WINDOW && arguments.flags & IDLE_PRIORITY_CLASS);

        // The engine layer's own start, with this program as the child.
        EngineCommand command;
        command.program = QCoreApplication::applicationFilePath();
        command.environment.insert(QString::fromLatin1(CHILD_MODE), QStringLiteral("1"));
        command.environment.insert(QStringLiteral("SystemRoot"), qEnvironmentVariable("SystemRoot"));
        command.environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        const FinishedProcess finished = run_engine_wait(command, CaptureOutput);
        QVERIFY2(finished.succeeded(), qPrintable(finished.describe()));
        QCOMPARE(finished.output, QByteArray("no console window"));
    }

    void the_password_goes_through_the_credential_manager()
    {
        QVERIFY(delete_password_from_keyring());
        QCOMPARE(get_password_from_keyring().value(), std::nullopt);
        const QString password = QStringLiteral("pässwörd with spaces \"and\" quotes");
        QVERIFY(save_password_in_keyring(password));
        QCOMPARE(get_password_from_keyring().value(), std::optional<QString>(password));
        QVERIFY(save_password_in_keyring(QStringLiteral("second")));
        QCOMPARE(get_password_from_keyring().value(), std::optional<QString>(QStringLiteral("second")));
        QVERIFY(delete_password_from_keyring());
        QCOMPARE(get_password_from_keyring().value(), std::nullopt);
        QVERIFY(delete_password_from_keyring()); // nothing there is no failure
    }

    // A client before this one kept the password under the bare name "account": it is read once, moved
    // to the client's own name, and the old entry goes.
    void the_password_under_the_old_name_is_moved()
    {
        QVERIFY(delete_password_from_keyring());
        CREDENTIALW old = {};
        old.Type = CRED_TYPE_GENERIC;
        wchar_t name[] = L"account";
        old.TargetName = name;
        const QByteArray blob = QStringLiteral("old-secret").toUtf8();
        old.CredentialBlobSize = DWORD(blob.size());
        old.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.constData()));
        old.Persist = CRED_PERSIST_LOCAL_MACHINE;
        QVERIFY(::CredWriteW(&old, 0));
        QCOMPARE(get_password_from_keyring().value(), std::optional<QString>(QStringLiteral("old-secret")));
        PCREDENTIALW found = nullptr;
        QVERIFY(!::CredReadW(L"account", CRED_TYPE_GENERIC, 0, &found));
        QVERIFY(::CredReadW(L"Stowvane/account", CRED_TYPE_GENERIC, 0, &found));
        ::CredFree(found);
        QCOMPARE(get_password_from_keyring().value(), std::optional<QString>(QStringLiteral("old-secret")));
        QVERIFY(delete_password_from_keyring());
        QVERIFY(!::CredReadW(L"Stowvane/account", CRED_TYPE_GENERIC, 0, &found));
    }

    // The agents start the program that runs, wherever it was installed: the Run value names this
    // very program, which exists.
    void the_run_value_names_the_running_program()
    {
        QVERIFY(load_scripts(Os::Windows, system_agent_actions()));
        const QString value = QSettings(RUN_KEY, QSettings::NativeFormat).value(RUN_VALUE_NAME).toString();
        QVERIFY2(value.startsWith('"') && value.endsWith("\" --open-minimized --no-reload-scripts"),
                 qPrintable(value));
        const QString program = value.section('"', 1, 1);
        QVERIFY2(QFileInfo::exists(program), qPrintable(program));
        QCOMPARE(QFileInfo(program), QFileInfo(QCoreApplication::applicationFilePath()));
        unload_scripts(Os::Windows, system_agent_actions());
        QSettings(RUN_KEY, QSettings::NativeFormat).remove(RUN_VALUE_NAME);
    }

    void the_data_directory_is_in_the_profile_folder()
    {
        const QByteArray profile = qgetenv("USERPROFILE");
        QVERIFY(!profile.isEmpty());
        QCOMPARE(HOME_PATH(), QDir::fromNativeSeparators(QString::fromLocal8Bit(profile)) + "/.stowvane");
        TestHome home; // a profile folder of the test's own, as USERPROFILE says
        QVERIFY(setup_data_directory());
        QVERIFY(QFileInfo(home.path() + QStringLiteral("/.stowvane/logs")).isDir());
        QCOMPARE(CONFIG_PATH(), home.path() + QStringLiteral("/.stowvane/config.ini"));
        // Without the variable, the profile folder comes from the system.
        qunsetenv("USERPROFILE");
        QCOMPARE(home_folder(), QDir::homePath());
        qputenv("USERPROFILE", home.path().toLocal8Bit());
    }

    // Wine's Task Scheduler takes a task from XML and deletes it; creating one from /tr and querying
    // one as XML are not there, so those argument lists are checked in the agents' unit test only.
    void a_task_is_created_from_xml_and_deleted()
    {
        AgentActions& actions = system_agent_actions();
        const QString task = QStringLiteral("com.stowvane.test");
        const QString xml_path = actions.write_task_xml(
            "<?xml version=\"1.0\"?>\n<Task version=\"1.2\" "
            "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
            "<Settings><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
            "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit></Settings>"
            "<Actions><Exec><Command>C:\\windows\\notepad.exe</Command></Exec></Actions></Task>");
        QVERIFY(!xml_path.isEmpty());
        actions.run(QStringLiteral("schtasks"),
                    task_recreate_arguments(QDir::toNativeSeparators(xml_path), task), true);
        actions.remove_temporary_folder_of(xml_path);
        QVERIFY(!QFileInfo::exists(xml_path));
        const QString stored = system_tasks_folder() + QLatin1Char('\\') + task;
        QVERIFY2(QFileInfo::exists(stored), qPrintable(stored));
        actions.run(QStringLiteral("schtasks"), task_delete_arguments(task), true);
        QVERIFY(!QFileInfo::exists(stored));
    }

    // The power source asks the system, which answers: whether the computer runs on its battery, and
    // the battery's level where it has one (Wine answers from the machine it runs on).
    void the_power_source_answers()
    {
        SYSTEM_POWER_STATUS status{};
        QVERIFY(::GetSystemPowerStatus(&status));
        const std::unique_ptr<PowerSource> source = system_power_source();
        const PowerState state = source->state();
        qInfo("ACLineStatus %d, BatteryFlag %d, BatteryLifePercent %d: %s, %s", int(status.ACLineStatus),
              int(status.BatteryFlag), int(status.BatteryLifePercent),
              state.known ? (state.on_battery ? "on battery" : "on mains") : "unknown",
              state.percent ? qPrintable(QString::number(*state.percent) + QLatin1String(" %")) : "no level");
        QVERIFY(state.known);
        QCOMPARE(state.on_battery, status.ACLineStatus == 0);
        QCOMPARE(state.percent.has_value(),
                 (status.BatteryFlag & 128) == 0 && status.BatteryLifePercent <= 100);
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(CHILD_MODE)) {
        std::fputs(::GetConsoleWindow() ? "a console window" : "no console window", stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestWindows test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_windows.moc"
