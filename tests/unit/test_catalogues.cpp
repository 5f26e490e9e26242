/*
 * Scans the .cpp files of the source tree with regular expressions, gathers the texts they hand to
 * translation calls, and compares these keys with the JSON catalogues on disk. keys_in_sources()
 * does the scan for the first two tests, while catalogue() loads one domain in one locale for the
 * others and for the English check. Nothing is cached between tests, so they do not depend on
 * their order. The catalogue tests collect their findings in a list and report them together at
 * the end, so one run can show many problems.
 */
#include "settings/settingsvalues.h"
#include "support/testpaths.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

// Checks the shipped catalogues against the texts the sources ask for: every key the code uses is in
// the English catalogue of its domain, and every other language has exactly the English keys with
// the same placeholders, markup and product name.
namespace {
QString sources()
{
    return test_path(QStringLiteral("source_dir")) + QStringLiteral("/src");
}
QString catalogues()
{
    return test_path(QStringLiteral("source_dir")) + QStringLiteral("/resources/translations");
}
// One capture group around one or more adjacent literals; the escape branch keeps an escaped quote
// from ending a literal early. The group counts in the patterns that embed it: it is group 3 in
// direct, 2 in through_helper and 1 in status.
const QString LITERALS = QString::fromLatin1(R"re(((?:"(?:[^"\\]|\\.)*"\s*)+))re");

// The text of adjacent C++ string literals ("a" "b"), with their escapes resolved.
QString literal_text(const QString& literals)
{
    static const QRegularExpression piece(QString::fromLatin1(R"re("((?:[^"\\]|\\.)*)")re"));
    QString joined;
    for (const QRegularExpressionMatch& match : piece.globalMatch(literals)) {
        const QString raw = match.captured(1);
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size()) {
                const QChar next = raw[++i];
                joined += next == QLatin1Char('n') ? QChar(QLatin1Char('\n')) : next;
            } else {
                joined += raw[i];
            }
        }
    }
    return joined;
}

QString read_text(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// domain -> keys, from the sources: translate(domain, literal), the files' tr_* helpers called with a
// literal, and the backup worker's status texts.
QMap<QString, QSet<QString>> keys_in_sources()
{
    static const QRegularExpression variable(
        QString::fromLatin1(R"re(QString\s+(\w+)\s*=\s*QStringLiteral\("(\w+)"\))re"));
    // Group 1 is the helper's name; the domain it passes on is either a literal in group 2 or the
    // name of a variable in group 3.
    static const QRegularExpression helper(QString::fromLatin1(
        R"re(QString\s+(tr_\w+)\s*\([^)]*\)\s*\{\s*return\s+translate\(\s*(?:QStringLiteral\("(\w+)"\)|(\w+)))re"));
    // Groups 1 and 2 hold the domain as literal or variable. The closing parenthesis is part of
    // the match, so the argument must consist of literals alone.
    static const QRegularExpression direct(
        QString::fromLatin1(
            R"re(translate\(\s*(?:QStringLiteral\("(\w+)"\)|(\w+))\s*,\s*QStringLiteral\(\s*)re") +
        LITERALS + QStringLiteral("\\)"));
    static const QRegularExpression through_helper(
        QString::fromLatin1(R"re((tr_\w+)\(\s*QStringLiteral\(\s*)re") + LITERALS + QStringLiteral("\\)"));
    static const QRegularExpression status(QStringLiteral("status_text\\(") + LITERALS +
                                           QStringLiteral("\\)"));

    QMap<QString, QSet<QString>> keys;
    QDirIterator files(sources(), {QStringLiteral("*.cpp")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString source = read_text(files.next());
        // Rebuilt for each file, so equally named helpers or variables in different files cannot
        // lend each other a domain.
        QHash<QString, QString> domain_of; // variable or helper -> domain
        // The order of these loops matters: helpers may name a variable as their domain, and the
        // calls below look up the helpers, so variables go in first and helpers second.
        for (const QRegularExpressionMatch& m : variable.globalMatch(source))
            domain_of.insert(m.captured(1), m.captured(2));
        // A literal domain wins; otherwise the name is looked up. An unknown name gives an empty
        // domain, which the_sources_are_read() rejects.
        const auto domain = [&](const QRegularExpressionMatch& m, int literal, int name) {
            return m.captured(literal).isEmpty() ? domain_of.value(m.captured(name)) : m.captured(literal);
        };
        for (const QRegularExpressionMatch& m : helper.globalMatch(source))
            domain_of.insert(m.captured(1), domain(m, 2, 3));
        for (const QRegularExpressionMatch& m : direct.globalMatch(source))
            keys[domain(m, 1, 2)].insert(literal_text(m.captured(3)));
        for (const QRegularExpressionMatch& m : through_helper.globalMatch(source))
            keys[domain_of.value(m.captured(1))].insert(literal_text(m.captured(2)));
        for (const QRegularExpressionMatch& m : status.globalMatch(source))
            keys[QStringLiteral("MainWindow")].insert(literal_text(m.captured(1)));
    }
    // Keys built from stored values: the schedule names shown in the control panel.
    for (const QString& schedule : SCHEDULE_ITEMS)
        keys[QStringLiteral("MainWindow")].insert(schedule);
    return keys;
}

// Gives nullopt alike for a file that cannot be opened, for invalid JSON and for a top level that
// is not an object, such as an array. An empty object still counts as loaded.
std::optional<QJsonObject> catalogue(const QString& domain, const QString& locale)
{
    QFile file(catalogues() + QStringLiteral("/%1.%2.json").arg(domain, locale));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// What a translation must carry over unchanged: placeholders, "%%", markup tags, the product name.
QStringList fixed_parts(const QString& text)
{
    static const QRegularExpression part(
        QString::fromLatin1(R"re(%\{\w+\}|%[A-Za-z_]\w*|%%|<[^>]*>|Stowvane)re"));
    QStringList parts;
    for (const QRegularExpressionMatch& m : part.globalMatch(text))
        parts.append(m.captured(0));
    // Sorted because translations may reorder the parts of a sentence. Repeats are kept, so losing
    // one of two equal placeholders still shows: "%{path} 100%%" gives "%%", "%{path}".
    parts.sort();
    return parts;
}

// A new domain must be added here, or its keys fail the_sources_are_read() and its files are
// listed by every_file_is_a_json_object().
const QStringList DOMAINS = {"BackupStartedDialog", "ChooseComputerDialog", "LoadingDialog",
                             "LoginDialog",         "MainWindow",           "RequestFullDiskDialog",
                             "RestoreDialog",       "SettingsDialog",       "WelcomeDialog"};
} // namespace

class TestCatalogues : public QObject
{
    Q_OBJECT
private slots:
    // The extraction itself finds texts of each kind, so an empty result cannot pass for a clean one.
    void the_sources_are_read()
    {
        const auto keys = keys_in_sources();
        QVERIFY(keys.value("RestoreDialog").contains("Start Restore?"));
        QVERIFY(keys.value("RestoreDialog")
                    .contains("You are about to restore to %{path}. Stowvane will OVERWRITE any conflicting "
                              "files. Continue?"));
        QVERIFY(keys.value("BackupStartedDialog").contains("Backup Started!"));
        QVERIFY(keys.value("LoginDialog").contains("Sign In - Stowvane"));
        QVERIFY(keys.value("MainWindow").contains("Preparing for backup"));
        QVERIFY(keys.value("MainWindow").contains("Manual"));
        QVERIFY(keys.value("SettingsDialog").contains("Stowvane Settings"));
        QVERIFY(!keys.contains(QString())); // every helper's domain was found
        // every_language_matches_english() walks DOMAINS alone, so a domain outside that list
        // would go uncompared there.
        for (const QString& domain : keys.keys())
            QVERIFY2(DOMAINS.contains(domain), qPrintable(domain));
    }

    void every_key_is_in_english()
    {
        QStringList missing;
        const auto keys = keys_in_sources();
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            // An unreadable English catalogue is treated as empty, so its keys are all listed as
            // missing instead of ending the test.
            const QJsonObject english = catalogue(it.key(), "en").value_or(QJsonObject());
            for (const QString& key : it.value())
                if (!english.contains(key))
                    missing.append(it.key() + ".en: " + key);
        }
        // The keys come from a hash set, whose order can change from run to run; sorting keeps the
        // message stable.
        missing.sort();
        QVERIFY2(missing.isEmpty(), qPrintable("missing from English:\n" + missing.join('\n')));
    }

    void every_language_matches_english_data()
    {
        QTest::addColumn<QString>("locale");
        for (const QString& locale : LANGUAGE_ITEMS)
            if (locale != "en")
                QTest::newRow(qPrintable(locale)) << locale;
    }
    void every_language_matches_english()
    {
        QFETCH(QString, locale);
        QStringList problems;
        for (const QString& domain : DOMAINS) {
            const std::optional<QJsonObject> english = catalogue(domain, "en");
            // Without English there is nothing to compare with, so this ends the row at once. A
            // missing translation is noted instead, and the loop goes on to the next domain.
            QVERIFY2(english, qPrintable(domain + ".en.json is missing or not a JSON object"));
            const std::optional<QJsonObject> translated = catalogue(domain, locale);
            if (!translated) {
                problems.append(domain + "." + locale + ".json is missing or not a JSON object");
                continue;
            }
            for (auto it = english->begin(); it != english->end(); ++it) {
                const QString where = domain + "." + locale + ": " + it.key();
                if (!translated->contains(it.key())) {
                    problems.append("missing " + where);
                    continue;
                }
                const QJsonValue value = translated->value(it.key());
                // A value that is not a string, such as 5, is reported as empty too, as is one
                // made of blanks.
                if (!value.isString() || value.toString().trimmed().isEmpty())
                    problems.append("empty " + where);
                else if (fixed_parts(value.toString()) != fixed_parts(it.value().toString()))
                    problems.append("placeholders, markup or name differ in " + where);
            }
            // The reverse pass: the loop above finds keys the translation lacks, this one finds
            // keys English does not have, and together they require equal key sets.
            for (const QString& key : translated->keys())
                if (!english->contains(key))
                    problems.append("extra " + domain + "." + locale + ": " + key);
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    // Starts from the directory rather than from DOMAINS, so it also finds stray or misnamed
    // files. Absent files are left to every_language_matches_english().
    void every_file_is_a_json_object()
    {
        QStringList broken;
        for (const QString& name : QDir(catalogues()).entryList({"*.json"}, QDir::Files)) {
            const QStringList parts = name.split('.');
            // "LoginDialog.en.json" splits into three parts. The size test must come first, since
            // it keeps the later conditions from indexing past the end of a shorter list.
            if (parts.size() != 3 || !DOMAINS.contains(parts[0]) || !LANGUAGE_ITEMS.contains(parts[1]) ||
                !catalogue(parts[0], parts[1]))
                broken.append(name);
        }
        QVERIFY2(broken.isEmpty(), qPrintable(broken.join('\n')));
    }
};

// Provides a main() without a GUI application, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCatalogues)
#include "test_catalogues.moc"
