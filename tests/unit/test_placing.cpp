/*
 * Runs the placing code against real folders on disk and checks what it reports and what ends up
 * there. A test fills a temporary destination with whatever should be in the way, builds a fresh
 * staging folder, and hands place_restored() pairs of snapshot path and destination path. It then
 * compares the outcome's counters and failures with the files found afterwards. Staging folders
 * share one test home and are noted in a journal file, so a test removes its own when done; the
 * last test leaves one behind on purpose to exercise the cleanup.
 */
#include "support/testenv.h"

#include "restore/placing.h"
#include "restore/staging.h"

#include <QtTest>

// Lets ConflictRule travel through a test table as a column; the macro has to stand at global
// scope, before the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(ConflictRule)

// Moving staged files into place, on this system's own file operations (under Wine too): the rules
// where something is there, merged folders, times kept, and the staging folder's journal.
namespace {
// The copy's name keeps the hour and minute as written here: "10:37:09.5+01:00" becomes "10.37",
// with seconds dropped and no shift to the machine's own time zone.
const QString SNAPSHOT_TIME = QStringLiteral("2026-12-15T10:37:09.5+01:00");
// Lies well in the past and on a whole second, so a file stamped anew while being placed would not
// match, and no fraction is lost on the way through the file system.
const QDateTime BACKED_UP(QDate(2024, 3, 5), QTime(14, 7, 9));

// Sets the time in a second step because writing the bytes would stamp the file with the current
// time. The file is reopened with ReadWrite: setFileTime() needs an open file, and WriteOnly would
// empty it.
bool write_dated(const QString& path, const QByteArray& bytes)
{
    if (!write_bytes(path, bytes))
        return false;
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(BACKED_UP, QFileDevice::FileModificationTime);
}

// Lists hidden entries too, so a leftover temporary file would break the comparison with the
// expected names. Sorting by name fixes the order: "report (restored" comes before "report.docx"
// because a space sorts before a dot.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}
} // namespace

// Qt Test runs the private slots as tests, in order of declaration, while rules_data() only
// supplies the rows for rules(). Helpers such as staged() stay outside the slots section, or they
// would be run as tests too.
class TestPlacing : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;

    // A staging folder holding what the engine would have restored of "/src/report.docx" and
    // "/src/folder".
    QString staged()
    {
        // Several staging folders may exist side by side in the home, as folders_are_merged()
        // needs. On failure the result is an empty string, which rules() checks for.
        const Result<QString> staging = make_staging_folder(m_home.path());
        if (!staging)
            return {};
        // staged_path() turns a snapshot path into its place in the staging folder;
        // place_restored() is later given the same snapshot paths to find these files.
        write_dated(staged_path(*staging, "/src/report.docx"), "backed up\n");
        write_dated(staged_path(*staging, "/src/folder/inner.txt"), "inner\n");
        write_dated(staged_path(*staging, "/src/folder/sub/deep.txt"), "deep\n");
        return *staging;
    }

