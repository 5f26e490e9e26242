/*
 * Looks for cut-off text by opening the program's windows in each language at their minimum size.
 * For one language the test switches the locale, builds the windows one after another and hands
 * each to check_window, which measures the texts of each tab and notes what is too small. The
 * findings gather in one list that is judged only at the end of the language, so a single run
 * reports all of its windows. Windows that load their contents are waited for before they are
 * measured.
 */
#include "support/devcloudprocess.h"
#include "support/guitest.h"
#include "support/testenv.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/health.h"
#include "backup/progress.h"
#include "desktop/appexit.h"
#include "desktop/application.h"
#include "desktop/backupstarteddialog.h"
#include "desktop/mainwindow.h"
#include "desktop/requestfulldiskdialog.h"
#include "desktop/welcomedialog.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/status.h"
#include "foundation/translator.h"
#include "restore/restoredialog.h"
#include "settings/settingsdialog.h"
#include "settings/settingsvalues.h"
#include "widgets/choosecomputerdialog.h"
#include "widgets/loadingdialog.h"
#include "widgets/logindialog.h"
#include "widgets/messagebox.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>

#include <memory>

namespace {
// The texts a window shows that do not fit where they are: a button or one-line label narrower
// than its text, a wrapped label shorter than its lines, a tab bar that has to scroll.
QStringList clipped_texts(QWidget* window)
{
    QStringList clipped;
    // Visibility is asked relative to the window, so widgets on tab pages not in front are left
    // out; they are measured when their own tab is chosen.
    const auto shown = [window](QWidget* widget) {
        return widget->isVisibleTo(window) && widget->width() > 0;
    };
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        // The size hint follows the translated text and the current font, so a button narrower
        // than its hint has no room for its words.
        if (shown(button) && !button->text().isEmpty() && button->width() < button->sizeHint().width())
            clipped.append(QStringLiteral("%1 \"%2\": %3 < %4")
                               .arg(button->objectName(), button->text())
                               .arg(button->width())
                               .arg(button->sizeHint().width()));
    }
    for (QLabel* label : window->findChildren<QLabel*>()) {
        // A label with a picture is skipped, as is an empty one. A null pixmap has the cache key
        // 0, so any other key means there is a picture.
        if (!shown(label) || label->text().isEmpty() || label->pixmap().cacheKey() != 0)
            continue;
        // A wrapped label can make up for a small width with more lines, so its height is compared
        // with what the text needs at the present width. A single line can only be too narrow.
        const bool too_small = label->wordWrap() ? label->height() < label->heightForWidth(label->width())
                                                 : label->width() < label->sizeHint().width();
        if (too_small)
            clipped.append(QStringLiteral("%1 \"%2\": %3x%4 for %5x%6")
                               .arg(label->objectName(), label->text())
                               .arg(label->width())
                               .arg(label->height())
                               .arg(label->sizeHint().width())
                               .arg(label->wordWrap() ? label->heightForWidth(label->width())
                                                      : label->sizeHint().height()));
    }
    for (QTabBar* tabs : window->findChildren<QTabBar*>()) {
        // A tab bar with less width than its hint has to hide some tabs behind scroll buttons.
        if (shown(tabs) && tabs->width() < tabs->sizeHint().width())
            clipped.append(QStringLiteral("tabs: %1 < %2").arg(tabs->width()).arg(tabs->sizeHint().width()));
    }
    return clipped;
}
} // namespace

// Every window in every language at its smallest: no text cut off. Screenshots on request.
class TestLanguages : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    QString m_computer_id;

    QStringList m_problems;

    // Shows the window at its minimum size and checks it; the same for every tab of a tab widget.
    void check_window(QWidget* window, const QString& name, const QString& language)
    {
        // Shown before it is resized, because the layout sets the window's minimum size when it is
        // activated. The events are then processed so that the children have their final places
        // before they are measured.
        window->show();
        window->resize(window->minimumSize());
        QCoreApplication::processEvents();
        QTabWidget* tabs = window->findChild<QTabWidget*>();
        // A window without tabs gets exactly one pass; with tabs there is one pass for each.
        for (int tab = 0; tab < (tabs ? tabs->count() : 1); ++tab) {
            if (tabs)
                tabs->setCurrentIndex(tab);
            QCoreApplication::processEvents();
            // The first tab keeps the plain name and the others count from 2: index 1 of the
            // settings gives settings-tab2.
            const QString shot = name + (tabs && tab > 0 ? QStringLiteral("-tab%1").arg(tab + 1) : QString());
            if (language == QLatin1String("de") || language == QLatin1String("ru"))
                snap(window, QStringLiteral("%1-%2").arg(shot, language));
            for (const QString& clipped : clipped_texts(window))
                m_problems.append(shot + " in " + language + ": " + clipped);
        }
    }

