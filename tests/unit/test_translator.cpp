/*
 * Checks how texts are looked up, filled in and replaced when the language changes. Small JSON
 * catalogues are written to a temporary folder once, the translator is pointed at it, and the
 * tests then go through the same process-wide language, catalogue folder and log. Since that state
 * carries over from one test to the next, each test that looks up texts sets the language it
 * needs, and the one that moves the folder puts it back. The formatting rules are checked
 * separately, without any catalogue.
 */
#include "support/testenv.h"

#include "foundation/config.h"
#include "foundation/translator.h"

#include <QtTest>

#include <thread>
#include <vector>

namespace {
// Each entry stands for one rule: keys that contain dots or placeholders, a doubled percent sign,
// both ways to write a placeholder, a nested group, and an entry with a form for one and a form
// for other counts.
const QByteArray MAIN_EN = R"({
    "Backup Now": "Backup Now",
    "Only in English": "Only in English",
    "In Progress ( %{current_progress} %).": "In Progress ( %{current_progress} %).",
    "You are backed up as of %{last_backed_up}": "You are backed up as of %{last_backed_up}",
    "Loading File Tree. Please Wait...": "Loading File Tree. Please Wait...",
    "Percent": "100%% done",
    "Short form": "%name and %{name}!",
    "tray": {"Quit": "Quit Stowvane"},
    "Files": {"one": "one file", "other": "%{count} files"}
})";
// Holds only two of the keys on purpose, so that the others have to fall back to English.
const QByteArray MAIN_DE = R"({
    "Backup Now": "Jetzt sichern",
    "Percent": "100%% erledigt"
})";
const QByteArray RESTORE_EN = R"({ "Restore": "Restore" })";
} // namespace

class TestTranslator : public QObject
{
    Q_OBJECT
private:
    // Members and not locals, so that the catalogues and the home folder last for all tests of the
    // class.
    QTemporaryDir m_catalogues;
    TestHome m_home;

    // The order matters: update_locale takes no argument and learns the language from the
    // configuration, so the setting has to be written first.
    void use_language(const QString& language)
    {
        config().set(QStringLiteral("general"), QStringLiteral("language"), language);
        update_locale();
    }

private slots:
    // Qt Test calls this once before the first test. The data directory and the configuration have
    // to exist before use_language can store a setting.
    void initTestCase()
    {
        QVERIFY(setup_data_directory());
        QVERIFY(init_config());
        write_bytes(m_catalogues.filePath("MainWindow.en.json"), MAIN_EN);
        write_bytes(m_catalogues.filePath("MainWindow.de.json"), MAIN_DE);
        write_bytes(m_catalogues.filePath("RestoreDialog.en.json"), RESTORE_EN);
        // Deliberately broken. No other test asks for this domain, so the test that counts its
        // error lines sees only its own.
        write_bytes(m_catalogues.filePath("LoginDialog.en.json"), "{ this is not json");
        init_translator();
        set_translations_folder(m_catalogues.path());
    }