private slots:
    void rules_data()
    {
        QTest::addColumn<ConflictRule>("rule");
        QTest::addColumn<QByteArray>("there"); // empty: nothing there
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QStringList>("names"); // in the destination afterwards
        QTest::addColumn<QList<int>>("counts"); // restored, kept beside, skipped, unchanged
        const QString beside = "report (restored 2026-12-15 10.37).docx";
        QTest::newRow("keep both") << ConflictRule::KeepBoth << QByteArray("mine\n") << QByteArray("mine\n")
                                   << QStringList{beside, "report.docx"} << QList<int>{0, 1, 0, 0};
        QTest::newRow("replace") << ConflictRule::Replace << QByteArray("mine\n") << QByteArray("backed up\n")
                                 << QStringList{"report.docx"} << QList<int>{1, 0, 0, 0};
        QTest::newRow("skip") << ConflictRule::Skip << QByteArray("mine\n") << QByteArray("mine\n")
                              << QStringList{"report.docx"} << QList<int>{0, 0, 1, 0};
        // The file there is written without BACKED_UP, so its time differs from the staged one.
        // Equal bytes are enough to count it as unchanged, and no second copy appears even under
        // KeepBoth.
        QTest::newRow("the same file")
            << ConflictRule::KeepBoth << QByteArray("backed up\n") << QByteArray("backed up\n")
            << QStringList{"report.docx"} << QList<int>{0, 0, 0, 1};
        // The rule matters only when something is in the way: with a free destination even Skip
        // restores the file.
        QTest::newRow("nothing there") << ConflictRule::Skip << QByteArray() << QByteArray("backed up\n")
                                       << QStringList{"report.docx"} << QList<int>{1, 0, 0, 0};
    }

    void rules()
    {
        QFETCH(ConflictRule, rule);
        QFETCH(QByteArray, there);
        QFETCH(QByteArray, after);
        QFETCH(QStringList, names);
        QFETCH(QList<int>, counts);
        QTemporaryDir destination;
        if (!there.isEmpty())
            QVERIFY(write_bytes(destination.filePath("report.docx"), there));
        const QString staging = staged();
        QVERIFY(!staging.isEmpty());
        const PlacingOutcome outcome =
            place_restored({{"/src/report.docx", destination.filePath("report.docx")}}, staging, rule,
                           SNAPSHOT_TIME, current_os());
        QCOMPARE(read_bytes(destination.filePath("report.docx")), after);
        QCOMPARE(entries(destination.path()), names);
        // The order must match the "counts" column. The extra parentheses keep the commas inside
        // the braces from being read as further macro arguments.
        QCOMPARE((QList<int>{outcome.restored, outcome.kept_beside, outcome.skipped, outcome.unchanged}),
                 counts);
        QVERIFY(outcome.failures.isEmpty());
        // What was put in place keeps its time; a file that was already the same stays untouched.
        for (const QString& name : names)
            if (read_bytes(destination.filePath(name)) == "backed up\n" && outcome.unchanged == 0)
                QCOMPARE(QFileInfo(destination.filePath(name)).lastModified(), BACKED_UP);
        // The staging folder still holds the files of "/src/folder", which no row places, so the
        // removal has to work on a folder that is not empty.
        remove_staging_folder(staging);
        QVERIFY(!QFileInfo::exists(staging));
    }

    // Places the same folder twice, first replacing and then keeping both, so the second half
    // starts from the files the first half left in the destination.
    void folders_are_merged()
    {
        QTemporaryDir destination;
        QVERIFY(write_bytes(destination.filePath("folder/mine.txt"), "mine\n"));
        QVERIFY(write_bytes(destination.filePath("folder/inner.txt"), "changed\n"));
        const QString staging = staged();
        const PlacingOutcome outcome =
            place_restored({{"/src/folder", destination.filePath("folder")}}, staging, ConflictRule::Replace,
                           SNAPSHOT_TIME, current_os());
        QCOMPARE(entries(destination.filePath("folder")), (QStringList{"inner.txt", "mine.txt", "sub"}));
        QCOMPARE(read_bytes(destination.filePath("folder/inner.txt")), QByteArray("inner\n"));
        QCOMPARE(read_bytes(destination.filePath("folder/sub/deep.txt")), QByteArray("deep\n"));
        // Counts files, not folders: inner.txt replaces the changed one and sub/deep.txt is new,
        // which makes 2. The file mine.txt has no staged counterpart and stays.
        QCOMPARE(outcome.restored, 2);
        // Keeping both: a file that differs arrives beside, one that is the same stays as it is.
        QVERIFY(write_bytes(destination.filePath("folder/inner.txt"), "changed again\n"));
        // A second staging folder is needed because the files of the first have already been moved
        // into the destination.
        const QString other = staged();
        const PlacingOutcome beside = place_restored({{"/src/folder", destination.filePath("folder")}}, other,
                                                     ConflictRule::KeepBoth, SNAPSHOT_TIME, current_os());
        // After the first half, inner.txt was changed again and so arrives beside it, while
        // sub/deep.txt still has the staged bytes and counts as unchanged.
        QCOMPARE(beside.kept_beside, 1);
        QCOMPARE(beside.unchanged, 1);
        QCOMPARE(read_bytes(destination.filePath("folder/inner (restored 2026-12-15 10.37).txt")),
                 QByteArray("inner\n"));
        remove_staging_folder(staging);
        remove_staging_folder(other);
    }

    // One staging folder serves the three calls, because the report is refused each time and so
    // stays staged. Replace is used throughout, so the refusals do not come from the conflict
    // rule.
    void what_cannot_be_put_in_place()
    {
        QTemporaryDir destination;
        QVERIFY(write_bytes(destination.filePath("report.docx"), "read-only\n"));
        QVERIFY(QFile::setPermissions(destination.filePath("report.docx"), QFileDevice::ReadOwner));
        // A plain file bearing the folder's name: there is nothing to merge into, and Replace must
        // not swap a file for a folder.
        QVERIFY(write_bytes(destination.filePath("folder"), "a file\n"));
        const QString staging = staged();
        PlacingOutcome outcome = place_restored({{"/src/report.docx", destination.filePath("report.docx")},
                                                 {"/src/folder", destination.filePath("folder")}},
                                                staging, ConflictRule::Replace, SNAPSHOT_TIME, current_os());
        // Both pairs are reported, in the order they were given, so the first refusal does not
        // stop the second pair from being tried.
        QCOMPARE(outcome.failures.size(), 2);
        QCOMPARE(outcome.failures.at(0).error, MoveError::ReadOnlyFile);
        QCOMPARE(outcome.failures.at(1).error, MoveError::NotAFolder);
        QCOMPARE(read_bytes(destination.filePath("report.docx")), QByteArray("read-only\n"));
        QCOMPARE(read_bytes(destination.filePath("folder")), QByteArray("a file\n"));
        QVERIFY(QFile::setPermissions(destination.filePath("report.docx"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // A path too long for Windows programs, named before anything is written.
        const QString deep = destination.filePath(QString(250, QLatin1Char('d')) + "/report.docx");
        outcome = place_restored({{"/src/report.docx", deep}}, staging, ConflictRule::Replace, SNAPSHOT_TIME,
                                 Os::Windows);
        QCOMPARE(outcome.failures.size(), 1);
        QCOMPARE(outcome.failures.first().error, MoveError::NameTooLong);
        // A move that fails leaves the staged file, and what is there, as they were.
        set_move_fault_for_tests([](const QString&) { return true; });
        outcome = place_restored({{"/src/report.docx", destination.filePath("new.docx")}}, staging,
                                 ConflictRule::Replace, SNAPSHOT_TIME, current_os());
        // Taken off before the checks: a failing QCOMPARE returns from the test at once and would
        // leave the fault in force for later tests.
        set_move_fault_for_tests({});
        QCOMPARE(outcome.failures.size(), 1);
        QCOMPARE(outcome.failures.first().error, MoveError::NotAllowed);
        QVERIFY(!QFileInfo::exists(destination.filePath("new.docx")));
        remove_staging_folder(staging);
    }

    // A crash leaves the staging folder behind: the next start removes it, and only it.
    void staging_left_by_a_crash()
    {
        const QString staging = staged();
        QVERIFY(QFileInfo(staging).isDir());
        QVERIFY(QFileInfo(staging).fileName().startsWith(RESTORE_STAGING_PREFIX));
        QDir not_ours(m_home.path() + "/keep-me");
        QVERIFY(not_ours.mkpath("."));
        // Adds a line to the journal while keeping the one for the real staging folder. The added
        // folder lacks the staging prefix, so being listed must not be enough to get a folder
        // deleted.
        QVERIFY(
            write_bytes(HOME_PATH() + "/restore-staging.txt",
                        read_bytes(HOME_PATH() + "/restore-staging.txt") + not_ours.path().toUtf8() + "\n"));
        remove_stale_staging_folders();
        QVERIFY(!QFileInfo::exists(staging));
        QVERIFY(not_ours.exists());
        // The journal goes as well, even though one of its entries was passed over.
        QVERIFY(!QFileInfo::exists(HOME_PATH() + "/restore-staging.txt"));
    }
};

QTEST_GUILESS_MAIN(TestPlacing)
#include "test_placing.moc"
