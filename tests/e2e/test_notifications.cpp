#include "support/devcloudprocess.h"
#include "support/guitest.h"
#include "support/testenv.h"

#include "backup/backupthread.h"
#include "backup/health.h"
#include "desktop/appexit.h"
#include "desktop/mainwindow.h"
#include "desktop/systemtrayicon.h"
#include "desktop/welcomedialog.h"
#include "engine/plainerrors.h"
#include "foundation/config.h"
#include "setup/initializethread.h"
#include "widgets/logindialog.h"
#include "widgets/messagebox.h"

#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QtTest>

namespace {
// The notifications the desktop received: what the recording notification server on this
// session's bus (tests/support/notification-recorder.py) wrote, one JSON object a line.
QList<QJsonObject> received()
{
    QList<QJsonObject> notices;
    for (const QByteArray& line : read_bytes(qEnvironmentVariable("STOWVANE_NOTIFICATIONS_LOG")).split('\n'))
        if (!line.trimmed().isEmpty())
            notices.append(QJsonDocument::fromJson(line).object());
    return notices;
}

QStringList summaries(const QList<QJsonObject>& notices)
{
    QStringList texts;
    for (const QJsonObject& notice : notices)
        texts.append(notice.value("summary").toString());
    return texts;
}
} // namespace

