#include "support/devcloudprocess.h"
#include "support/guitest.h"
#include "support/testenv.h"

#include "account/api.h"
#include "account/initializethread.h"
#include "backup/backupthread.h"
#include "desktop/appexit.h"
#include "desktop/application.h"
#include "desktop/logindialog.h"
#include "desktop/mainwindow.h"
#include "desktop/messagebox.h"
#include "desktop/welcomedialog.h"
#include "engine/apirestic.h"
#include "engine/engineprocess.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "foundation/util.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {
// The pid of a running engine child of this process whose command line holds `verb` (any engine
// child for an empty one), or 0. (Other
// tests may run engines at the same time.)
qint64 engine_pid(const QByteArray& verb)
{
    QDirIterator processes("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        const QString folder = processes.next();
        bool numeric = false;
        const qint64 pid = QFileInfo(folder).fileName().toLongLong(&numeric);
        if (!numeric)
            continue;
        // "pid (name) state ppid ...": the parent's pid follows the closing parenthesis.
        const QByteArray stat = read_bytes(folder + "/stat");
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1].toLongLong() != QCoreApplication::applicationPid())
            continue;
        const QList<QByteArray> words = read_bytes(folder + "/cmdline").split('\0');
        if (!words.isEmpty() && words.first().endsWith("stowvane.exe") &&
            (verb.isEmpty() || words.contains(verb)))
            return pid;
    }
    return 0;
}
} // namespace

