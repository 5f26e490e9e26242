/*
 * Checks the default backup selections for Windows, Mac and other systems against expected values.
 * Table rows pass through default_selections(), and the cases then compare sizes, ends and slices
 * of the returned lists. Together they pin one order of exclusions: system folders where there are
 * some, the shared patterns, extra folders, and the data folder last. The counts are written out,
 * so adding or removing a default means changing them here too.
 */
#include "setup/initializethread.h"

#include <QtTest>

class TestDefaults : public QObject
{
    Q_OBJECT
private slots:
    void selections_data()
    {
        QTest::addColumn<int>("os");
        QTest::addColumn<QStringList>("inclusions");
        QTest::addColumn<int>("exclusions");
        QTest::addColumn<QString>("first_exclusion");
        // 8 system folders, 41 patterns and the data folder make 50 entries.
        QTest::newRow("windows") << int(Os::Windows) << QStringList{"C:/"} << 8 + 41 + 1 << "C:/Windows";
        QTest::newRow("mac") << int(Os::Mac) << QStringList{"/"} << 11 + 41 + 1 << "/Applications";
        // Without system folders the list starts at the first pattern; the 2 further entries are
        // the cache folder under home and the data folder.
        QTest::newRow("other") << int(Os::Other) << QStringList{"/home/ann"} << 41 + 2 << "*.wab~";
    }
    void selections()
    {
        QFETCH(int, os);
        QFETCH(QStringList, inclusions);
        QFETCH(int, exclusions);
        QFETCH(QString, first_exclusion);
        const QString data = Os(os) == Os::Windows ? "C:/Users/Ann/.stowvane" : "/home/ann/.stowvane";
        const DefaultSelections defaults = default_selections(Os(os), data, "/home/ann");
        QCOMPARE(defaults.inclusions, inclusions);
        QCOMPARE(defaults.exclusions.size(), exclusions);
        QCOMPARE(defaults.exclusions.first(), first_exclusion);
        QCOMPARE(defaults.exclusions.last(), data);
        QVERIFY(defaults.exclusions.contains("*.hdd"));
        // Joined into one string, so a single search covers every entry.
        QVERIFY(!defaults.exclusions.join(',').contains('\\'));
    }

    // A per-user install is backed up unless left out; one under Program Files already is.
    void the_client_folder_is_left_out_on_windows_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("added");
        QTest::newRow("per-user install") << "C:/Users/Ann/AppData/Local/Programs/Stowvane" << true;
        // The lower-case spelling must still count as being under Program Files.
        QTest::newRow("under Program Files") << "C:/program files (x86)/Stowvane" << false;
        // An unknown folder must not become an empty exclusion.
        QTest::newRow("unknown") << "" << false;
    }
    void the_client_folder_is_left_out_on_windows()
    {
        QFETCH(QString, program);
        QFETCH(bool, added);
        const QStringList exclusions =
            default_selections(Os::Windows, "C:/Users/Ann/.stowvane", "C:/Users/Ann", program).exclusions;
        QCOMPARE(exclusions.size(), 8 + 41 + 1 + (added ? 1 : 0));
        QCOMPARE(exclusions.last(), QStringLiteral("C:/Users/Ann/.stowvane"));
        // An added program folder makes 51 entries and sits at index 49, just before the data
        // folder.
        if (added)
            QCOMPARE(exclusions.at(exclusions.size() - 2), program);
    }

    void the_patterns()
    {
        QCOMPARE(DEFAULT_EXCLUDED_PATTERNS.size(), 41);
        QCOMPARE(DEFAULT_EXCLUDED_PATTERNS.first(), QStringLiteral("*.wab~"));
        QCOMPARE(DEFAULT_EXCLUDED_PATTERNS.last(), QStringLiteral("*.hdd"));
        const QStringList mac = default_selections(Os::Mac, "/d", "/h").exclusions;
        QCOMPARE(mac.mid(0, 11), (QStringList{"/Applications", "/Library", "/Private", "/System", "/bin",
                                              "/dev", "/etc", "/net", "/sbin", "/usr", "/home"}));
        QCOMPARE(default_selections(Os::Other, "/d", "/h").exclusions.mid(41),
                 (QStringList{"/h/.cache", "/d"}));
    }
};

QTEST_GUILESS_MAIN(TestDefaults)
#include "test_defaults.moc"