    // The fallback goes from the chosen language to English and then to the domain and key joined
    // by a dot, so a missing text is still recognisable on screen.
    void lookup_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariantHash>("placeholders");
        QTest::addColumn<QString>("expected");
        const QVariantHash none;
        QTest::newRow("english") << "en"
                                 << "MainWindow"
                                 << "Backup Now" << none << "Backup Now";
        QTest::newRow("german") << "de"
                                << "MainWindow"
                                << "Backup Now" << none << "Jetzt sichern";
        QTest::newRow("german falls back to english") << "de"
                                                      << "MainWindow"
                                                      << "Only in English" << none << "Only in English";
        // There is no Hungarian file at all, and that gives the English text just as a single
        // missing key does.
        QTest::newRow("language without catalogues") << "hu"
                                                     << "MainWindow"
                                                     << "Backup Now" << none << "Backup Now";
        QTest::newRow("missing everywhere") << "en"
                                            << "RestoreDialog"
                                            << "Start Restore?" << none << "RestoreDialog.Start Restore?";
        // A count is supplied, yet the placeholder stays: the text shown for a missing key is not
        // formatted.
        QTest::newRow("missing keeps its placeholder")
            << "de"
            << "RestoreDialog"
            << "Restore %{count} files?" << QVariantHash{{"count", 3}}
            << "RestoreDialog.Restore %{count} files?";
        QTest::newRow("missing domain") << "en"
                                        << "NoSuchDialog"
                                        << "Hello" << none << "NoSuchDialog.Hello";
        // The percent sign before the closing bracket doesn't start a placeholder and stays as it
        // is.
        QTest::newRow("progress") << "en"
                                  << "MainWindow"
                                  << "In Progress ( %{current_progress} %)."
                                  << QVariantHash{{"current_progress", "45.00"}} << "In Progress ( 45.00 %).";
        QTest::newRow("placeholder without value stays")
            << "en"
            << "MainWindow"
            << "You are backed up as of %{last_backed_up}" << none
            << "You are backed up as of %{last_backed_up}";
        // A dot can also lead into a group, as in "tray.Quit" below, so a key with dots of its own
        // must be found whole and not be taken apart.
        QTest::newRow("key with dots")
            << "en"
            << "MainWindow"
            << "Loading File Tree. Please Wait..." << none << "Loading File Tree. Please Wait...";
        // The doubled sign becomes a single one even when no values are passed, so formatting
        // can't be skipped for an empty set.
        QTest::newRow("double percent without placeholders") << "de"
                                                             << "MainWindow"
                                                             << "Percent" << none << "100% erledigt";
        QTest::newRow("both placeholder forms")
            << "en"
            << "MainWindow"
            << "Short form" << QVariantHash{{"name", "Ann"}} << "Ann and Ann!";
        QTest::newRow("group member") << "en"
                                      << "MainWindow"
                                      << "tray.Quit" << none << "Quit Stowvane";
        // A count of 1 selects the "one" form, which needn't mention the number. In the next row 7
        // selects "other" and is also filled in.
        QTest::newRow("plural one") << "en"
                                    << "MainWindow"
                                    << "Files" << QVariantHash{{"count", 1}} << "one file";
        QTest::newRow("plural other") << "en"
                                      << "MainWindow"
                                      << "Files" << QVariantHash{{"count", 7}} << "7 files";
    }
    void lookup()
    {
        QFETCH(QString, language);
        QFETCH(QString, domain);
        QFETCH(QString, key);
        QFETCH(QVariantHash, placeholders);
        QFETCH(QString, expected);
        use_language(language);
        QCOMPARE(translate(domain, key, placeholders), expected);
    }

    // Going back to English at the end shows that German texts don't linger once they have been
    // loaded.
    void switching_language_changes_the_next_lookups()
    {
        use_language("en");
        QCOMPARE(translate("MainWindow", "Backup Now"), QStringLiteral("Backup Now"));
        use_language("de");
        QCOMPARE(current_locale(), QStringLiteral("de"));
        QCOMPARE(translate("MainWindow", "Backup Now"), QStringLiteral("Jetzt sichern"));
        use_language("en");
        QCOMPARE(translate("MainWindow", "Backup Now"), QStringLiteral("Backup Now"));
    }

    // A catalogue that can't be read acts like a missing one, so the lookup still returns a usable
    // text. Three lookups must leave a single error line, or each text on screen would add to the
    // log.
    void broken_catalogue_is_reported_once()
    {
        use_language("en");
        for (int i = 0; i < 3; ++i)
            QCOMPARE(translate("LoginDialog", "Login"), QStringLiteral("LoginDialog.Login"));
        const QStringList log = general_log_lines();
        // The log belongs to the home folder shared by the whole class, so the lines are narrowed
        // to errors that name this file.
        const auto reports = std::count_if(log.begin(), log.end(), [](const QString& line) {
            return line.contains(" ERROR ") && line.contains("LoginDialog.en.json");
        });
        QCOMPARE(reports, 1);
    }

    // German texts were loaded by earlier tests, yet the lookup finds nothing here, so changing
    // the folder must also drop what came from the old one.
    void missing_catalogue_folder_is_reported_once()
    {
        set_translations_folder(m_catalogues.filePath("nowhere"));
        use_language("de");
        QCOMPARE(translate("MainWindow", "Backup Now"), QStringLiteral("MainWindow.Backup Now"));
        QCOMPARE(translate("MainWindow", "Backup Now"), QStringLiteral("MainWindow.Backup Now"));
        const QStringList log = general_log_lines();
        const auto reports = std::count_if(log.begin(), log.end(), [](const QString& line) {
            return line.contains(" ERROR ") && line.contains("nowhere");
        });
        QCOMPARE(reports, 1);
        // Put back for the tests that follow, which expect real texts again.
        set_translations_folder(m_catalogues.path());
    }

    // Whatever is not a complete placeholder with a known value is left exactly as written, so a
    // mistake in a text stays visible instead of vanishing.
    void formatting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QVariantHash>("placeholders");
        QTest::addColumn<QString>("expected");
        QTest::newRow("braced") << "a %{x} b" << QVariantHash{{"x", "1"}} << "a 1 b";
        // A dot ends a bare name but an underscore belongs to it: the first is x, the second is
        // x_y, which has no value.
        QTest::newRow("bare stops at non-name") << "%x.%x_y" << QVariantHash{{"x", "1"}} << "1.%x_y";
        QTest::newRow("double percent") << "100%%" << QVariantHash{} << "100%";
        QTest::newRow("lone percent stays") << "50% off" << QVariantHash{} << "50% off";
        QTest::newRow("trailing percent") << "50%" << QVariantHash{} << "50%";
        // A name can't begin with a digit, so even a value stored under "5" is not used in either
        // form.
        QTest::newRow("percent digit") << "%5 and %{5}" << QVariantHash{{"5", "no"}} << "%5 and %{5}";
        QTest::newRow("unclosed brace") << "%{x" << QVariantHash{{"x", "1"}} << "%{x";
        QTest::newRow("unknown name stays") << "%{y}" << QVariantHash{{"x", "1"}} << "%{y}";
        // Text is filled in during a single pass. The value of a looks like a placeholder and a
        // doubled percent sign, but it is copied as it stands although b has a value.
        QTest::newRow("inserted text is not formatted again")
            << "%{a}" << QVariantHash{{"a", "%{b} %%"}, {"b", "no"}} << "%{b} %%";
        QTest::newRow("number") << "%{n}" << QVariantHash{{"n", 45.5}} << "45.5";
        QTest::newRow("integer") << "%{n}" << QVariantHash{{"n", 1234}} << "1234";
        // Truth values are written with a capital letter, unlike the lower-case words Qt itself
        // produces.
        QTest::newRow("boolean") << "%{t}/%{f}" << QVariantHash{{"t", true}, {"f", false}} << "True/False";
    }
    void formatting()
    {
        QFETCH(QString, text);
        QFETCH(QVariantHash, placeholders);
        QFETCH(QString, expected);
        QCOMPARE(format_translation(text, placeholders), expected);
    }

    // Three threads do 2000 lookups each while this one switches the language 200 times. Either
    // language is a correct answer at any moment; a key with its domain in front or a mixed text
    // is not.
    void concurrent_lookups_while_the_language_changes()
    {
        std::vector<std::thread> readers;
        // Atomic because all readers may set it. They only raise this flag and leave the check to
        // the test's own thread, since a failing QCOMPARE inside the lambda would end just that
        // lambda.
        std::atomic<bool> wrong{false};
        for (int t = 0; t < 3; ++t) {
            readers.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    const QString text = translate("MainWindow", "Backup Now");
                    if (text != QLatin1String("Backup Now") && text != QLatin1String("Jetzt sichern"))
                        wrong = true;
                }
            });
        }
        for (int i = 0; i < 200; ++i)
            use_language(i % 2 ? "de" : "en");
        // All threads are joined before the check, because a failing QVERIFY returns at once and
        // destroying a thread that is still joinable ends the program.
        for (auto& reader : readers)
            reader.join();
        QVERIFY(!wrong);
    }
};

// A lookup needs no widgets, so the tests run on a core application without a display.
QTEST_GUILESS_MAIN(TestTranslator)
#include "test_translator.moc"
