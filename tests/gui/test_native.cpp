#include "support/devcloudprocess.h"
#include "support/guitest.h"
#include "support/testenv.h"

#include "desktop/application.h"
#include "desktop/mainwindow.h"
#include "desktop/systemtrayicon.h"
#include "foundation/config.h"
#include "foundation/paths.h"
#include "foundation/status.h"
#include "platform/instancechannel.h"
#include "platform/lifecycle.h"
#include "settings/settingsdialog.h"
#include "widgets/logindialog.h"
#include "widgets/messagebox.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QLocalSocket>
#include <QMenu>
#include <QPainter>
#include <QThread>
#include <QToolButton>
#include <QtTest>

#include <cmath>

#include <atomic>

// How the client fits the desktop: a second start brings it to the front, a desktop without a tray
// keeps it reachable, and its windows show words, live texts and a way out.
class TestNative : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    bool m_tray = true;

    static bool minimised_or_hidden(const QWidget& window)
    {
        return window.isHidden() || window.isMinimized();
    }

    // The second start's own blocking call, on a thread of its own beside this event loop, as it runs
    // in its own process.
    static bool second_start(const QString& name)
    {
        std::atomic<bool> taken = false;
        std::unique_ptr<QThread> caller(QThread::create(
            [&] { taken = send_instance_request(name, InstanceRequest::ShowControlPanel, 5000); }));
        caller->start();
        QDeadlineTimer deadline(10000);
        while (!caller->isFinished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        caller->wait();
        return taken;
    }

    // A peer that sends `bytes`; the server decides what to make of them.
    static std::unique_ptr<QLocalSocket> send_raw(const QString& name, const QByteArray& bytes)
    {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(name);
        if (!socket->waitForConnected(5000))
            return nullptr;
        socket->write(bytes);
        socket->flush();
        return socket;
    }

private slots:
    void initTestCase()
    {
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        config().update([](IniDocument& d) {
            d.set("meta", "initialized", "yes");
            d.set("general", "backup_schedule", "Manual");
        });
        MainWindow::system_tray_available = [this] { return m_tray; };
        MainWindow::tray_check_interval_ms = 0;
    }

    void init()
    {
        m_tray = true;
        MessageBox::clear_shown();
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
    }

    void cleanup() { MessageBox::set_answerer({}); }

    // The running copy's side of a second start: only a well-formed request shows the panel, from
    // hidden and from minimised alike, and a peer that sends nonsense does not stop the next one.
    void a_second_start_brings_the_panel_to_the_front()
    {
        MainWindow window;
        auto server = std::make_unique<InstanceServer>();
        connect(server.get(), &InstanceServer::show_requested, &window, &MainWindow::bring_to_front);
        const QString name = instance_server_name(HOME_PATH());
        QVERIFY(server->listen(name));
        QVERIFY(window.isHidden());

        for (const QByteArray& nonsense :
             {QByteArrayLiteral("show\n"), QByteArrayLiteral("show-control-panel"), QByteArray(4096, 'x'),
              QByteArrayLiteral("show-control-panel\nmore")}) {
            const std::unique_ptr<QLocalSocket> peer = send_raw(name, nonsense);
            QVERIFY(peer);
            // Dropped unanswered, at once or when the peer has not finished in time.
            QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QLocalSocket::UnconnectedState, 10000);
            QCOMPARE(peer->readAll(), QByteArray());
            QVERIFY2(window.isHidden(), nonsense.left(40).constData());
        }

        QVERIFY(second_start(name));
        QVERIFY(window.isVisible());

        window.showMinimized();
        QVERIFY(window.isMinimized());
        QVERIFY(second_start(name));
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());

        // Nobody listening: the second start is told so and exits as before.
        server.reset();
        QVERIFY(!second_start(name));
    }

    void without_a_tray_closing_minimises_and_says_so_once()
    {
        config().set("meta", "background_notice_shown", "no");
        m_tray = false;
        MainWindow window;
        QVERIFY(!window.tray_available());
        window.show();
        QVERIFY(window.close() == false);
        QVERIFY(window.isVisible());
        QVERIFY(window.isMinimized());
        QTRY_COMPARE_WITH_TIMEOUT(MessageBox::shown().size(), 1, 5000);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Stowvane keeps running"));
        QVERIFY(MessageBox::shown().last().text.contains("task bar"));

        // Said once, also after a restart of the program.
        window.showNormal();
        QVERIFY(!window.close());
        QTest::qWait(50);
        QCOMPARE(MessageBox::shown().size(), 1);
        QVERIFY(load_config());
        QCOMPARE(config().value("meta", "background_notice_shown"), QStringLiteral("yes"));

        // The tray's entries are on the panel.
        auto* menu_button = child<QToolButton>(&window, "menu_button");
        QVERIFY(menu_button && menu_button->menu());
        QStringList entries;
        emit menu_button->menu()->aboutToShow();
        for (QAction* action : menu_button->menu()->actions())
            if (!action->isSeparator() && action->isVisible())
                entries.append(action->text());
        QCOMPARE(entries, (QStringList{"Version 1.5.1", "Pause backups", "Restore Files", "Settings", "Help",
                                       "Quit"}));
        MessageBox::set_next_answer(QMessageBox::No);
        menu_button->menu()->actions().constLast()->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(MessageBox::shown().last().title, QStringLiteral("Quit Stowvane?"), 5000);
        window.showNormal();
        snap(&window, "control-panel-without-tray");

        // A tray that appears later is used: the icon goes into it and closing hides the panel.
        m_tray = true;
        window.update_status();
        QVERIFY(window.tray_available());
        QVERIFY(window.tray->isVisible());
        QVERIFY(window.close());
        QVERIFY(window.isHidden());

        // A tray that goes away while the panel is hidden in it: the panel comes back, minimised.
        m_tray = false;
        window.update_status();
        QVERIFY(!window.isHidden());
        QVERIFY(window.isMinimized());
    }

    // Save and a language switch refresh the panel from the status files at once: the form's
    // sample texts never reach the screen, not even before the first tick.
    void the_panel_never_shows_sample_texts()
    {
        save_last_backed_up("You are backed up as of 09:15 AM on Dec 01 2026");
        save_selected_files("12 files / 3.00 KB");
        save_current_status("Idle");
        MainWindow window;
        const auto shown = [&] {
            return QStringList{child<QLabel>(&window, "last_backed_up_label")->text(),
                               child<QLabel>(&window, "selected_for_backup_label")->text(),
                               child<QLabel>(&window, "backup_schedule_label")->text(),
                               child<QLabel>(&window, "current_status_label")->text()};
        };
        const QStringList live{"You are backed up as of 09:15 AM on Dec 01 2026", "12 files / 3.00 KB",
                               "Manual", "Idle"};
        QCOMPARE(shown(), live);
        {
            SettingsDialog settings(&window);
            settings.accept();
        }
        QCOMPARE(shown(), live);
        QEvent language_change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(&window, &language_change);
        QCOMPARE(shown(), live);
    }

    // Languages are offered in their own names and stored as codes; the schedule says what Automatic
    // means; every dialog has a way out beside its main action.
    void boxes_show_words_and_store_values()
    {
        SettingsDialog settings(nullptr);
        settings.show();
        auto* languages = child<QComboBox>(&settings, "language_combo_box");
        QStringList names;
        for (int i = 0; i < languages->count(); ++i)
            names.append(languages->itemText(i));
        QCOMPARE(names, (QStringList{"English", "Deutsch", "Español", "Français", "Magyar", "Italiano",
                                     "Polski", "Русский"}));
        auto* schedule = child<QComboBox>(&settings, "backup_schedule_combo_box");
        QCOMPARE(schedule->currentText(), QStringLiteral("Manual"));
        choose(schedule, "Automatic");
        QCOMPARE(schedule->currentText(), QStringLiteral("Automatic (every hour)"));
        languages->showPopup();
        snap(&settings, "settings-language-box");
        languages->hidePopup();
        choose(languages, "fr");
        const QByteArray before = read_bytes(CONFIG_PATH());
        press(child<QPushButton>(&settings, "cancel_button"));
        QCOMPARE(settings.result(), int(QDialog::Rejected));
        QCOMPARE(read_bytes(CONFIG_PATH()), before);

        SettingsDialog saving(nullptr);
        choose(child<QComboBox>(&saving, "language_combo_box"), "pl");
        choose(child<QComboBox>(&saving, "backup_schedule_combo_box"), "Automatic");
        press(child<QPushButton>(&saving, "save_button"));
        QCOMPARE(saving.result(), int(QDialog::Accepted));
        QCOMPARE(config().value("general", "language"), QStringLiteral("pl"));
        QCOMPARE(config().value("general", "backup_schedule"), QStringLiteral("Automatic"));
        config().update([](IniDocument& d) {
            d.set("general", "language", "en");
            d.set("general", "backup_schedule", "Manual");
        });
        update_locale();

        // The sign-in dialog's box too, and its fields are named for screen readers.
        LoginDialog login;
        auto* login_languages = child<QComboBox>(&login, "language_combo_box");
        QCOMPARE(login_languages->currentText(), QStringLiteral("English"));
        choose(login_languages, "de");
        QCOMPARE(config().value("general", "language"), QStringLiteral("de"));
        choose(login_languages, "en");
        QCOMPARE(child<QLineEdit>(&login, "login_line_edit")->accessibleName(), QStringLiteral("Login"));
        QCOMPARE(child<QLineEdit>(&login, "password_line_edit")->accessibleName(),
                 QStringLiteral("Password"));
    }

    void the_tray_icon_is_legible_on_any_panel_data()
    {
        QTest::addColumn<bool>("white");
        QTest::addColumn<int>("size");
        for (const bool white : {true, false})
            for (const int size : {16, 22, 24, 32})
                QTest::addRow("%s %d px", white ? "white" : "black", size) << white << size;
    }
    // Whichever variant the appearance guess picks, the panel may be light or dark: enough of the
    // icon's pixels must stand out from it (a contrast of 3:1 or more) for the shape to be seen.
    void the_tray_icon_is_legible_on_any_panel()
    {
        QFETCH(bool, white);
        QFETCH(int, size);
        const auto luminance = [](QColor colour) {
            const auto linear = [](double c) {
                return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
                   0.0722 * linear(colour.blueF());
        };
        const QIcon icon = SystemTrayIcon::tray_icon(white);
        for (const char* panel :
             {"#ffffff", "#f0f0f0", "#c0c0c0", "#808080", "#303030", "#1e1e1e", "#000000"}) {
            QImage canvas(size, size, QImage::Format_RGB32);
            canvas.fill(QColor(panel));
            QPainter painter(&canvas);
            painter.drawPixmap(0, 0, icon.pixmap(QSize(size, size)));
            painter.end();
            const double background = luminance(QColor(panel));
            int standing_out = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    const double pixel = luminance(canvas.pixelColor(x, y));
                    const double contrast =
                        (std::max(pixel, background) + 0.05) / (std::min(pixel, background) + 0.05);
                    standing_out += contrast >= 3.0;
                }
            QVERIFY2(standing_out >= 0.15 * size * size, panel);
        }
    }

    // A press through the accessibility bus runs the button's action and waits for it: the panel's
    // buttons must hand the dialog to the event loop and return.
    void buttons_that_open_dialogs_return_at_once()
    {
        MainWindow window;
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::No; });
        auto* logout = child<QPushButton>(&window, "logout_button");
        emit logout->pressed();
        QVERIFY(MessageBox::shown().isEmpty());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCOMPARE(MessageBox::shown().size(), 1);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Logout"));
    }
};

int main(int argc, char** argv)
{
    int failed = 0;
    {
        Application application(argv[0]);
        TestNative test;
        failed = QTest::qExec(&test, argc, argv);
    }
    // The settings dialogs leave threads that ask the service in the background; on Windows a thread
    // still ending must not hold up the exit (see end_process).
    return end_process(failed);
}
#include "test_native.moc"
