/*
 * Feeds fixed INI texts to the parser and compares the values it hands back, then does the reverse
 * with documents built in memory and the text written from them. Rules shared by both directions,
 * such as the doubling of percent signs and the lower-casing of keys, are covered by round trips
 * as well as by exact text. Failing input must yield an error with a message and no document. The
 * last test exchanges real files with a Python process, so it needs python3 on the search path and
 * is skipped without it.
 */
#include "foundation/ini.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// Qt Test runs the private slots as tests and treats a slot whose name ends in _data as the row
// table for the slot without that ending. Rename both together, or QFETCH finds no rows. The
// column names are matched as text too.
class TestIni : public QObject
{
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "[a]\nk = v\n"
                               << "a"
                               << "k"
                               << "v";
        QTest::newRow("colon separator") << "[a]\nk: v\n"
                                         << "a"
                                         << "k"
                                         << "v";
        // The equals sign comes before the colon, so the key ends there and the later colon and
        // equals sign stay in the value.
        QTest::newRow("first separator wins") << "[a]\nk = x: y = z\n"
                                              << "a"
                                              << "k"
                                              << "x: y = z";
        // The file and the lookup use different mixed-case spellings, so the row passes only if
        // both sides are folded to the same case.
        QTest::newRow("keys are case-insensitive") << "[a]\nMixed_Key = v\n"
                                                   << "a"
                                                   << "MIXED_key"
                                                   << "v";
        // The indented key follows a section header, with no value above it to continue, so it
        // counts as a key. Blanks inside the value stay.
        QTest::newRow("white space trimmed") << "[a]\n   k   =    v v   \n"
                                             << "a"
                                             << "k"
                                             << "v v";
        QTest::newRow("empty value") << "[a]\nk =\n"
                                     << "a"
                                     << "k"
                                     << "";
        // The indented comment is skipped as a comment even though it starts with white space,
        // which elsewhere marks a continuation.
        QTest::newRow("comments and blanks") << "# top\n[a]\n; note\n\n  # indented\nk = v\n"
                                             << "a"
                                             << "k"
                                             << "v";
        // Looking up the second key shows that the carriage return ending the first line did not
        // spoil what follows, and that none is left at the end of the value.
        QTest::newRow("CR LF") << "[a]\r\nk = v\r\nj = w\r\n"
                               << "a"
                               << "j"
                               << "w";
        // Without skipping the mark, the first line would not begin with a bracket and the section
        // header would be missed.
        QTest::newRow("byte-order mark") << QString(QChar(0xFEFF)) + "[a]\nk = v\n"
                                         << "a"
                                         << "k"
                                         << "v";
        // Indented lines join the value with a line feed and lose their indent. The blank line is
        // kept because another indented line follows it; "j", at the start of its line, ends the
        // value.
        QTest::newRow("continuation") << "[a]\nk = one\n  two\n\n  three\nj = x\n"
                                      << "a"
                                      << "k"
                                      << "one\ntwo\n\nthree";
        // Here no indented line follows the blanks, so they are separators and not part of the
        // value.
        QTest::newRow("blank lines after a value") << "[a]\nk = one\n\n\n[b]\nj = x\n"
                                                   << "a"
                                                   << "k"
                                                   << "one";
        QTest::newRow("double percent") << "[a]\nk = 100%%\n"
                                        << "a"
                                        << "k"
                                        << "100%";
        QTest::newRow("reference") << "[a]\nbase = /x\nk = %(base)s/y\n"
                                   << "a"
                                   << "k"
                                   << "/x/y";
        QTest::newRow("reference is case-insensitive") << "[a]\nBase = /x\nk = %(BASE)s\n"
                                                       << "a"
                                                       << "k"
                                                       << "/x";
        // The reference goes through two levels: k asks for r, r asks for s, and s gives "%t"
        // after its doubled percent is reduced, so k becomes "%t!". The order of the keys does not
        // matter, since r refers to a key defined after it.
        QTest::newRow("nested reference") << "[a]\nr = %(s)s!\ns = %%t\nk = %(r)s\n"
                                          << "a"
                                          << "k"
                                          << "%t!";
        QTest::newRow("lone percent is literal") << "[a]\nk = 50% off\n"
                                                 << "a"
                                                 << "k"
                                                 << "50% off";
        QTest::newRow("unknown reference is literal") << "[a]\nk = %(nope)s\n"
                                                      << "a"
                                                      << "k"
                                                      << "%(nope)s";
        // Following this reference would never end, so the text is kept as written instead of
        // being expanded.
        QTest::newRow("self reference is literal") << "[a]\nk = %(k)s\n"
                                                   << "a"
                                                   << "k"
                                                   << "%(k)s";
        // Keys are folded but section names are not: "Meta" and "meta" are two sections and do not
        // count as a duplicate.
        QTest::newRow("section names keep case") << "[Meta]\nk = 1\n[meta]\nk = 2\n"
                                                 << "Meta"
                                                 << "k"
                                                 << "1";
        // The name runs to the last bracket of the line, not to the first.
        QTest::newRow("bracket in section name") << "[a]b]\nk = v\n"
                                                 << "a]b"
                                                 << "k"
                                                 << "v";
        QTest::newRow("unicode") << "[a]\nk = Zürich 日本\n"
                                 << "a"
                                 << "k"
                                 << "Zürich 日本";
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        const Result<IniDocument> document = parse_ini(text);
        QVERIFY2(document, qPrintable(document.error()));
        QCOMPARE(document->value(section, key).value_or(QStringLiteral("<missing>")), expected);
    }

    // Each text must be refused as a whole, even where a valid section stands next to the bad
    // line.
    void parse_errors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("key before any section") << "k = v\n[a]\n";
        QTest::newRow("line without separator") << "[a]\njust words\n";
        QTest::newRow("empty key") << "[a]\n = v\n";
        QTest::newRow("duplicate section") << "[a]\n[b]\n[a]\n";
        // The two spellings fold to the same key, so the second is a duplicate and does not
        // silently replace the first.
        QTest::newRow("duplicate key") << "[a]\nk = 1\nK = 2\n";
        QTest::newRow("binary junk") << QString::fromLatin1("\x01\x02\x03 garbage");
    }
    void parse_errors()
    {
        QFETCH(QString, text);
        const Result<IniDocument> document = parse_ini(text);
        QVERIFY(!document);
        // A refusal must also carry a message, because a caller has nothing else to show.
        QVERIFY(!document.error().isEmpty());
    }

    // Large and hostile files: the parse stays linear, and expansion has a limit (their times are in
    // bench/hotpaths_bench).
    void many_keys_and_sections()
    {
        QString text = QStringLiteral("[meta]\n");
        // The keys run from key0 to key59999 and the sections from s0 to s1999; the checks below
        // look up the last of both, so stopping early would show.
        for (int i = 0; i < 60000; ++i)
            text += QStringLiteral("key%1 = value %1\n").arg(i);
        for (int i = 0; i < 2000; ++i)
            text += QStringLiteral("[s%1]\nk = %1\n").arg(i);
        const Result<IniDocument> document = parse_ini(text);
        QVERIFY(document);
        QCOMPARE(document->keys("meta").size(), 60000);
        QCOMPARE(document->value("meta", "key59999"), QStringLiteral("value 59999"));
        QCOMPARE(document->value("s1999", "k"), QStringLiteral("1999"));
        // Duplicates must still be found at this size and far from the first use: [meta] opened
        // the text, and [s5] lies in the middle of it.
        QVERIFY(!parse_ini(text + QStringLiteral("[meta]\n")));
        QVERIFY(!parse_ini(text + QStringLiteral("[s5]\nK = again\n")));
    }

    void expansion_has_a_limit()
    {
        // Each level doubles the one below: ten levels of eight references each would be 8^10 copies.
        QString text =
            QStringLiteral("[a]\nv0 = xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
        // Level 1 gives "v1 = " followed by eight copies of "%(v0)s", which expands to 8 × 67 =
        // 536 characters. Level 2 would need 8 × 536 = 4288, and level 10 some 72 thousand
        // million.
        for (int level = 1; level <= 10; ++level)
            text += QStringLiteral("v%1 = %2\n")
                        .arg(level)
                        .arg(QStringLiteral("%(v%1)s").arg(level - 1).repeated(8));
        text += QStringLiteral("small = <%(v1)s>\n");
        const Result<IniDocument> document = parse_ini(text);
        QVERIFY(document);
        // What fits is expanded; what would not is kept as written, as a value with a lone "%" is.
        QCOMPARE(document->value("a", "v1")->size(), 8 * 67);
        // The value past the limit comes back entirely as written, with all eight references and
        // no part of them expanded.
        QCOMPARE(document->value("a", "v10"), QStringLiteral("%(v9)s").repeated(8));
        // Either result is accepted, so the test does not fix whether a small value is still
        // expanded in a document where others went past the limit.
        QVERIFY(document->value("a", "small")->startsWith("<xxx") ||
                document->value("a", "small") == "<%(v1)s>");
    }

    // The comparison is on the whole text, so it fixes the order of sections and keys as they were
    // added, lower-case keys, the blank after the equals sign even for an empty value, and a blank
    // line after each section, the last included.
    void serialise_exact_bytes()
    {
        IniDocument d;
        d.set(QStringLiteral("meta"), QStringLiteral("Initialized"), QStringLiteral("no"));
        d.set(QStringLiteral("meta"), QStringLiteral("username"), QString());
        // A line feed inside a value is written as a line end plus a tab, which makes the second
        // line a continuation when it is read back.
        d.set(QStringLiteral("general"), QStringLiteral("note"), QStringLiteral("two\nlines"));
        d.add_section(QStringLiteral("empty"));
        QCOMPARE(
            serialize_ini(d, QStringLiteral("\n")),
            QStringLiteral(
                "[meta]\ninitialized = no\nusername = \n\n[general]\nnote = two\n\tlines\n\n[empty]\n\n"));
        // The chosen line end is used inside the two-line value as well, so the output never mixes
        // the two kinds.
        QCOMPARE(
            serialize_ini(d, QStringLiteral("\r\n")),
            QStringLiteral(
                "[meta]\r\ninitialized = no\r\nusername = \r\n\r\n[general]\r\nnote = two\r\n\tlines\r\n\r\n"
                "[empty]\r\n\r\n"));
    }

    // Values go in as the user means them; the writer doubles each percent and the parser halves
    // it. For example "50%" is stored as "50%%", and "%%" as "%%%%".
    void percent_values_round_trip_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("lone") << "50%";
        QTest::newRow("double") << "%%";
        // The value is stored under the key "paths", so without doubling it would read as a
        // reference to itself.
        QTest::newRow("looks like a reference") << "%(paths)s";
        QTest::newRow("pattern") << "*.tmp,%TEMP%\\*,C:\\100%\\x";
        QTest::newRow("trailing") << "a%";
    }
    void percent_values_round_trip()
    {
        QFETCH(QString, value);
        IniDocument d;
        d.set(QStringLiteral("exclusions"), QStringLiteral("paths"), value);
        d.set(QStringLiteral("exclusions"), QStringLiteral("other"), QStringLiteral("x"));
        const QString text = serialize_ini(d, QStringLiteral("\n"));
        // replace() changes the string it is called on, so it works on a copy and leaves the value
        // intact for the last comparison.
        QVERIFY(text.contains(QString(value).replace(QStringLiteral("%"), QStringLiteral("%%"))));
        const Result<IniDocument> back = parse_ini(text);
        QVERIFY(back);
        QCOMPARE(back->value(QStringLiteral("exclusions"), QStringLiteral("paths")).value(), value);
    }

    void booleans_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected"); // -1 none, 0 false, 1 true
        for (const char* t : {"1", "yes", "YES", "true", "True", "on", "On"})
            QTest::newRow(t) << QString::fromLatin1(t) << 1;
        for (const char* f : {"0", "no", "No", "false", "FALSE", "off"})
            QTest::newRow(f) << QString::fromLatin1(f) << 0;
        // These have no boolean meaning and must yield no value, rather than false. The leading
        // blank in " yes" counts: the function does not trim.
        for (const char* x : {"", "2", "y", "enabled", " yes"})
            QTest::newRow(x[0] ? x : "empty") << QString::fromLatin1(x) << -1;
    }
    void booleans()
    {
        QFETCH(QString, text);
        QFETCH(int, expected);
        const std::optional<bool> value = parse_ini_bool(text);
        // An absent result becomes -1, so that one integer column can hold all three outcomes.
        QCOMPARE(value.has_value() ? int(*value) : -1, expected);
    }

    // On a merge the incoming document wins for keys that both hold, keys it lacks stay untouched,
    // and its new sections are appended after the existing ones.
    void merge_keeps_memory_only_keys()
    {
        IniDocument memory;
        memory.set(QStringLiteral("a"), QStringLiteral("kept"), QStringLiteral("1"));
        memory.set(QStringLiteral("a"), QStringLiteral("replaced"), QStringLiteral("old"));
        IniDocument file;
        file.set(QStringLiteral("a"), QStringLiteral("replaced"), QStringLiteral("new"));
        file.set(QStringLiteral("b"), QStringLiteral("added"), QStringLiteral("x"));
        memory.merge_from(file);
        QCOMPARE(memory.value(QStringLiteral("a"), QStringLiteral("kept")).value(), QStringLiteral("1"));
        QCOMPARE(memory.value(QStringLiteral("a"), QStringLiteral("replaced")).value(),
                 QStringLiteral("new"));
        QCOMPARE(memory.value(QStringLiteral("b"), QStringLiteral("added")).value(), QStringLiteral("x"));
        QCOMPARE(memory.sections(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    }

    // The same file must mean the same to older clients, which read it with Python's configparser.
    void python_configparser_reads_what_we_write_and_we_read_what_it_writes()
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            QSKIP("python3 is not installed");
        // The folder and both files are removed when this object goes out of scope, on a failed
        // check too.
        QTemporaryDir dir;
        const QString ours = dir.filePath(QStringLiteral("ours.ini"));
        const QString theirs = dir.filePath(QStringLiteral("theirs.ini"));

        IniDocument d;
        // The value has a lone percent, something that looks like a reference, and a non-ASCII
        // letter. Python's default interpolation would reject or expand the first two if they were
        // not doubled in the file.
        d.set(QStringLiteral("exclusions"), QStringLiteral("paths"),
              QStringLiteral("*.tmp,100%,%(x)s,Zürich"));
        d.set(QStringLiteral("meta"), QStringLiteral("username"), QString());
        QFile out(ours);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(serialize_ini(d, QStringLiteral("\n")).toUtf8());
        // Closing flushes the buffer, so Python sees the whole file when it starts.
        out.close();

        // Python lower-cases "Language" when it stores the key, and its parser refuses a lone
        // percent on assignment, hence the doubled one. The note holds a real line feed, because
        // the doubled backslash reaches Python as an escape.
        const QString script = QStringLiteral(
            "import configparser, sys\n"
            "c = configparser.ConfigParser()\n"
            "c.read(sys.argv[1], encoding='utf-8')\n"
            "assert c['exclusions']['paths'] == '*.tmp,100%,%(x)s,Zürich', c['exclusions']['paths']\n"
            "assert c['meta']['username'] == ''\n"
            "w = configparser.ConfigParser()\n"
            "w['general'] = {'Language': 'de', 'pattern': '50%% off', 'note': 'a\\nb'}\n"
            "with open(sys.argv[2], 'w', encoding='utf-8') as f: w.write(f)\n");
        QProcess process;
        // With -c, argument 0 is "-c" itself, so the script finds our file at index 1 and its own
        // output path at index 2.
        process.start(python, {QStringLiteral("-c"), script, ours, theirs});
        // This is false both when Python does not start and when it is still running after 30
        // seconds.
        QVERIFY(process.waitForFinished(30000));
        // A failed assertion ends Python with a non-zero code, and its error output, which holds
        // the value it read, becomes the failure message.
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());

        QFile in(theirs);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const Result<IniDocument> back = parse_ini(QString::fromUtf8(in.readAll()));
        QVERIFY(back);
        QCOMPARE(back->value(QStringLiteral("general"), QStringLiteral("language")).value(),
                 QStringLiteral("de"));
        QCOMPARE(back->value(QStringLiteral("general"), QStringLiteral("pattern")).value(),
                 QStringLiteral("50% off"));
        QCOMPARE(back->value(QStringLiteral("general"), QStringLiteral("note")).value(),
                 QStringLiteral("a\nb"));
    }
};

// The generated main creates a core application without a window system, so the tests also run
// where there is no display. The .moc include must follow the class, since Q_OBJECT stands in a
// source file here.
QTEST_GUILESS_MAIN(TestIni)
#include "test_ini.moc"
