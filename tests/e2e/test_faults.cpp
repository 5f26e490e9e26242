#include "support/devcloudprocess.h"
#include "support/guitest.h"
#include "support/testenv.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/backupthread.h"
#include "backup/health.h"
#include "desktop/appexit.h"
#include "desktop/application.h"
#include "desktop/developerdialog.h"
#include "desktop/mainwindow.h"
#include "desktop/welcomedialog.h"
#include "engine/apirestic.h"
#include "engine/engineprocess.h"
#include "engine/operations.h"
#include "engine/plainerrors.h"
#include "foundation/config.h"
#include "foundation/ini.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "settings/settingsdialog.h"
#include "setup/initializethread.h"
#include "widgets/logindialog.h"
#include "widgets/messagebox.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <functional>
#include <map>
#include <memory>

namespace {
// The engine processes on this machine (other tests may run engines at the same time) that
// `matches` picks, given the process's /proc folder and its command line.
QList<qint64> engine_processes(const std::function<bool(const QString&, const QList<QByteArray>&)>& matches)
{
    QList<qint64> pids;
    QDirIterator processes("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        const QString folder = processes.next();
        bool numeric = false;
        const qint64 pid = QFileInfo(folder).fileName().toLongLong(&numeric);
        if (!numeric)
            continue;
        const QList<QByteArray> words = read_bytes(folder + "/cmdline").split('\0');
        if (!words.isEmpty() && words.first().endsWith("stowvane.exe") && matches(folder, words))
            pids.append(pid);
    }
    return pids;
}

// The pid of a running engine child of this process whose command line holds `verb` (any engine
// child for an empty one), or 0.
qint64 engine_pid(const QByteArray& verb)
{
    const QList<qint64> pids = engine_processes([&](const QString& folder, const QList<QByteArray>& words) {
        // "pid (name) state ppid ...": the parent's pid follows the closing parenthesis.
        const QByteArray stat = read_bytes(folder + "/stat");
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        return fields.size() >= 2 && fields[1].toLongLong() == QCoreApplication::applicationPid() &&
               (verb.isEmpty() || words.contains(verb));
    });
    return pids.value(0);
}

// Engine children anywhere on the machine, orphans included, that work for the data directory
// `data`: their environment names its cache.
QList<qint64> engines_for(const QString& data)
{
    const QByteArray cache = "RESTIC_CACHE_DIR=" + data.toUtf8() + "/cache";
    return engine_processes([&](const QString& folder, const QList<QByteArray>&) {
        return read_bytes(folder + "/environ").split('\0').contains(cache);
    });
}

Result<IniDocument> read_ini_file(const QString& path)
{
    return parse_ini(QString::fromUtf8(read_bytes(path)));
}

const QString FAILED_STATUS = QStringLiteral("The last backup failed. Next try at ");

// The table runs as several programs side by side (tests/e2e/CMakeLists.txt), each with
// STOWVANE_TEST_PART set to its part; without it one program runs everything. Each function and row
// belongs to the part given here, and to part 1 when not listed. Rows that build on one another
// share a part, in their order.
const std::map<QString, int> PARTS = {
    {"fault_table:engine fails in housekeeping", 2},
    {"fault_table:keyring refuses once", 2},
    {"fault_table:inclusions.txt unwritable", 2},
    {"fault_table:config.ini unwritable during logout", 2},
    {"fault_table:config.ini unwritable during a settings save", 2},
    {"fault_table:awkward folder names", 2},
    {"fault_table:quit during a forget", 3},
    {"fault_table:prune while a scheduled backup is due", 3},
    {"fault_table:quota exhausted during the first-run notice", 3},
    {"fault_table:welcome dialog closed while initialising", 3},
    {"fault_table:returning user offline, then online", 3},
    {"fault_table:computer lookup 502", 3},
    {"fault_table:a selected folder is missing", 3},
    {"fault_table:config.ini with one bad line", 3},
};

// Whether this program runs the current function (and row).
bool in_this_part()
{
    bool numeric = false;
    const int part = qEnvironmentVariableIntValue("STOWVANE_TEST_PART", &numeric);
    if (!numeric)
        return true;
    QString key = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        key += QLatin1Char(':') + QString::fromUtf8(QTest::currentDataTag());
    const auto listed = PARTS.find(key);
    return (listed == PARTS.end() ? 1 : listed->second) == part;
}

// One row of the fault table: what it breaks, what it does and checks that the user is shown, and
// how the fault goes again.
struct FaultRow
{
    std::function<void()> inject;
    std::function<void()> act;
    std::function<void()> heal;
    // The row signs in afresh (a new token, maybe another account) and checks what it keeps itself.
    bool signs_in = false;
};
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