private slots:
    void initTestCase()
    {
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        const std::optional<Computer> computer = sign_in_with_computer("language-box");
        QVERIFY(computer);
        m_computer_id = QString::number(computer->id);
        config().set("general", "backup_schedule", "Manual");
        // Replaces the exit with one that does nothing, so no window can end the test's process.
        set_exit_handler([](int) {});
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
    }

    void every_window_fits_data()
    {
        QTest::addColumn<QString>("language");
        for (const QString& language : LANGUAGE_ITEMS)
            QTest::newRow(qPrintable(language)) << language;
    }
    void every_window_fits()
    {
        QFETCH(QString, language);
        config().set("general", "language", language);
        // Must come before the windows are built, since they take their texts when they are
        // constructed.
        update_locale();
        {
            MainWindow window;
            window.update_status();
            check_window(&window, "control-panel", language);
        }
        {
            LoginDialog dialog;
            check_window(&dialog, "sign-in", language);
        }
        {
            SettingsDialog dialog(nullptr);
            check_window(&dialog, "settings", language);
        }
        {
            RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, m_computer_id);
            check_window(&dialog, "restore", language);
        }
        {
            WelcomeDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
            // The contents depend on the list of computers, and measuring earlier would check an
            // unfinished page.
            QTRY_VERIFY_WITH_TIMEOUT(dialog.computers_known(), 30000);
            check_window(&dialog, "welcome", language);
        }
        {
            ChooseComputerDialog dialog(
                DEVCLOUD_USER, DEVCLOUD_PASSWORD,
                translate("WelcomeDialog", "Choose the computer you want to restore from."));
            QTRY_VERIFY_WITH_TIMEOUT(dialog.list_loaded(), 30000);
            check_window(&dialog, "choose-computer", language);
        }
        {
            BackupStartedDialog dialog;
            check_window(&dialog, "backup-started", language);
        }
        {
            RequestFullDiskDialog dialog;
            check_window(&dialog, "full-disk-access", language);
        }
        {
            LoadingDialog dialog(nullptr);
            check_window(&dialog, "loading", language);
        }
        {
            // A failing cycle: the longest failure sentence, and the status with the next try's time.
            FailureKind longest = FailureKind::Unexpected;
            for (int kind = int(FailureKind::WrongPassword); kind <= int(FailureKind::Unexpected); ++kind)
                if (plain_error(FailureKind(kind)).sentence().size() > plain_error(longest).sentence().size())
                    longest = FailureKind(kind);
            config().update([&](IniDocument& d) {
                HealthRecord record = read_health_record(d);
                // The success is a day old and the failure is new, which gives the Failing state
                // checked below and both parts of the sentence.
                record.last_success = clock_now().addDays(-1);
                record.last_failure = clock_now();
                record.failure_kind = longest;
                write_health_record(d, record);
            });
            QVERIFY(save_current_status(backup_failed_status(clock_now().addSecs(3600))));
            MainWindow window;
            window.update_status();
            QCOMPARE(window.health(), HealthState::Failing);
            check_window(&window, "control-panel-failing", language);
        }
        config().set("general", "language", "en");
        update_locale();
        // Takes the findings and empties the list in one step, before the check can leave the
        // function, so that one language's findings do not count against the next.
        const QStringList problems = std::exchange(m_problems, {});
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }
};

// The application object must exist before any widget is created, and it outlives the test object,
// which is declared after it.
int main(int argc, char** argv)
{
    Application application(argv[0]);
    TestLanguages test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_languages.moc"
