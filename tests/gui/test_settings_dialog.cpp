/*
 * Drives the settings dialog offscreen and compares what it shows with what it writes to the
 * configuration file and sends to a local service process. A case usually stores values, opens a
 * dialog on them, edits or presses widgets found by object name, then reads the file, the recorded
 * requests or the log. Configuration, service, message boxes and answer callbacks are shared by
 * the whole run, so init() puts the common ones back before a case starts. Name updates and the
 * computer list travel in the background, so their checks wait instead of comparing at once.
 */
#include "support/devcloudprocess.h"
#include "support/enginechild.h"
#include "support/guitest.h"
#include "support/testenv.h"
#include "support/treetest.h"

#include "account/api.h"
#include "account/keyring.h"
#include "backup/conditions.h"
#include "desktop/appexit.h"
#include "desktop/application.h"
#include "desktop/mainwindow.h"
#include "desktop/systemtrayicon.h"
#include "engine/operations.h"
#include "foundation/assets.h"
#include "foundation/config.h"
#include "foundation/paths.h"
#include "foundation/translator.h"
#include "platform/lifecycle.h"
#include "restore/qlazytreewidget.h"
#include "restore/restoredialog.h"
#include "settings/settingsdialog.h"
#include "widgets/choosecomputerdialog.h"
#include "widgets/logindialog.h"
#include "widgets/messagebox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QtTest>

namespace {
// Rows are read from top to bottom and left untrimmed, so a comparison with the result checks
// order and blanks as well as content.
QStringList texts(QListWidget* list)
{
    QStringList all;
    for (int row = 0; row < list->count(); ++row)
        all.append(list->item(row)->text());
    return all;
}

// Starts from the values of a fresh document, so a case depends on the keys it names and not on
// what ran before. The two path lists are replaced as well: leaving an argument out empties that
// list. Other sections, such as [verification] and [conditions], keep what an earlier case stored.
// A failing QVERIFY here leaves this helper but not the calling case.
void set_settings(const QList<std::pair<QString, QString>>& general, const QString& inclusions = {},
                  const QString& exclusions = {})
{
    QVERIFY(config().update([&](IniDocument& d) {
        const IniDocument fresh = fresh_config_document(QDate::currentDate());
        for (const QString& key : fresh.keys("general"))
            d.set("general", key, *fresh.value("general", key));
        // The case's own values go in after the defaults; the other way round a default would
        // overwrite them.
        for (const auto& [key, value] : general)
            d.set("general", key, value);
        d.set("inclusions", "paths", inclusions);
        d.set("exclusions", "paths", exclusions);
    }));
}
} // namespace

// The settings dialog and the restore from another computer, offscreen, against devcloud.
class TestSettingsDialog : public QObject
{
    Q_OBJECT
private:
    // Members are built in this order and destroyed in reverse, so the test home exists before the
    // service object and outlives it.
    TestHome m_home;
    DevCloud m_cloud;
    // The computer this client is signed in as, filled in by initTestCase(). Its id is used to ask
    // the service which name it holds.
    Computer m_computer;

    // The names sent to the service since the last reset.
    QStringList sent_names() const
    {
        QStringList names;
        for (const QJsonValue& request : m_cloud.requests()) {
            const QJsonObject r = request.toObject();
            if (r.value("path").toString().startsWith("/api/v1/backups/update/")) {
                // The recorded request carries its body as a string, so that string has to be
                // parsed as JSON a second time to reach the fields.
                const QJsonObject body =
                    QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
                // Tests for the key and not for a non-empty value: an update that sends "" counts
                // as one sent name, while an update without a name counts as none.
                if (body.contains("name"))
                    names.append(body.value("name").toString());
            }
        }
        return names;
    }

    // Adds the second computer to the account on the first call and returns the same one
    // afterwards. The account keeps it for the rest of the run, so a case that needs a single
    // computer has to run before the first call.
    Computer second_computer()
    {
        static std::optional<Computer> made;
        if (!made)
            made = create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "other-box", "Linux").computer;
        return *made;
    }