    // The id of the newest snapshot; retention keeps the count from growing past a point.
    QString newest_snapshot() const
    {
        QString newest, newest_time;
        for (const QJsonValue& snapshot :
             QJsonDocument::fromJson(list_snapshots(this_computer()).output).array()) {
            const QString time = snapshot.toObject().value("time").toString();
            if (time > newest_time) {
                newest_time = time;
                newest = snapshot.toObject().value("id").toString();
            }
        }
        return newest;
    }

    int snapshot_count() const
    {
        return int(QJsonDocument::fromJson(list_snapshots(this_computer()).output).array().size());
    }

    // Presses "Backup Now" once the previous cycle has wholly ended (a press during one stops it).
    void press_backup_now()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->backup_thread() || !m_window->backup_thread()->backup_running(),
                                 120000);
        QTRY_VERIFY_WITH_TIMEOUT(cycle_ended(), 120000);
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
        QTRY_VERIFY_WITH_TIMEOUT(cycle_ended(), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(engine_pid({}) == 0, 60000);
    }

    // The status of a cycle that has ended, well or not.
    static bool cycle_ended()
    {
        const QString status = get_current_status().value_or(QString());
        return status == QLatin1String("Idle") || status.startsWith(FAILED_STATUS);
    }

    // What must survive every fault: the account, the token, the computer, the password in the
    // keyring, and the snapshots.
    struct Kept
    {
        QString username, token, computer_id;
        int snapshots = 0;
    };
    Kept kept() const
    {
        return {config().value("meta", "username"), config().value("meta", "auth_token"),
                config().value("meta", "computer_id"), snapshot_count()};
    }
    void nothing_is_lost(const Kept& before) const
    {
        QCOMPARE(config().value("meta", "username"), before.username);
        QCOMPARE(config().value("meta", "auth_token"), before.token);
        QCOMPARE(config().value("meta", "computer_id"), before.computer_id);
        const Result<IniDocument> on_disk = read_ini_file(CONFIG_PATH());
        QVERIFY(on_disk);
        QCOMPARE(on_disk->value("meta", "auth_token").value_or(QString()), before.token);
        QCOMPARE(on_disk->value("meta", "computer_id").value_or(QString()), before.computer_id);
        const Result<std::optional<QString>> password = get_password_from_keyring();
        QVERIFY(password);
        QVERIFY(password->has_value());
        QVERIFY(snapshot_count() >= before.snapshots);
    }

    // Signs in through the real sign-in dialog.
    static void sign_in(const QString& user, const QString& password)
    {
        LoginDialog login;
        login.show();
        child<QLineEdit>(&login, "login_line_edit")->setText(user);
        child<QLineEdit>(&login, "password_line_edit")->setText(password);
        press(child<QPushButton>(&login, "sign_in_button"));
        QTRY_VERIFY_WITH_TIMEOUT(login.result() == QDialog::Accepted, 30000);
    }

    std::map<QString, FaultRow> fault_rows();
    // Whether today's log has a line that holds `text`.
    static bool logged_anywhere(const QString& text)
    {
        const QStringList lines = general_log_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& line) { return line.contains(text); });
    }
    std::unique_ptr<TestHome> m_first_run_home;
    QString m_kept_inclusions;

    // A cycle that runs to its end and leaves one more snapshot.
    void a_cycle_succeeds()
    {
        const QString before = newest_snapshot();
        const QJsonValue recorded = last_backed_up_at().value_or(QJsonValue());
        start_backup();
        wait_for_completion(recorded);
        QVERIFY(newest_snapshot() != before);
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
        // A 2-second pause between cycles, so a scheduled backup is soon due, and a 3-second first
        // back-off.
        BackupThread::set_default_pauses(2000, 3000);
        MessageBox::set_answerer([](const MessageBox::Shown& box) {
            return box.title == "Logout" || box.title == "Quit Stowvane?" ? QMessageBox::Yes
                                                                          : QMessageBox::Ok;
        });
        set_url_recorder([](const QUrl&) {});

        sign_in(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        WelcomeDialog welcome(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        InitializeOptions options;
        options.retry = {5, 500};
        welcome.set_initialize_options(options);
        press(child<QPushButton>(&welcome, "start_backing_up_button"));
        QTRY_VERIFY_WITH_TIMEOUT(welcome.result() == QDialog::Accepted, 120000);
        config().update([](IniDocument& d) {
            d.set("general", "backup_schedule", "Manual");
            d.set("general", "max_upload_kibs", "0");
        });
        m_window = std::make_unique<MainWindow>(false);
    }

    void init()
    {
        if (!in_this_part())
            QSKIP("another part of the table runs this");
    }

    void the_engine_killed_mid_backup()
    {
        config().set("general", "max_upload_kibs", "512"); // slow enough to be killed mid-upload
        const qint64 pid = start_backup();
        QTest::qWait(2000);
        const QJsonValue recorded = last_backed_up_at().value_or(QJsonValue());
        QVERIFY2(::kill(pid_t(pid), SIGKILL) == 0, qPrintable(general_log_lines().join('\n')));
        // A failure, said as one, and never "You are backed up".
        QTRY_VERIFY_WITH_TIMEOUT(get_current_status().value_or(QString()).startsWith(FAILED_STATUS), 60000);
        QVERIFY(!get_last_backed_up().value_or(QString()).startsWith("You are backed up"));

        // The worker tries again by itself, and this time the backup goes through.
        config().set("general", "max_upload_kibs", "0");
        wait_for_completion(recorded);
        QCOMPARE(snapshot_count(), 1);
        // The repository is sound after the killed run.
        const EngineCommand check = engine_command(this_computer(), EngineOperation::Snapshots, {"check"},
                                                   engine_settings_from_config(), engine_context());
        const FinishedProcess checked = run_engine_wait(check, CaptureOutput | CaptureErrors);
        QVERIFY2(checked.exit_code == 0, checked.errors.constData());
        QVERIFY(checked.output.contains("no errors were found"));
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
        // The program would end here; the next one starts with the quota back and an idle status.
        m_cloud.hook("/_test/quota", {{"username", DEVCLOUD_USER}, {"available", 5e9}, {"used", 0}});
        save_current_status("Idle");
    }

    // Each row injects one fault into the real client, engine and service, checks what the
    // user is shown, that nothing is lost, and that a cycle succeeds once the fault has gone.
    void fault_table_data()
    {
        QTest::addColumn<QString>("fault");
        for (const char* fault :
             {"space usage 502", "space usage time-out", "keyring refuses once", "wrong repository password",
              "a file that cannot be read", "engine fails in housekeeping", "inclusions.txt unwritable",
              "config.ini unwritable during logout", "config.ini unwritable during a settings save",
              "awkward folder names", "quit during a forget", "prune while a scheduled backup is due",
              "quota exhausted during the first-run notice", "welcome dialog closed while initialising",
              "returning user offline, then online", "computer lookup 502", "a selected folder is missing",
              "config.ini with one bad line"})
            QTest::newRow(fault) << QString::fromLatin1(fault);
    }
    void fault_table()
    {
        QFETCH(QString, fault);
        const FaultRow row = fault_rows().at(fault);
        wait_for_the_cycle_to_end();
        const Kept before = kept();
        row.inject();
        row.act();
        if (QTest::currentTestFailed())
            return;
        row.heal();
        if (!row.signs_in)
            nothing_is_lost(before);
        // A worker whose cycle failed tries again by itself once the fault has gone.
        if (m_window && m_window->backup_thread() && m_window->backup_thread()->failures_in_a_row() > 0)
            QTRY_COMPARE_WITH_TIMEOUT(m_window->backup_thread()->failures_in_a_row(), 0, 180000);
        a_cycle_succeeds();
    }

    void cleanupTestCase()
    {
        m_window.reset();
        m_first_run_home.reset();
    }
};

std::map<QString, FaultRow> TestFaults::fault_rows()
{
    const auto nothing = [] {};
    const auto failure_is_shown = [] {
        QTRY_VERIFY_WITH_TIMEOUT(get_current_status().value_or(QString()).startsWith(FAILED_STATUS), 180000);
        QVERIFY(!get_last_backed_up().value_or(QString()).startsWith("Backed up as of"));
    };
    // The control panel says what happened and what to do, in plain words.
    const auto says = [this](FailureKind kind) {
        QTRY_VERIFY_WITH_TIMEOUT(
            m_window->health_label->text().contains(plain_error(kind).sentence().toHtmlEscaped()), 30000);
        QCOMPARE(m_window->health(), HealthState::Failing);
    };
    // A failed cycle shows the failure, then the worker backs up again by itself, with no click.
    const auto fails_then_backs_up_by_itself = [this, failure_is_shown, says](FailureKind kind) {
        return [this, failure_is_shown, says, kind] {
            const QJsonValue recorded = last_backed_up_at().value_or(QJsonValue());
            const QString before = newest_snapshot();
            press_backup_now();
            failure_is_shown();
            says(kind);
            wait_for_completion(recorded);
            QVERIFY(newest_snapshot() != before);
            QTRY_COMPARE_WITH_TIMEOUT(m_window->health(), HealthState::Healthy, 10000);
        };
    };
    const QString inclusions = m_home.data("inclusions.txt");
    const QString user_copy = user_config_path(DEVCLOUD_USER);
    const QString odd = m_home.path() + "/odd";

    std::map<QString, FaultRow> rows;
    rows["space usage 502"] = {[this] { m_cloud.fault("^/api/v1/user/space-usage$", 502, "{}", 1); },
                               fails_then_backs_up_by_itself(FailureKind::ServiceDown), nothing};
    rows["space usage time-out"] = {[this] {
                                        qputenv("STOWVANE_HTTP_TIMEOUT_MS", "1500");
                                        m_cloud.fault("^/api/v1/user/space-usage$", 0, {}, 1, 4000);
                                    },
                                    fails_then_backs_up_by_itself(FailureKind::ServiceTimedOut),
                                    [] { qunsetenv("STOWVANE_HTTP_TIMEOUT_MS"); }};
    // The repository's key changes under the client (another program changed its password): the
    // engine refuses the password the client has.
    const auto change_repository_password = [this](const QString& from, const QString& to) {
        const QString file = m_home.path() + "/new-password.txt";
        QVERIFY(write_bytes(file, to.toUtf8()));
        EngineCommand change = engine_command(this_computer(), EngineOperation::Snapshots,
                                              {"key", "passwd", "--new-password-file", file},
                                              engine_settings_from_config(), engine_context());
        change.environment.insert("RESTIC_PASSWORD", from);
        const FinishedProcess changed = run_engine_wait(change, CaptureOutput | CaptureErrors);
        QVERIFY2(changed.exit_code == 0, changed.errors.constData());
        QFile::remove(file);
    };
    rows["wrong repository password"] = {
        [this, change_repository_password] {
            change_repository_password(this_computer().restic_password, "changed elsewhere");
        },
        [this, failure_is_shown, says] {
            press_backup_now();
            failure_is_shown();
            says(FailureKind::WrongPassword);
            QVERIFY(logged_anywhere("(WrongPassword)"));
        },
        [this, change_repository_password] {
            change_repository_password("changed elsewhere", this_computer().restic_password);
        }};
    // A selected file the engine cannot read: the backup is made, and says which file it missed.
    rows["a file that cannot be read"] = {
        [this] {
            m_kept_inclusions = config().value("inclusions", "paths");
            config().set("inclusions", "paths", m_kept_inclusions + ",/proc/self/mem");
        },
        [this] {
            const QJsonValue recorded = last_backed_up_at().value_or(QJsonValue());
            press_backup_now();
            wait_for_completion(recorded);
            QVERIFY2(get_last_backed_up().value_or(QString()).endsWith(
                         ", but 1 file could not be read (see the list)"),
                     qPrintable(get_last_backed_up().value_or(QString())));
            QCOMPARE(read_bytes(UNREADABLE_FILES_PATH()), QByteArray("/proc/self/mem"));
            m_window->update_status();
            QVERIFY(m_window->health_label->text().contains(
                "1 file could not be read (<a href=\"#unreadable\">"));
            QCOMPARE(m_window->health(), HealthState::Healthy);
        },
        [this] { config().set("inclusions", "paths", m_kept_inclusions); }};
    // An outage of the computer lookup is a failed cycle retried with the back-off, never a sign-in.
    rows["computer lookup 502"] = {
        [this] {
            // Until healed: the test's own look at the record would take a fault meant for one request.
            m_cloud.fault("^/api/v1/backups/" + config().value("meta", "computer_id") + "$", 502,
                          "<html><a href=\"https://evil.example\">Bad gateway</a></html>", -1, 0, "GET");
        },
        [this, failure_is_shown, says] {
            m_exits.clear();
            press_backup_now();
            failure_is_shown();
            says(FailureKind::ServiceDown);
            QVERIFY(!logged_anywhere("Backup api error."));
            QVERIFY(m_exits.isEmpty());
        },
        [this] { m_cloud.reset(); }};
    // An unplugged drive: the backup is made of what is there, and says what was not.
    rows["a selected folder is missing"] = {
        [this] {
            m_kept_inclusions = config().value("inclusions", "paths");
            config().set("inclusions", "paths", m_kept_inclusions + "," + m_home.path() + "/unplugged");
        },
        [this] {
            const QJsonValue recorded = last_backed_up_at().value_or(QJsonValue());
            press_backup_now();
            wait_for_completion(recorded);
            QVERIFY2(get_last_backed_up().value_or(QString()).endsWith(
                         ", but 1 selected folder was not found (see the list)"),
                     qPrintable(get_last_backed_up().value_or(QString())));
            QCOMPARE(read_bytes(UNREADABLE_FILES_PATH()), (m_home.path() + "/unplugged").toUtf8());
            m_window->update_status();
            QCOMPARE(m_window->health(), HealthState::Failing);
            QVERIFY(m_window->health_label->text().contains(
                plain_error(FailureKind::SourceMissing).sentence().toHtmlEscaped()));
        },
        [this] { config().set("inclusions", "paths", m_kept_inclusions); }};
    // A settings file with one bad line keeps every other setting: the schedule and the selections
    // are not lost, and backups go on.
    rows["config.ini with one bad line"] = {
        [this] {
            m_kept_inclusions = config().value("inclusions", "paths");
            QByteArray text = read_bytes(CONFIG_PATH());
            text.replace("[general]\n", "[general]\nthis line is not a setting\n");
            QVERIFY(write_bytes(CONFIG_PATH(), text));
        },
        [this] {
            const QString schedule = config().value("general", "backup_schedule");
            QVERIFY(init_config());
            only_the_backup_runs();
            const std::optional<ConfigReset> reset = take_config_reset_notice();
            QVERIFY(reset);
            QVERIFY2(reset->reset.isEmpty(), qPrintable(reset->reset.join(", ")));
            QCOMPARE(config().value("inclusions", "paths"), m_kept_inclusions);
            QCOMPARE(config().value("general", "backup_schedule"), schedule);
            QVERIFY(!read_bytes(CONFIG_PATH()).contains("this line is not a setting"));
            QVERIFY(read_bytes(reset->kept_as).contains("this line is not a setting"));
        },
        nothing};
    // The keyring daemon stops answering: reads fail after the client's time limit (3 s here, instead
    // of the bus's own 25 s), then it answers again.
    rows["keyring refuses once"] = {[] {
                                        set_keyring_time_limit_ms(3000);
                                        QCOMPARE(::kill(pid_t(keyring_daemon_pid()), SIGSTOP), 0);
                                    },
                                    [this, failure_is_shown, says] {
                                        press_backup_now();
                                        failure_is_shown();
                                        QVERIFY(logged_anywhere("KeyringError"));
                                        QVERIFY(logged_anywhere("The keyring did not answer within 3 s."));
                                        says(FailureKind::KeyringUnavailable);
                                    },
                                    [] {
                                        QCOMPARE(::kill(pid_t(keyring_daemon_pid()), SIGCONT), 0);
                                        set_keyring_time_limit_ms(0);
                                    }};
    // Once the backup holds its lock, no further lock can be taken: the snapshot listing after it
    // fails (after the engine's own retries, about a minute).
    rows["engine fails in housekeeping"] = {
        [this] {
            QVERIFY(write_bytes(m_home.path() + "/Documents/housekeeping.txt", "changed"));
            // The snapshot list of the housekeeping fails (the backup's own look at it goes through):
            // it takes no lock, so the storage's answer to the listing itself is what fails.
            m_cloud.fault("/snapshots/$", 500, {}, -1, 0, "GET", {}, 1);
        },
        [this, failure_is_shown] {
            const std::optional<QString> last_backed_up = get_last_backed_up();
            press_backup_now();
            failure_is_shown();
            QVERIFY(logged_anywhere("JSONDecodeError"));
            QCOMPARE(get_last_backed_up(), last_backed_up); // no new "You are backed up"
        },
        [this] { m_cloud.reset(); }};
    rows["inclusions.txt unwritable"] = {[inclusions] {
                                             QFile::remove(inclusions);
                                             QVERIFY(QDir().mkpath(inclusions));
                                         },
                                         [this, failure_is_shown] {
                                             press_backup_now();
                                             failure_is_shown();
                                             QVERIFY(logged_anywhere("SelectionError"));
                                             QCOMPARE(engine_pid("backup"), 0);
                                         },
                                         [inclusions] { QDir(inclusions).removeRecursively(); }};
    rows["config.ini unwritable during logout"] = {
        [user_copy] { QVERIFY(QDir().mkpath(user_copy)); },
        [this] {
            MessageBox::clear_shown();
            m_exits.clear();
            m_window->logout();
            QVERIFY(m_exits.isEmpty());
            QVERIFY(!MessageBox::shown().isEmpty());
            QCOMPARE(
                MessageBox::shown().last().text,
                QStringLiteral("You were not logged out: your settings could not be saved. Make sure the "
                               "Stowvane data folder can be written, then try again."));
            QVERIFY(QFileInfo(CONFIG_PATH()).isFile());
        },
        [user_copy] { QDir(user_copy).removeRecursively(); }};
    rows["config.ini unwritable during a settings save"] = {
        [] {
            QVERIFY(QFile::rename(CONFIG_PATH(), CONFIG_PATH() + ".kept"));
            QVERIFY(QDir().mkpath(CONFIG_PATH()));
        },
        [this] {
            const QString limit = config().value("general", "max_upload_kibs");
            MessageBox::clear_shown();
            SettingsDialog dialog(m_window.get());
            dialog.show();
            child<QSpinBox>(&dialog, "max_upload_kibs_spin_box")->setValue(777);
            press(child<QPushButton>(&dialog, "save_button"));
            QVERIFY(dialog.isVisible());
            QVERIFY(dialog.result() != QDialog::Accepted);
            QVERIFY(!MessageBox::shown().isEmpty());
            QCOMPARE(
                MessageBox::shown().last().text,
                QStringLiteral("Your settings could not be saved. Make sure the Stowvane data folder can be "
                               "written, then try again."));
            QVERIFY(!logged("Settings saved."));
            QCOMPARE(config().value("general", "max_upload_kibs"), limit);
            dialog.reject();
        },
        [] {
            QDir(CONFIG_PATH()).removeRecursively();
            QVERIFY(QFile::rename(CONFIG_PATH() + ".kept", CONFIG_PATH()));
        }};
    // Names the engine would read as patterns or trim; a sibling that a pattern would pull in.
    rows["awkward folder names"] = {
        [this, odd] {
            for (const QString name : {"[br]", "trail ", "a*b", "aXb"})
                QVERIFY(write_bytes(odd + "/" + name + "/file.txt", name.toUtf8()));
            m_kept_inclusions = config().value("inclusions", "paths");
            config().set("inclusions", "paths",
                         QStringList{odd + "/[br]", odd + "/trail ", odd + "/a*b"}.join(','));
        },
        [this, odd] {
            a_cycle_succeeds();
            QVERIFY(get_last_backed_up().value_or(QString()).startsWith("You are backed up as of "));
            const FinishedProcess listing = list_files_in_snapshot(this_computer(), newest_snapshot());
            QSet<QString> paths;
            for (const QByteArray& line : listing.output.split('\n'))
                paths.insert(QJsonDocument::fromJson(line).object().value("path").toString());
            for (const QString name : {"[br]", "trail ", "a*b"})
                QVERIFY2(paths.contains(odd + "/" + name + "/file.txt"), qPrintable(name));
            QVERIFY(!paths.contains(odd + "/aXb/file.txt"));
        },
        [this] { config().set("inclusions", "paths", m_kept_inclusions); }};
    rows["quit during a forget"] = {
        nothing,
        [this] {
            press_backup_now();
            QTRY_COMPARE_WITH_TIMEOUT(get_current_status().value_or(QString()),
                                      QStringLiteral("Cleaning snapshots"), 60000);
            m_cloud.fault("/locks/", 0, {}, -1, 8000, "POST"); // every lock from now on takes 8 s
            QTRY_VERIFY_WITH_TIMEOUT(engine_pid("forget") != 0, 60000);
            m_exits.clear();
            m_window->quit_application();
            QCOMPARE(m_exits, QList<int>{0});
            m_window->end_workers(QDeadlineTimer(3000));
            QCOMPARE(engines_for(m_home.data()), QList<qint64>{});
            m_window.reset();
        },
        [this] {
            m_cloud.reset();
            m_window = std::make_unique<MainWindow>(false);
        }};
    rows["prune while a scheduled backup is due"] = {
        [this] { m_cloud.fault("/locks/", 0, {}, 1, 6000, "POST"); }, // the prune's lock takes 6 s
        [this] {
            const QJsonValue recorded = last_backed_up_at().value_or(QJsonValue());
            auto* prune = new PruneThread;
            bool pruned = false;
            connect(prune, &PruneThread::pruned, this, [&pruned](bool success) { pruned = success; });
            connect(prune, &QThread::finished, prune, &QObject::deleteLater);
            prune->start();
            QTRY_VERIFY_WITH_TIMEOUT(engine_pid("prune") != 0, 30000);
            MessageBox::clear_shown();
            press(child<QPushButton>(m_window.get(), "backup_now_button"));
            QCOMPARE(MessageBox::shown().size(), 1);
            QCOMPARE(MessageBox::shown().first().text,
                     QStringLiteral(
                         "Repository maintenance is running. The backup will start when it has finished."));
            config().set("general", "backup_schedule", "Automatic"); // due at the end of the worker's pause
            while (engine_pid("prune") != 0) {
                QCOMPARE(engine_pid("backup"), 0);
                QCOMPARE(engine_pid("unlock"), 0);
                QTest::qWait(50);
            }
            QTRY_VERIFY_WITH_TIMEOUT(pruned, 30000);
            wait_for_completion(recorded); // the scheduled backup ran once the prune had ended
        },
        [this] { config().set("general", "backup_schedule", "Manual"); }};
    rows["quota exhausted during the first-run notice"] = {
        [this] {
            m_cloud.hook("/_test/quota", {{"username", DEVCLOUD_USER}, {"available", 1000}, {"used", 1000}});
            config().set("general", "backup_schedule", "Automatic");
            m_window.reset();
        },
        [this] {
            // The real way out, not the tests' recorder: the request to end arrives while the
            // notice runs its own loop, before the application's loop has started.
            set_exit_handler({});
            MessageBox::clear_shown();
            QTimer guard;
            guard.setSingleShot(true);
            connect(&guard, &QTimer::timeout, this, [] { QCoreApplication::exit(99); });
            guard.start(60000);
            m_window = std::make_unique<MainWindow>(true);
            QCOMPARE(run_event_loop(), 0);
            guard.stop();
            QCOMPARE(MessageBox::shown().first().title, QStringLiteral("Free space exhausted"));
            // Lets later loops run again in this test process.
            set_exit_handler([this](int code) { m_exits.append(code); });
            m_window.reset();
        },
        [this] {
            // The program ended there; the next one starts with the quota back and an idle status.
            m_cloud.hook("/_test/quota", {{"username", DEVCLOUD_USER}, {"available", 5e9}, {"used", 0}});
            config().set("general", "backup_schedule", "Manual");
            save_current_status("Idle");
            m_window = std::make_unique<MainWindow>(false);
        }};
    rows["welcome dialog closed while initialising"] = {
        [this] {
            m_window.reset();
            m_first_run_home = std::make_unique<TestHome>();
            QVERIFY(write_bytes(m_first_run_home->path() + "/Documents/letter.txt", "Dear Bob"));
            QVERIFY(setup_data_directory());
            QVERIFY(init_config());
            only_the_backup_runs();
        },
        [this] {
            sign_in(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD);
            WelcomeDialog welcome(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD);
            InitializeOptions options;
            options.retry = {5, 500};
            welcome.set_initialize_options(options);
            welcome.show();
            press(child<QPushButton>(&welcome, "start_backing_up_button"));
            QVERIFY(!welcome.isEnabled());
            QVERIFY(!welcome.close());
            welcome.reject(); // Escape
            QVERIFY(welcome.isVisible());
            QTRY_VERIFY_WITH_TIMEOUT(welcome.result() == QDialog::Accepted, 120000);
            QVERIFY(client_initialized());
            QCOMPARE(get_computers()->size(), 1);
        },
        [this] {
            config().set("general", "backup_schedule", "Manual");
            m_window = std::make_unique<MainWindow>(false);
        },
        true};
    rows["returning user offline, then online"] = {
        [this] {
            m_window.reset();
            QVERIFY(copy_config_with_username()); // signed out
            QVERIFY(init_config());               // the relaunched client starts afresh
            only_the_backup_runs();
            const QString computer =
                read_ini_file(user_config_path(DEVCLOUD_OTHER_USER))->value("meta", "computer_id").value();
            qputenv("STOWVANE_HTTP_TIMEOUT_MS", "1500");
            m_cloud.fault("^/api/v1/backups/" + computer + "$", 0, {}, -1, 4000, "GET");
        },
        [this] {
            sign_in(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD);
            const QByteArray saved = read_bytes(user_config_path(DEVCLOUD_OTHER_USER));
            const QByteArray fresh = read_bytes(CONFIG_PATH());
            bool agents = false;
            InitializeOptions options;
            options.retry = {5, 500};
            options.install_agents = [&agents] {
                agents = true;
                return Status::ok();
            };
            {
                MessageBox::clear_shown();
                WelcomeDialog welcome(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD);
                welcome.set_initialize_options(options);
                press(child<QPushButton>(&welcome, "start_backing_up_button"));
                QTRY_VERIFY_WITH_TIMEOUT(!MessageBox::shown().isEmpty(), 60000);
                QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Backup Creation Failed"));
            }
            // Nothing changed: both files as they were, not set up, no agents.
            QCOMPARE(read_bytes(user_config_path(DEVCLOUD_OTHER_USER)), saved);
            QCOMPARE(read_bytes(CONFIG_PATH()), fresh);
            QVERIFY(!client_initialized());
            QVERIFY(!agents);

            // Online again: signing in later completes the set-up with the same computer.
            m_cloud.reset();
            qunsetenv("STOWVANE_HTTP_TIMEOUT_MS");
            const QString computer =
                read_ini_file(user_config_path(DEVCLOUD_OTHER_USER))->value("meta", "computer_id").value();
            WelcomeDialog welcome(DEVCLOUD_OTHER_USER, DEVCLOUD_OTHER_PASSWORD);
            welcome.set_initialize_options(options);
            press(child<QPushButton>(&welcome, "start_backing_up_button"));
            QTRY_VERIFY_WITH_TIMEOUT(welcome.result() == QDialog::Accepted, 60000);
            QVERIFY(client_initialized());
            QCOMPARE(config().value("meta", "computer_id"), computer);
            QVERIFY(agents);
            QCOMPARE(get_last_backed_up().value_or(QString()),
                     QStringLiteral("Creating your backup. This window can be safely closed."));
            QVERIFY(!QFileInfo::exists(user_config_path(DEVCLOUD_OTHER_USER)));
        },
        [this] {
            config().set("general", "backup_schedule", "Manual");
            m_window = std::make_unique<MainWindow>(false);
        },
        true};
    return rows;
}

int main(int argc, char** argv)
{
    Application application(argv[0]);
    TestFaults test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_faults.moc"