// Faults in the middle of the road, with the real control panel, engine and devcloud: the service
// gone mid-cycle, the engine killed, the computer dropped at the service, the quota used up.
class TestFaults : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    std::unique_ptr<MainWindow> m_window;
    QList<int> m_exits;

    Computer this_computer() const { return *get_computer(config().value("meta", "computer_id")).computer; }

    int snapshot_count() const
    {
        return int(QJsonDocument::fromJson(list_snapshots(this_computer()).output).array().size());
    }

    // Presses "Backup Now" once the previous cycle has wholly ended (a press during one stops it).
    void press_backup_now()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->backup_thread() || !m_window->backup_thread()->backup_running(),
                                 120000);
        QTRY_COMPARE_WITH_TIMEOUT(get_current_status().value_or(QString()), QStringLiteral("Idle"), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(child<QPushButton>(m_window.get(), "backup_now_button")->text(),
                                  QStringLiteral("Backup Now"), 10000);
        press(child<QPushButton>(m_window.get(), "backup_now_button"));
    }

    // Presses "Backup Now" and waits until the engine's backup child is running; its pid.
    qint64 start_backup()
    {
        press_backup_now();
        qint64 pid = 0;
        [&] { QTRY_VERIFY_WITH_TIMEOUT((pid = engine_pid("backup")) != 0, 60000); }();
        return pid;
    }

    // Waits for a cycle's completion to reach the service: its last step, after every engine
    // command, so the test's own engine calls never overlap the worker's.
    void wait_for_completion(const QJsonValue& before)
    {
        QTRY_VERIFY_WITH_TIMEOUT(last_backed_up_at().value_or(before) != before, 180000);
        wait_for_the_cycle_to_end();
    }

    void wait_for_the_cycle_to_end()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->backup_thread()->backup_running(), 120000);
        QTRY_COMPARE_WITH_TIMEOUT(get_current_status().value_or(QString()), QStringLiteral("Idle"), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(engine_pid({}) == 0, 60000);
    }

    // A cycle that runs to its end and leaves one more snapshot.
    void a_cycle_succeeds()
    {
        const int before = snapshot_count();
        const QJsonValue recorded = last_backed_up_at().value_or(QJsonValue());
        start_backup();
        wait_for_completion(recorded);
        QCOMPARE(snapshot_count(), before + 1);
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        // Enough data, sent slowly enough, that a backup can be interrupted while it uploads.
        QRandomGenerator random(11);
        for (int i = 0; i < 64; ++i) {
            QByteArray bytes(256 * 1024, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
            write_bytes(m_home.path() + QStringLiteral("/Documents/part %1.bin").arg(i), bytes);
        }
        set_exit_handler([this](int code) { m_exits.append(code); });
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
        set_url_recorder([](const QUrl&) {});

        LoginDialog login;
        login.show();
        child<QLineEdit>(&login, "login_line_edit")->setText(DEVCLOUD_USER);
        child<QLineEdit>(&login, "password_line_edit")->setText(DEVCLOUD_PASSWORD);
        press(child<QPushButton>(&login, "sign_in_button"));
        QTRY_VERIFY_WITH_TIMEOUT(login.result() == QDialog::Accepted, 30000);
        WelcomeDialog welcome(login.username, login.password);
        InitializeOptions options;
        options.retry = {5, 500};
        welcome.set_initialize_options(options);
        press(child<QPushButton>(&welcome, "start_backing_up_button"));
        QTRY_VERIFY_WITH_TIMEOUT(welcome.result() == QDialog::Accepted, 120000);
        config().update([](IniDocument& d) {
            d.set("general", "backup_schedule", "Manual");
            d.set("general", "max_upload_kibs", "512");
        });
        m_window = std::make_unique<MainWindow>(false);
    }

    void the_engine_killed_mid_backup()
    {
        const qint64 pid = start_backup();
        QTest::qWait(2000);
        QVERIFY2(::kill(pid_t(pid), SIGKILL) == 0, qPrintable(general_log_lines().join('\n')));
        wait_for_the_cycle_to_end();
        QTest::qWait(3000); // whatever the failed cycle still ran has ended too
        QCOMPARE(engine_pid({}), 0);
        QCOMPARE(snapshot_count(), 0);

        config().set("general", "max_upload_kibs", "0");
        a_cycle_succeeds();
        // The repository is sound after the killed run.
        const EngineCommand check = engine_command(this_computer(), EngineOperation::Snapshots, {"check"},
                                                   engine_settings_from_config(), engine_context());
        const FinishedProcess checked = run_engine_wait(check, CaptureOutput | CaptureErrors);
        QVERIFY2(checked.exit_code == 0, checked.errors.constData());
        QVERIFY(checked.output.contains("no errors were found"));
        config().set("general", "max_upload_kibs", "512");
    }

    // The service goes away while the cycle waits for its computer record.
    void the_service_gone_mid_cycle()
    {
        config().set("general", "max_upload_kibs", "0");
        // Held long enough that devcloud has to be killed, dropping the connection.
        m_cloud.fault("^/api/v1/backups/\\d+$", 503, {}, 1, 120000, "GET");
        press_backup_now();
        QTest::qWait(3000);
        m_cloud.stop();
        QTRY_VERIFY_WITH_TIMEOUT(logged("Backup connection error."), 60000);
        wait_for_the_cycle_to_end();

        QVERIFY(m_cloud.start()); // the same accounts and storage, on new ports
        a_cycle_succeeds();
    }

    void a_computer_dropped_at_the_service_is_registered_again()
    {
        const QString dropped = config().value("meta", "computer_id");
        m_cloud.hook("/_test/drop_computer", {{"id", dropped.toLongLong()}});
        config().set("general", "max_upload_kibs", "0");
        press_backup_now();
        QTRY_VERIFY_WITH_TIMEOUT(config().value("meta", "computer_id") != dropped, 60000);
        wait_for_completion(QJsonValue(QJsonValue::Null));
        QCOMPARE(snapshot_count(), 1);
    }

    void a_full_quota_ends_the_program()
    {
        m_cloud.hook("/_test/quota", {{"username", DEVCLOUD_USER}, {"available", 1000}, {"used", 1000}});
        MessageBox::clear_shown();
        m_exits.clear();
        press_backup_now();
        QTRY_VERIFY_WITH_TIMEOUT(!m_exits.isEmpty(), 60000);
        QCOMPARE(MessageBox::shown().size(), 1);
        QCOMPARE(MessageBox::shown().first().title, QStringLiteral("Free space exhausted"));
        QCOMPARE(m_exits, QList<int>{0});
        QCOMPARE(engine_pid("backup"), 0);
    }

    void cleanupTestCase() { m_window.reset(); }
};

int main(int argc, char** argv)
{
    Application application(argv[0]);
    TestFaults test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_faults.moc"