// The real client, engine and service stand-in, with the desktop's notification service on the
// session bus: what the user learns without opening the control panel.
class TestNotifications : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    std::unique_ptr<MainWindow> m_window;
    qsizetype m_before = 0;

    // The notifications that arrived since the test began.
    QList<QJsonObject> news() const { return received().mid(m_before); }

    static bool without_tray() { return qEnvironmentVariableIsSet("STOWVANE_NOTIFICATIONS_NO_TRAY"); }

    static std::optional<QDateTime> last_success()
    {
        return read_health_record(config().document()).last_success;
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("STOWVANE_NOTIFICATIONS_LOG"))
            QSKIP("no recording notification server: run the suite through scripts/test");
        // The desktop's tray and notifications go over D-Bus; the recorder serves the tray too unless
        // the desktop is one without.
        QCOMPARE(QSystemTrayIcon::isSystemTrayAvailable(), !without_tray());
        m_before = received().size();
        QVERIFY(prepare_client(m_cloud));
        // Something to back up: a backup of nothing is no backup.
        write_bytes(m_home.path() + QStringLiteral("/Documents/letter.txt"), "Dear Bob,\n");
        BackupThread::set_default_pauses(1500, 1500);
        set_exit_handler([](int) {});
        set_url_recorder([](const QUrl&) {});
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });

        LoginDialog login;
        login.show();
        child<QLineEdit>(&login, "login_line_edit")->setText(DEVCLOUD_USER);
        child<QLineEdit>(&login, "password_line_edit")->setText(DEVCLOUD_PASSWORD);
        press(child<QPushButton>(&login, "sign_in_button"));
        QTRY_VERIFY_WITH_TIMEOUT(login.result() == QDialog::Accepted, 30000);
        WelcomeDialog welcome(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        InitializeOptions options;
        options.retry = {5, 500};
        welcome.set_initialize_options(options);
        press(child<QPushButton>(&welcome, "start_backing_up_button"));
        QTRY_VERIFY_WITH_TIMEOUT(welcome.result() == QDialog::Accepted, 120000);
        QCOMPARE(config().value("general", "backup_schedule"), QStringLiteral("Automatic"));
        m_window = std::make_unique<MainWindow>(false);
    }

    // The first backup is announced once; the hourly ones after it never are.
    void the_first_backup_is_announced()
    {
        QVERIFY2(
            wait_for([] { return last_success().has_value(); }, 150000),
            qPrintable(
                general_log_lines().mid(std::max<qsizetype>(0, general_log_lines().size() - 40)).join('\n')));
        QTRY_COMPARE_WITH_TIMEOUT(summaries(news()), QStringList{"Your first backup is complete"}, 20000);
        QCOMPARE(news().first().value("app_name").toString(), QStringLiteral("Stowvane"));
        QCOMPARE(news().first().value("hints").toObject().value("desktop-entry").toString(),
                 QStringLiteral("stowvane"));
        // Where there is no tray the recorder clicks the notification, as the user would.
        if (without_tray())
            QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), 10000);
        else
            QVERIFY(!m_window->isVisible());
        const QDateTime first = *last_success();
        QTRY_VERIFY_WITH_TIMEOUT(last_success() != first, 120000);
        QTest::qWait(1500);
        QCOMPARE(summaries(news()), QStringList{"Your first backup is complete"});
        QCOMPARE(m_window->health(), HealthState::Healthy);
        QVERIFY(m_window->tray->toolTip().startsWith("Stowvane\nLast successful backup: just now."));
    }

    // The service fails every space-usage call: the user hears of it once, in plain words, however
    // often the worker tries again, and the panel and the tooltip say the same.
    void a_failing_service_is_announced_once()
    {
        const qsizetype before = news().size();
        m_cloud.fault("^/api/v1/user/space-usage$", 500);
        QTRY_VERIFY_WITH_TIMEOUT(m_window->backup_thread()->failures_in_a_row() >= 3, 120000);
        QTest::qWait(1500);
        const QList<QJsonObject> said = news().mid(before);
        QCOMPARE(said.size(), 1);
        const QString sentence = plain_error(FailureKind::ServiceDown).sentence();
        QCOMPARE(said.first().value("summary").toString(), QStringLiteral("Backup failed"));
        QCOMPARE(said.first().value("body").toString(), sentence);
        QCOMPARE(said.first().value("app_icon").toString(), QStringLiteral("dialog-warning"));
        QCOMPARE(m_window->health(), HealthState::Failing);
        QVERIFY(m_window->health_label->text().contains(sentence.toHtmlEscaped()));
        QVERIFY(m_window->tray->toolTip().contains(sentence));
        // The raw reply stays in the log.
        QVERIFY(logged_anywhere_containing("the space usage could not be fetched (500)"));

        // Healed: the next success is routine again and says nothing.
        m_cloud.reset();
        QTRY_COMPARE_WITH_TIMEOUT(m_window->backup_thread()->failures_in_a_row(), 0, 120000);
        QTRY_COMPARE_WITH_TIMEOUT(m_window->health(), HealthState::Healthy, 120000);
        QTest::qWait(1500);
        QCOMPARE(news().size(), before + 1);
    }

    void a_filling_quota_is_announced_at_90_per_cent()
    {
        const qsizetype before = news().size();
        m_cloud.hook("/_test/quota", {{"username", DEVCLOUD_USER}, {"available", 5e9}, {"used", 4.6e9}});
        QTRY_COMPARE_WITH_TIMEOUT(summaries(news().mid(before)),
                                  QStringList{"Your backup storage is 90 % full"}, 120000);
        const QDateTime seen = *last_success();
        QTRY_VERIFY_WITH_TIMEOUT(last_success() != seen, 120000);
        QTest::qWait(1500);
        QCOMPARE(news().size(), before + 1);
    }

    void switched_off_nothing_is_said()
    {
        config().set("general", "notifications", "False");
        const qsizetype before = news().size();
        m_cloud.fault("^/api/v1/user/space-usage$", 503);
        QTRY_COMPARE_WITH_TIMEOUT(m_window->health(), HealthState::Failing, 120000);
        QTest::qWait(3000);
        QCOMPARE(news().size(), before);
        m_cloud.reset();
    }

    void cleanupTestCase() { m_window.reset(); }

private:
    // Whether `done` came true within `ms`, events handled meanwhile; a failure says what the log says.
    static bool wait_for(const std::function<bool()>& done, int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > ms)
                return false;
            QTest::qWait(100);
        }
        return true;
    }

    static bool logged_anywhere_containing(const QString& text)
    {
        const QStringList lines = general_log_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& line) { return line.contains(text); });
    }
};

QTEST_MAIN(TestNotifications)
#include "test_notifications.moc"