private slots:
    // Runs once before the cases. A skip or failure here keeps QtTest from running them, so they
    // can rely on a signed-in client and a filled m_computer.
    void initTestCase()
    {
        if (no_credential_store())
            QSKIP("no D-Bus session: run the suite through scripts/test");
        QVERIFY(prepare_client(m_cloud));
        const std::optional<Computer> computer = sign_in_with_computer("settings-box");
        QVERIFY(computer);
        m_computer = *computer;
        // An exit requested through this handler does nothing, so the test process carries on to
        // the remaining cases.
        set_exit_handler([](int) {});
    }

    // QtTest calls this before each test function and again before each data row, so rows do not
    // inherit requests, messages or general settings from one another.
    void init()
    {
        // A name sent in the background by the last case must not count in this one.
        QTRY_COMPARE_WITH_TIMEOUT(SettingsDialog::name_updates_running(), 0, 30000);
        // Must follow the wait above: an update still under way would otherwise be recorded after
        // the reset and show up in sent_names().
        m_cloud.reset();
        MessageBox::clear_shown();
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });
        // The answerers of an earlier case may hold references to its local variables, which are
        // gone by now, so they are replaced by empty ones.
        set_folder_answerer({});
        set_text_answerer({});
        // The file is put back first, because update_locale() then brings the running program in
        // line with the stored language.
        set_settings({{"backup_schedule", "Automatic"}});
        update_locale();
    }

    // The stored values are chosen to catch a silent rewrite: an apostrophe in the name, a percent
    // sign in a path and blanks around an exclusion must all come back byte for byte.
    void opening_and_saving_unchanged_keeps_the_file()
    {
        set_settings({{"computer_name", "Ann's laptop"},
                      {"backup_schedule", "Manual"},
                      {"language", "fr"},
                      {"max_upload_kibs", "2048"},
                      {"backup_connected_file_systems", "Yes"},
                      {"num_backup_threads", "8"},
                      {"use_cache", "False"},
                      {"cache_ttl_in_days", "12"}},
                     m_home.path() + "/Documents," + m_home.path() + "/Bilder 100%",
                     "*.tmp, node_modules ,/x");
        // Taken after set_settings(), so a difference found later comes from the dialog and not
        // from preparing the file.
        const QByteArray before = read_bytes(CONFIG_PATH());
        SettingsDialog dialog(nullptr);
        QCOMPARE(child<QTabWidget>(&dialog, "tabWidget")->currentIndex(), 0);
        QCOMPARE(dialog.size(), QSize(500, 350));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Stowvane Settings"));
        dialog.show();
        snap(&dialog, "settings-dialog");
        // The text is split at the commas alone. The blanks around node_modules stay part of the
        // entry; trimming them for display would also change the file on save.
        QCOMPARE(texts(child<QListWidget>(&dialog, "exclusions_list_widget")),
                 (QStringList{"*.tmp", " node_modules ", "/x"}));
        press(child<QPushButton>(&dialog, "save_button"));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Compares the whole file, so a change in a section the dialog was not asked to edit would
        // fail here too.
        QCOMPARE(read_bytes(CONFIG_PATH()), before);
        QTRY_COMPARE(sent_names(), QStringList{"Ann's laptop"}); // sent in the background
        QVERIFY(logged("Settings dialog displayed."));
        QVERIFY(logged("Settings saved."));
        update_locale();
    }

    // Each row gives a stored text and the text expected after opening and accepting the dialog
    // without an edit. Saving therefore normalises the file: what the widgets could not take over
    // is replaced by what they show.
    void stored_values_are_shown_and_saved_data()
    {
        QTest::addColumn<QString>("key"); // in [general], or "inclusions"
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("saved");
        QTest::newRow("schedule empty") << "backup_schedule"
                                        << ""
                                        << "Automatic";
        QTest::newRow("schedule unknown") << "backup_schedule"
                                          << "Weekly"
                                          << "Automatic";
        // Choices are matched with their exact case, so "manual" is as unknown as "Weekly" and
        // ends at the same fallback.
        QTest::newRow("schedule in other case") << "backup_schedule"
                                                << "manual"
                                                << "Automatic";
        QTest::newRow("language unknown") << "language"
                                          << "xx"
                                          << "en";
        QTest::newRow("file systems unknown") << "backup_connected_file_systems"
                                              << "maybe"
                                              << "No";
        // A whole number outside the range moves to the nearer end and not to the default: 100
        // threads become 64, 365 days become 99, and a limit of -5 becomes 0.
        QTest::newRow("threads above the range") << "num_backup_threads"
                                                 << "100"
                                                 << "64";
        QTest::newRow("cache age above the range") << "cache_ttl_in_days"
                                                   << "365"
                                                   << "99";
        QTest::newRow("upload limit negative") << "max_upload_kibs"
                                               << "-5"
                                               << "0";
        // Too large for any built-in integer type, yet it must still be read as a large number and
        // end at 2147483647, the highest 32-bit int. Treating the overflow as "not a number" would
        // give 0, as for the empty text below, and so turn a huge limit into a different setting.
        QTest::newRow("upload limit huge") << "max_upload_kibs"
                                           << "99999999999999999999999"
                                           << "2147483647";
        // Surrounding blanks and leading zeros are accepted when reading and dropped when writing,
        // so " 007 " is saved as "7".
        QTest::newRow("threads with blanks and zeros") << "num_backup_threads"
                                                       << " 007 "
                                                       << "7";
        // Text that is no whole number falls back to the setting's own value: 3 threads here, 30
        // days for "2.5", which is neither rounded nor cut to 2, and 0 for an empty upload limit.
        QTest::newRow("threads not a number") << "num_backup_threads"
                                              << "three"
                                              << "3";
        QTest::newRow("cache age not whole") << "cache_ttl_in_days"
                                             << "2.5"
                                             << "30";
        QTest::newRow("upload limit empty") << "max_upload_kibs"
                                            << ""
                                            << "0";
        // As the engine took it: anything but a valid "no" keeps the cache on.
        QTest::newRow("cache use not a word") << "use_cache"
                                              << "perhaps"
                                              << "True";
        // A valid word for "on" is understood but rewritten in the one spelling the dialog saves.
        QTest::newRow("cache use yes") << "use_cache"
                                       << "yes"
                                       << "True";
        // Blanks and tabs go from both ends of the name while the blank inside stays. List entries
        // differ: the last row keeps the blanks around each piece.
        QTest::newRow("name trimmed") << "computer_name"
                                      << "  desk top \t"
                                      << "desk top";
        // "a,,b," splits into a, nothing, b and nothing; the two empty pieces are dropped and the
        // save writes "a,b".
        QTest::newRow("empty pieces skipped") << "inclusions"
                                              << "a,,b,"
                                              << "a,b";
        QTest::newRow("pieces not trimmed") << "inclusions"
                                            << " a , b"
                                            << " a , b";
    }
    void stored_values_are_shown_and_saved()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(QString, saved);
        // "inclusions" is not a key of [general]: it stands for the paths key of the section with
        // that name, so it is both stored and read back by a separate branch.
        if (key == "inclusions")
            set_settings({}, stored);
        else
            set_settings({{key, stored}});
        SettingsDialog dialog(nullptr);
        // Accepting without showing the dialog is enough, since the widgets are filled when it is
        // constructed.
        dialog.accept();
        if (key == "inclusions")
            QCOMPARE(config().value("inclusions", "paths"), saved);
        else
            QCOMPARE(config().value("general", key), saved);
        update_locale();
    }

    // The two checks of the stored backup are switched on and off by their boxes; a day count set in
    // the file survives a save that leaves its box ticked, and what the storage check reads is said.
    void the_checks_of_the_stored_backup()
    {
        config().update([](IniDocument& d) {
            // A day count of 0 means the check is off, which is why this box must open unticked
            // although the key is present.
            d.set("verification", "restore_check_days", "0");
            d.set("verification", "storage_check_days", "14");
            d.set("verification", "storage_check_parts", "6");
        });
        {
            // Each block builds a new dialog, so what it shows comes from the file the previous
            // block saved and not from widget state left over.
            SettingsDialog dialog(nullptr);
            dialog.show();
            auto* restore = child<QCheckBox>(&dialog, "restore_check_checkbox");
            auto* storage = child<QCheckBox>(&dialog, "storage_check_checkbox");
            auto* use = child<QLabel>(&dialog, "storage_check_use_label");
            QVERIFY(!restore->isChecked());
            QVERIFY(storage->isChecked());
            // The sentence joins both stored numbers: 6 parts give the share 1/6, and 14 days give
            // the interval.
            QCOMPARE(use->text(), QStringLiteral("about 1/6 of your backup every 14 days"));
            restore->setChecked(true);
            auto* tabs = child<QTabWidget>(&dialog, "tabWidget");
            tabs->setCurrentWidget(child<QWidget>(&dialog, "tab_5"));
            snap(&dialog, "settings-verification");
            press(child<QPushButton>(&dialog, "save_button"));
        }
        // Ticking a box that was stored as 0 saves a count of its own, here 1 day, while the box
        // that stayed ticked keeps the 14 from the file instead of being set back to a default.
        QCOMPARE(config().value("verification", "restore_check_days"), QStringLiteral("1"));
        QCOMPARE(config().value("verification", "storage_check_days"), QStringLiteral("14"));
        {
            SettingsDialog dialog(nullptr);
            dialog.show();
            auto* storage = child<QCheckBox>(&dialog, "storage_check_checkbox");
            auto* use = child<QLabel>(&dialog, "storage_check_use_label");
            storage->setChecked(false);
            // The label follows the box at once, before a save. isHidden() reads the label's own
            // flag; isVisible() would also be false whenever the page around it is not on display.
            QVERIFY(use->isHidden());
            storage->setChecked(true);
            QVERIFY(!use->isHidden());
            storage->setChecked(false);
            press(child<QPushButton>(&dialog, "save_button"));
        }
        // Switching off overwrites the day count with 0, so the earlier 14 is lost and cannot come
        // back when the box is ticked again.
        QCOMPARE(config().value("verification", "storage_check_days"), QStringLiteral("0"));
        {
            SettingsDialog dialog(nullptr);
            // Ticking from a stored 0 starts at 7 days, which the label words as "per week". The 6
            // parts were not touched by switching off, so the share is still 1/6.
            child<QCheckBox>(&dialog, "storage_check_checkbox")->setChecked(true);
            QCOMPARE(child<QLabel>(&dialog, "storage_check_use_label")->text(),
                     QStringLiteral("about 1/6 of your backup per week"));
            press(child<QPushButton>(&dialog, "save_button"));
        }
        QCOMPARE(config().value("verification", "storage_check_days"), QStringLiteral("7"));
    }

    // The laptop conditions: shown as stored, a reversed working-hours window refused in plain words
    // with nothing saved, and a change saved.
    void the_laptop_conditions()
    {
        config().update([](IniDocument& d) {
            d.set("conditions", "battery_threshold", "150"); // out of range: the default is shown
            d.set("conditions", "on_metered", "True");
        });
        SettingsDialog dialog(nullptr);
        dialog.show();
        auto* tabs = child<QTabWidget>(&dialog, "tabWidget");
        tabs->setCurrentWidget(child<QWidget>(&dialog, "conditions_page"));
        snap(&dialog, "settings-laptop");
        auto* threshold = child<QSpinBox>(&dialog, "battery_threshold_spin_box");
        // Unlike the thread count, a threshold outside its range is not moved to the nearest end:
        // 150 gives 30 and not 100, and the log names the rejected value.
        QCOMPARE(threshold->value(), 30);
        QVERIFY(child<QCheckBox>(&dialog, "on_metered_checkbox")->isChecked());
        QVERIFY(
            logged("[conditions] battery_threshold = 150 is not a whole number from 0 to 100; 30 is used."));

        // 19:00 lies after the end of the working hours the dialog shows, which makes the window
        // run backwards.
        child<QTimeEdit>(&dialog, "work_start_time_edit")->setTime(QTime(19, 0));
        const QByteArray before = read_bytes(CONFIG_PATH());
        press(child<QPushButton>(&dialog, "save_button"));
        QCOMPARE(MessageBox::shown().last().text,
                 QStringLiteral("The working hours must begin before they end, on the same day."));
        // The refusal must leave the dialog open with its edits, because the same dialog is
        // corrected and saved below.
        QVERIFY(dialog.isVisible());
        QCOMPARE(read_bytes(CONFIG_PATH()), before);

        child<QTimeEdit>(&dialog, "work_start_time_edit")->setTime(QTime(8, 0));
        threshold->setValue(45);
        child<QSpinBox>(&dialog, "work_limit_spin_box")->setValue(1024);
        press(child<QPushButton>(&dialog, "save_button"));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Read back through the function that interprets the section, so the check covers the
        // meaning of the saved text and not its spelling. on_metered was not edited and must come
        // through the save unchanged.
        const ConditionSettings saved = read_condition_settings(config().document());
        QCOMPARE(saved.battery_threshold, 45);
        QCOMPARE(saved.work_start, QTime(8, 0));
        QCOMPARE(saved.work_upload_kibs, qint64(1024));
        QVERIFY(saved.on_metered);
    }

    void a_number_that_is_not_whole_is_logged_and_kept_until_save()
    {
        set_settings({{"cache_ttl_in_days", "two weeks"}});
        {
            SettingsDialog dialog(nullptr);
            QCOMPARE(child<QSpinBox>(&dialog, "cache_ttl_spin_box")->value(), 30);
            // Showing 30 in place of the unreadable text must not write anything by itself; the
            // file changes on a save, and rejecting is not one.
            dialog.reject();
        }
        QCOMPARE(config().value("general", "cache_ttl_in_days"), QStringLiteral("two weeks"));
        // This local list hides the logged() helper for the rest of the function.
        const QStringList logged = general_log_lines();
        // Key, stored text and level must stand in the same line; three separate lines with one of
        // them each would not do.
        QVERIFY(std::any_of(logged.begin(), logged.end(), [](const QString& line) {
            return line.contains("cache_ttl_in_days") && line.contains("two weeks") && line.contains("INFO");
        }));
    }

    void list_entries()
    {
        set_settings({}, m_home.path() + "/Documents", "*.tmp");
        SettingsDialog dialog(nullptr);
        auto* inclusions = child<QListWidget>(&dialog, "inclusions_list_widget");
        auto* exclusions = child<QListWidget>(&dialog, "exclusions_list_widget");

        QString chosen;
        // The callback reads chosen when it is called, so it is installed once and the variable is
        // set before each press.
        set_folder_answerer([&] { return chosen; });
        // Four picks add two entries: the first repeats a stored path, the second differs from it
        // in case and counts as new, the empty string stands for a cancelled choice, and the last
        // is new.
        for (const QString& folder : {m_home.path() + "/Documents", m_home.path() + "/documents", QString(),
                                      m_home.path() + "/Music"}) {
            chosen = folder;
            press(child<QPushButton>(&dialog, "inclusions_add_button"));
        }
        QCOMPARE(texts(inclusions), (QStringList{m_home.path() + "/Documents", m_home.path() + "/documents",
                                                 m_home.path() + "/Music"}));
        // Duplicates and cancelled choices are passed over without a message; a message is kept
        // for entries that cannot be stored.
        QVERIFY(MessageBox::shown().isEmpty());

        std::optional<QString> typed;
        QStringList prompts;
        set_text_answerer([&](const QString& title, const QString& label) {
            prompts.append(title + " / " + label);
            return typed;
        });
        // An unset optional is a cancelled prompt, while an empty string is a prompt confirmed
        // with no text; neither adds an entry. "*.tmp" is already listed, so just "  *.bak  ",
        // blanks included, and "*.TMP" are added.
        for (const std::optional<QString>& text :
             {std::optional<QString>("  *.bak  "), std::optional<QString>(), std::optional<QString>(""),
              std::optional<QString>("*.tmp"), std::optional<QString>("*.TMP")}) {
            typed = text;
            press(child<QPushButton>(&dialog, "exclusions_add_button"));
        }
        QCOMPARE(prompts.first(), QStringLiteral("Add exclusion / Path or pattern"));
        QCOMPARE(texts(exclusions), (QStringList{"*.tmp", "  *.bak  ", "*.TMP"}));

        // A comma cannot be stored inside an entry: refused with a warning, the list unchanged.
        chosen = m_home.path() + "/Rechnungen, alt";
        press(child<QPushButton>(&dialog, "inclusions_add_button"));
        typed = "a,b";
        press(child<QPushButton>(&dialog, "exclusions_add_button"));
        QCOMPARE(inclusions->count(), 3);
        QCOMPARE(exclusions->count(), 3);
        // Shown messages add up over the case: one for the folder and one for the pattern make 2,
        // and the line break below makes 3.
        QCOMPARE(MessageBox::shown().size(), 2);
        QVERIFY(MessageBox::shown().first().text.contains("comma"));
        // Nor a line break: each entry is one line of the engine's list.
        chosen = m_home.path() + "/two\nlines";
        press(child<QPushButton>(&dialog, "inclusions_add_button"));
        QCOMPARE(inclusions->count(), 3);
        QCOMPARE(MessageBox::shown().size(), 3);
        QCOMPARE(MessageBox::shown().last().text,
                 QStringLiteral("Paths that contain a line break cannot be included or excluded."));

        dialog.show();
        for (const int tab : {1, 2}) {
            child<QTabWidget>(&dialog, "tabWidget")->setCurrentIndex(tab);
            snap(&dialog, QStringLiteral("settings-dialog-tab%1").arg(tab + 1));
        }
        // Remove acts on the current item only.
        inclusions->setCurrentRow(-1);
        press(child<QPushButton>(&dialog, "inclusions_remove_button"));
        QCOMPARE(inclusions->count(), 3);
        // Row 1 is the lower-case "documents", which leaves Documents and Music for the save.
        inclusions->setCurrentRow(1);
        press(child<QPushButton>(&dialog, "inclusions_remove_button"));
        exclusions->setCurrentRow(0);
        press(child<QPushButton>(&dialog, "exclusions_remove_button"));

        dialog.accept();
        QCOMPARE(config().value("inclusions", "paths"),
                 m_home.path() + "/Documents," + m_home.path() + "/Music");
        // The blanks typed around *.bak reach the file, next to the comma that separates the
        // entries.
        QCOMPARE(config().value("exclusions", "paths"), QStringLiteral("  *.bak  ,*.TMP"));
    }

    // Three blanks are trimmed to an empty name, and an empty name is a valid value: it replaces
    // the old one in the file and at the service instead of being skipped.
    void an_empty_name_is_saved_and_sent()
    {
        set_settings({{"computer_name", "old name"}});
        SettingsDialog dialog(nullptr);
        child<QLineEdit>(&dialog, "computer_name_line_edit")->setText("   ");
        dialog.accept();
        QCOMPARE(config().value("general", "computer_name"), QString());
        // A list holding one empty string is not an empty list, so this waits for a request that
        // really carried the empty name.
        QTRY_COMPARE(sent_names(), QStringList{QString()});
        QTRY_COMPARE(get_computer(m_computer.id).computer->name, QString());
    }

    // The local save does not depend on the service: with the update answered by status 500 the
    // dialog is still accepted, the file has the new name and the service keeps its old one.
    void a_failed_name_update_is_ignored()
    {
        m_cloud.fault("^/api/v1/backups/update/", 500);
        SettingsDialog dialog(nullptr);
        child<QLineEdit>(&dialog, "computer_name_line_edit")->setText("kept locally");
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(config().value("general", "computer_name"), QStringLiteral("kept locally"));
        QVERIFY(MessageBox::shown().isEmpty());
        // The computer list loads in the background too, so the update need not be the last
        // request; the refused request's body is never read, so only its path is recorded.
        const auto update_was_sent = [this] {
            for (const QJsonValue& request : m_cloud.requests()) {
                if (request.toObject().value("path").toString().startsWith("/api/v1/backups/update/"))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY(update_was_sent());
        m_cloud.reset();
        QVERIFY(get_computer(m_computer.id).computer->name != QLatin1String("kept locally"));
    }

    // The system is passed to the dialog as an argument, so the rows for all three run on
    // whichever platform executes the test. It travels as an int, which QtTest can carry without
    // registering a type.
    void on_windows_the_file_system_choice_is_hidden_and_kept_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("visible");
        QTest::newRow("Windows, No") << int(Os::Windows) << "No" << false;
        QTest::newRow("Windows, Yes") << int(Os::Windows) << "Yes" << false;
        QTest::newRow("macOS") << int(Os::Mac) << "Yes" << true;
        QTest::newRow("Linux") << int(Os::Other) << "Yes" << true;
    }
    void on_windows_the_file_system_choice_is_hidden_and_kept()
    {
        QFETCH(int, os);
        QFETCH(QString, stored);
        QFETCH(bool, visible);
        set_settings({{"backup_connected_file_systems", stored}});
        SettingsDialog dialog(nullptr, Os(os));
        // The dialog is not shown in this case, so isVisible() would be false in every row;
        // isHidden() tells whether the widget itself was hidden.
        QCOMPARE(!child<QComboBox>(&dialog, "backup_connected_file_systems_combo_box")->isHidden(), visible);
        QCOMPARE(!child<QLabel>(&dialog, "backup_connected_file_systems_label")->isHidden(), visible);
        dialog.accept();
        // A hidden box is still saved. It must hold the stored value, or a save on Windows would
        // change a setting the user cannot see.
        QCOMPARE(config().value("general", "backup_connected_file_systems"), stored);
    }

    // Edits a text, a choice and a number, then leaves with Escape, which QDialog treats as a
    // rejection.
    void closing_without_save_changes_nothing()
    {
        const QByteArray before = read_bytes(CONFIG_PATH());
        SettingsDialog dialog(nullptr);
        dialog.show();
        child<QLineEdit>(&dialog, "computer_name_line_edit")->setText("never saved");
        choose(child<QComboBox>(&dialog, "language_combo_box"), "de");
        child<QSpinBox>(&dialog, "cache_ttl_spin_box")->setValue(5);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(read_bytes(CONFIG_PATH()), before);
        // Picking a language in the box must not apply it; that belongs to the save.
        QCOMPARE(current_locale(), QStringLiteral("en"));
        QVERIFY(sent_names().isEmpty());
    }

    void the_language_changes_at_once_everywhere()
    {
        // Catalogues of their own, so the check does not depend on the shipped wording.
        QTemporaryDir catalogues;
        // The other catalogues are copied along, because the replacement folder is used for all
        // translations while this case runs.
        for (const QString& file : QDir(TRANSLATIONS_PATH()).entryList({"*.json"}))
            QFile::copy(TRANSLATIONS_PATH() + "/" + file, catalogues.filePath(file));
        write_bytes(
            catalogues.filePath("MainWindow.de.json"),
            QJsonDocument(QJsonObject{{"Settings", "Einstellungen"}, {"Manual", "Manuell"}}).toJson());
        write_bytes(catalogues.filePath("SettingsDialog.de.json"),
                    QJsonDocument(QJsonObject{{"Stowvane Settings", "Stowvane-Einstellungen"}}).toJson());
        set_translations_folder(catalogues.path());
        set_settings({{"backup_schedule", "Manual"}});
        // Built before the language changes, so the checks below prove that existing widgets are
        // given new texts and not merely that new ones start translated.
        MainWindow window;
        auto* settings_button = child<QPushButton>(&window, "settings_button");
        QCOMPARE(settings_button->text(), QStringLiteral("Settings"));
        {
            SettingsDialog dialog(&window);
            choose(child<QComboBox>(&dialog, "language_combo_box"), "de");
            dialog.accept();
        }
        QCOMPARE(settings_button->text(), QStringLiteral("Einstellungen"));
        QCOMPARE(window.tray->settings_action->text(), QStringLiteral("Einstellungen"));
        // A dialog constructed after the change takes its title from the new language directly.
        SettingsDialog reopened(&window);
        QCOMPARE(reopened.windowTitle(), QStringLiteral("Stowvane-Einstellungen"));
        // The schedule label may follow later than the button, so it is polled for up to 5
        // seconds.
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(&window, "backup_schedule_label")->text(),
                                  QStringLiteral("Manuell"), 5000);
        // The language and the catalogue folder are put back while the temporary folder still
        // exists; its destructor deletes it when the case ends.
        set_settings({});
        update_locale();
        set_translations_folder(TRANSLATIONS_PATH());
    }

    // The order of the rows matters: the first needs an account with one computer, and the second
    // adds another that stays. With a failed list the link stays hidden although two computers
    // exist.
    void the_other_computer_link_data()
    {
        QTest::addColumn<bool>("two_computers");
        QTest::addColumn<bool>("list_fails");
        QTest::addColumn<bool>("visible");
        QTest::newRow("one computer") << false << false << false;
        QTest::newRow("two computers") << true << false << true;
        QTest::newRow("the list request fails") << true << true << false;
    }
    void the_other_computer_link()
    {
        QFETCH(bool, two_computers);
        QFETCH(bool, list_fails);
        QFETCH(bool, visible);
        if (two_computers)
            second_computer();
        else if (get_computers()->size() > 1)
            QSKIP("the account already has a second computer");
        // Set after the account was prepared and before the dialog is constructed, so the failure
        // meets the dialog's own request for the list.
        if (list_fails)
            m_cloud.fault("^/api/v1/backups/get_my", 503);
        SettingsDialog dialog(nullptr);
        // Becomes true after a failed request as well; the last row depends on that to get past
        // this wait.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.computers_known(), 30000); // asked without holding the dialog up
        QCOMPARE(!child<QLabel>(&dialog, "restore_different_computer_label")->isHidden(), visible);
        if (visible) {
            child<QTabWidget>(&dialog, "tabWidget")->setCurrentIndex(3);
            snap(&dialog, "settings-dialog-advanced");
        }
    }

    void cancelled_verification_opens_nothing_more()
    {
        second_computer();
        SettingsDialog dialog(nullptr);
        QStringList opened;
        // Has to be installed before the call below, which opens the verification dialog and
        // returns after it was closed.
        when_dialog_opens([&](QDialog* verification) {
            opened.append(verification->windowTitle());
            verification->reject();
        });
        dialog.restore_different_computer();
        // Exactly one title shows that rejecting the verification ended the whole procedure and no
        // computer choice followed.
        QCOMPARE(opened, QStringList{"Verification Required"});
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QVERIFY(logged("Entered restore_different_computer"));
    }

    // Another computer of the account backs up a folder; this one restores a file of it.
    void restore_from_another_computer()
    {
        const Computer other = second_computer();
        QCOMPARE(init_repo(other).exit_code, 0);
        QTemporaryDir source;
        // The blank, the umlaut and the percent sign take the name through backup, tree lookup and
        // restore, where a wrong encoding or escaping would lose the file.
        write_bytes(source.filePath("Ordner ü/report 100%.txt"), "from the other computer\n");
        write_bytes(source.filePath("skip.txt"), "not this\n");
        // The backup is started directly and not through the dialog, so the list files it works
        // from are written here, one path to a line.
        write_bytes(INCLUSIONS_PATH(), source.path().toUtf8() + "\n");
        write_bytes(EXCLUSIONS_PATH(), "\n");
        QString error;
        auto backup = run_backup(other, LOGS_PATH() + "/backup-other.txt", &error);
        QVERIFY2(backup, qPrintable(error));
        // The backup has to finish before the dialogs open, since the restore below needs its
        // snapshot.
        QCOMPARE(run_to_end(*backup), 0);

        QTemporaryDir target;
        set_folder_answerer([&] { return target.path(); });
        // The start question needs Yes to go on; other messages are simply confirmed.
        MessageBox::set_answerer([](const MessageBox::Shown& shown) {
            return shown.title == QLatin1String("Start Restore?") ? QMessageBox::Yes : QMessageBox::Ok;
        });
        SettingsDialog dialog(nullptr);
        dialog.show();
        child<QLineEdit>(&dialog, "computer_name_line_edit")->setText("unsaved edit");
        QStringList offered;
        // A failed check inside the nested callbacks leaves just that callback. This flag, set at
        // the innermost point, lets the case notice that the chain broke off.
        bool restored = false;
        // The callbacks are nested because each dialog is opened from within the one before. Each
        // level installs the hook for the next dialog first and presses the button that opens it
        // last; pressing first could leave the new dialog with nobody to answer it.
        when_dialog_opens([&](QDialog* verification) {
            auto* login = static_cast<LoginDialog*>(verification);
            QVERIFY(child<QLineEdit>(login, "login_line_edit")->isReadOnly());
            child<QLineEdit>(login, "password_line_edit")->setText(DEVCLOUD_PASSWORD);
            when_opens<ChooseComputerDialog>([&](ChooseComputerDialog* choice) {
                QCOMPARE(child<QLabel>(choice, "heading_label")->text(),
                         QStringLiteral("Choose the computer you want to restore from."));
                auto* combo = child<QComboBox>(choice, "computers_combo_box");
                // The box is filled in the background, so reading its entries before this wait
                // could miss the computer.
                QTRY_VERIFY_WITH_TIMEOUT(choice->list_loaded(), 30000);
                for (int i = 0; i < combo->count(); ++i)
                    offered.append(combo->itemText(i));
                when_opens<RestoreDialog>([&](RestoreDialog* restore) {
                    QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>(restore, "restore_button")->isEnabled(),
                                             60000);
                    QLazyTreeWidget* tree = restore->snapshot_tree_widget;
                    QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("other-box"));
                    // Branches of this tree are loaded on demand, so the path is expanded step by
                    // step until the file's item exists.
                    QTreeWidgetItem* item =
                        expand_to(tree, snapshot_path(source.path()) + "/Ordner ü/report 100%.txt");
                    QVERIFY(item);
                    item->setCheckState(0, Qt::Checked);
                    press(child<QPushButton>(restore, "restore_button"));
                    // The emptiness test comes first because last() must not be called on an empty
                    // list.
                    QTRY_VERIFY_WITH_TIMEOUT(!MessageBox::shown().isEmpty() &&
                                                 MessageBox::shown().last().title == "Restore Complete",
                                             120000);
                    restored = true;
                    // Closing this dialog lets the nested calls unwind, so that
                    // restore_different_computer() can return.
                    restore->reject();
                });
                combo->setCurrentIndex(0);
                press(child<QPushButton>(choice, "continue_button"));
            });
            press(child<QPushButton>(login, "sign_in_button"));
        });
        dialog.restore_different_computer();
        QVERIFY(restored);
        // The signed-in computer, settings-box, is not offered as a source.
        QCOMPARE(offered, QStringList{"other-box"});
        // The file arrives under the chosen folder with its full original path rebuilt below it,
        // not directly inside the folder.
        QCOMPARE(read_bytes(target.path() + snapshot_path(source.path()) + "/Ordner ü/report 100%.txt"),
                 QByteArray("from the other computer\n"));
        // skip.txt is in the same backup but was not ticked, so its absence shows that the restore
        // kept to the selection.
        QVERIFY(!QFile::exists(target.path() + snapshot_path(source.path()) + "/skip.txt"));
        // The restore runs on top of the settings dialog and must neither close it nor reload it:
        // the unsaved name is still in its field.
        QVERIFY(dialog.isVisible());
        QCOMPARE(child<QLineEdit>(&dialog, "computer_name_line_edit")->text(),
                 QStringLiteral("unsaved edit"));
    }
};

// Returns the count of failures from QtTest through end_process(), so 0 means success. The inner
// block destroys the test object and then the application before that call.
int main(int argc, char** argv)
{
    int failed = 0;
    {
        Application application(argv[0]);
        TestSettingsDialog test;
        failed = QTest::qExec(&test, argc, argv);
    }
    return end_process(failed);
}
#include "test_settings_dialog.moc"
