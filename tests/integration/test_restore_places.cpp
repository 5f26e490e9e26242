/*
 * Restores parts of one snapshot through RestoreThread and compares the files on disk, the report
 * and the signals with what each conflict rule calls for. initTestCase has to run first: it fills
 * m_place, backs it up once and keeps the snapshot's id and time, and the other tests restore from
 * that snapshot. A test that restores to the original place calls reset_place and then makes its
 * own changes, so it does not depend on what an earlier one left there. restore() runs the worker
 * to its end and returns an Ending, and verify_no_staging then looks for leftovers.
 */
#include "support/devcloudprocess.h"
#include "support/enginechild.h"
#include "support/testenv.h"

#include "account/api.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "restore/restorethread.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

// The restore worker with the real engine against devcloud, putting files back where they were or
// into a folder: the conflict rules, merged folders, links and read-only files at the destination, a
// failure while moving, and the share done. Nothing at a destination is ever half-written, and the
// staging folder never stays.
Q_DECLARE_METATYPE(ConflictRule)

namespace {
// What one run of the worker reported, filled by the lambdas in restore(). If none of the four
// ending signals comes, result stays empty, and a comparison with "restored" fails then too. Only
// the restored signal fills report; after another ending it is a default one.
struct Ending
{
    QString result; // "restored", "incomplete", "failed" or "not writable"
    RestoreReport report;
    // How often conflicts_found came: 0 when the worker found nothing to ask about, 1 when one
    // question covered all conflicts.
    int questions = 0;
    QList<double> shares;
};

QDateTime modified(const QString& path)
{
    return QFileInfo(path).lastModified();
}
} // namespace

// QtTest runs initTestCase first and then the private slots in the order they are declared. A slot
// whose name ends in _data supplies the rows for the slot of the same name without that ending.
class TestRestorePlaces : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    Computer m_computer;
    QTemporaryDir m_place; // the backed-up folder: the original place
    // Holds victim.txt, outside the backed-up folder. The link test points links here, so a
    // changed file or a second entry shows that a restore wrote through one.
    QTemporaryDir m_outside;
    QString m_snapshot;
    // The time as the engine's listing gives it, kept as text because kept_beside_name and the
    // restore request both take it in that form.
    QString m_snapshot_time;
    QDateTime m_backed_up_time;

    QString place(const QString& relative) const { return m_place.filePath(relative); }
    QString engine_path(const QString& relative) const { return snapshot_path(place(relative)); }

    // The original place as it was backed up, then changed as a user would.
    void reset_place()
    {
        // The folder itself goes and is made again, so kept copies and links from an earlier test
        // go with it; a link is removed without touching its target. A QVERIFY that fails in here
        // returns from reset_place only, and the calling test runs on, already marked as failed.
        QVERIFY(QDir(m_place.path()).removeRecursively());
        QVERIFY(QDir().mkpath(m_place.path()));
        // These files make five entries at the top: report.docx, same.txt, folder, a and b.
        // original_place counts on that number, so a new top-level entry here changes its expected
        // counts.
        QVERIFY(write_bytes(place("report.docx"), "backed up report\n"));
        QVERIFY(write_bytes(place("same.txt"), "same\n"));
        QVERIFY(write_bytes(place("folder/inner.txt"), "inner\n"));
        QVERIFY(write_bytes(place("folder/sub/deep.txt"), "deep\n"));
        // Two files of one name in different folders: at_the_top_of_a_folder restores both into
        // the same folder, where their names meet.
        QVERIFY(write_bytes(place("a/name.txt"), "a's\n"));
        QVERIFY(write_bytes(place("b/name.txt"), "b's\n"));
    }

    // Runs one restore to its end and returns what it reported. The paths are relative to m_place,
    // and answer is what the worker gets whenever it asks about conflicts.
    Ending restore(const QStringList& relatives, RestoreDestination destination,
                   std::optional<ConflictRule> answer, ChosenSize size = {})
    {
        RestoreRequest request;
        request.computer_id = QString::number(m_computer.id);
        request.snapshot_id = m_snapshot;
        request.snapshot_time = m_snapshot_time;
        for (const QString& relative : relatives)
            request.paths.append(engine_path(relative));
        request.destination = destination;
        request.size = size;
        RestoreThread worker(request, DEVCLOUD_PASSWORD);
        Ending ending;
        // With direct connections the lambdas run in the thread that emits, at the moment of the
        // signal. Queued ones would not arrive, as this thread runs no event loop before it
        // returns. ending needs no lock: this thread sits in wait() while the worker writes to it,
        // and reads it only afterwards.
        connect(
            &worker, &RestoreThread::restored, &worker,
            [&](const RestoreReport& report) {
                ending.result = "restored";
                ending.report = report;
            },
            Qt::DirectConnection);
        connect(
            &worker, &RestoreThread::failed, &worker, [&] { ending.result = "failed"; },
            Qt::DirectConnection);
        connect(
            &worker, &RestoreThread::incomplete, &worker, [&] { ending.result = "incomplete"; },
            Qt::DirectConnection);
        connect(
            &worker, &RestoreThread::not_writable, &worker, [&] { ending.result = "not writable"; },
            Qt::DirectConnection);
        connect(
            &worker, &RestoreThread::conflicts_found, &worker,
            [&](const Conflicts&) {
                // The answer is given from inside the signal, before the emit returns. The worker
                // therefore has to accept an answer that comes before it begins to wait for one.
                ++ending.questions;
                worker.answer_conflicts(answer);
            },
            Qt::DirectConnection);
        connect(
            &worker, &RestoreThread::progressed, &worker,
            [&](const RestoreStatus& status) { ending.shares.append(status.percent); }, Qt::DirectConnection);
        worker.start();
        // worker is a local object, and a QThread must not be destroyed while it runs, so the
        // function may return only after this.
        worker.wait();
        return ending;
    }

    RestoreDestination original() const
    {
        // The second value is the target folder, as in at_the_top_of_a_folder. It stays empty here
        // because each item goes back to the path it was backed up from.
        return RestoreDestination{RestorePlace::Original, {}, true, current_os()};
    }

    // No staging folder stays, in the data directory or at the destination.
    void verify_no_staging(const QString& destination)
    {
        for (const QString& folder : {TMP_PATH(), destination}) {
            // Leftover part files count as well as staging folders, at any depth and hidden ones
            // too. The iterator does not follow links, so the folder link made by the link test
            // does not lead the search into m_outside.
            QDirIterator it(folder, {RESTORE_STAGING_PREFIX + "*", RESTORE_PART_PREFIX + "*"},
                            QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            // The message names the first leftover; the inner check keeps next() from being called
            // when there is none.
            QVERIFY2(!it.hasNext(), qPrintable(it.hasNext() ? it.next() : QString()));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prepare_client(m_cloud));
        const std::optional<Computer> computer = register_repository("places-box");
        QVERIFY(computer);
        m_computer = *computer;
        reset_place();
        // Written after reset_place, which would have removed it. The big folder is thus in the
        // snapshot, while every later reset leaves it out of the original place.
        QVERIFY(write_bytes(place("big/one.bin"), QByteArray(3 * 1024 * 1024, 'x')));
        QVERIFY(write_bytes(place("big/two.bin"), QByteArray(2 * 1024 * 1024, 'y')));
        // An old modification time, so that a file put back shows it.
        QFile report(place("report.docx"));
        // ReadWrite opens the file without emptying it, so the bytes written by reset_place stay
        // while the time changes. WriteOnly alone would truncate it.
        QVERIFY(report.open(QIODevice::ReadWrite));
        QVERIFY(report.setFileTime(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)),
                                   QFileDevice::FileModificationTime));
        report.close();
        // Read back from the disk rather than taken from the value just set, so that it holds the
        // time as the file system stored it.
        m_backed_up_time = modified(place("report.docx"));
        // run_backup is not given the folder to back up, so both lists are written before it
        // starts.
        write_bytes(INCLUSIONS_PATH(), m_place.path().toUtf8() + "\n");
        write_bytes(EXCLUSIONS_PATH(), "\n");
        QString error;
        auto child = run_backup(m_computer, LOGS_PATH() + "/backup-test.txt", &error);
        QVERIFY2(child, qPrintable(error));
        QCOMPARE(run_to_end(*child), 0);
        const QJsonArray snapshots = QJsonDocument::fromJson(list_snapshots(m_computer).output).array();
        // Output that could not be parsed gives an empty array and stops the test here, before
        // first() is called on it.
        QCOMPARE(snapshots.size(), 1);
        m_snapshot = snapshots.first().toObject().value("id").toString();
        m_snapshot_time = snapshots.first().toObject().value("time").toString();
        QVERIFY(write_bytes(m_outside.filePath("victim.txt"), "outside\n"));
    }

    // Three rules and three states of the place make nine rows. Only a different file is a
    // conflict, so only those rows expect a question and let the rule decide. With "today's
    // report" there, Replace leaves the backed-up bytes, Skip leaves today's, and KeepBoth leaves
    // today's and adds the backed-up copy beside it. In the other six rows every rule has to end
    // the same way: the backed-up bytes, no copy and no question.
    void original_place_data()
    {
        QTest::addColumn<QByteArray>("there");  // at the place before the restore; empty: nothing
        QTest::addColumn<ConflictRule>("rule"); // the answer to the question
        QTest::addColumn<QByteArray>("after");  // at the place afterwards
        QTest::addColumn<bool>("kept_beside");  // the backed-up copy beside it
        QTest::addColumn<bool>("asked");
        const QByteArray backed_up = "backed up report\n";
        const QByteArray changed = "today's report\n";
        const struct
        {
            const char* name;
            ConflictRule rule;
        } rules[] = {{"keep both", ConflictRule::KeepBoth},
                     {"replace", ConflictRule::Replace},
                     {"skip", ConflictRule::Skip}};
        for (const auto& rule : rules) {
            const bool keep = rule.rule == ConflictRule::KeepBoth;
            QTest::addRow("%s, a different file there", rule.name)
                << changed << rule.rule << (rule.rule == ConflictRule::Replace ? backed_up : changed) << keep
                << true;
            QTest::addRow("%s, the same file there", rule.name)
                << backed_up << rule.rule << backed_up << false << false;
            QTest::addRow("%s, nothing there", rule.name)
                << QByteArray() << rule.rule << backed_up << false << false;
        }
    }

    void original_place()
    {
        QFETCH(QByteArray, there);
        QFETCH(ConflictRule, rule);
        QFETCH(QByteArray, after);
        QFETCH(bool, kept_beside);
        QFETCH(bool, asked);
        reset_place();
        if (there.isEmpty())
            QVERIFY(QFile::remove(place("report.docx")));
        else
            QVERIFY(write_bytes(place("report.docx"), there));
        const Ending ending = restore({"report.docx"}, original(), rule);
        QCOMPARE(ending.result, QStringLiteral("restored"));
        QCOMPARE(ending.questions, asked ? 1 : 0);
        QCOMPARE(read_bytes(place("report.docx")), after);
        // Where after equals there, the bytes cannot tell whether the file was put back, and
        // reset_place has just written it with a new time. In the other rows the file came from
        // the snapshot and must carry its old time.
        if (after != there)
            QCOMPARE(modified(place("report.docx")), m_backed_up_time);
        // The name is built from the snapshot's time and not from the time of the restore, so the
        // test can work it out. The last argument is false for a file; the link test passes true
        // for a folder.
        const QString beside = place(kept_beside_name("report.docx", m_snapshot_time, 1, false));
        QCOMPARE(QFileInfo::exists(beside), kept_beside);
        if (kept_beside) {
            QCOMPARE(read_bytes(beside), QByteArray("backed up report\n"));
            QCOMPARE(modified(beside), m_backed_up_time);
        }
        // For a single file the report names the folder that holds it; for a restored folder it
        // names that folder itself, as a_folder_is_merged expects.
        QCOMPARE(ending.report.folder, m_place.path());
        // Nothing else at the place changed.
        QCOMPARE(read_bytes(place("same.txt")), QByteArray("same\n"));
        QCOMPARE(
            QDir(m_place.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(),
            kept_beside ? 6 : 5);
        verify_no_staging(m_place.path());
    }

    // A folder goes into the one that is there: what only the user has stays, what only the backup
    // has arrives, and a different file is kept beside.
    void a_folder_is_merged()
    {
        reset_place();
        // One file for each case: deep.txt is only in the backup, mine.txt only at the place, and
        // inner.txt is in both with different bytes.
        QVERIFY(QFile::remove(place("folder/sub/deep.txt")));
        QVERIFY(write_bytes(place("folder/mine.txt"), "only mine\n"));
        QVERIFY(write_bytes(place("folder/inner.txt"), "changed inner\n"));
        const Ending ending = restore({"folder"}, original(), ConflictRule::KeepBoth);
        QCOMPARE(ending.result, QStringLiteral("restored"));
        QCOMPARE(ending.questions, 1);
        QCOMPARE(read_bytes(place("folder/mine.txt")), QByteArray("only mine\n"));
        QCOMPARE(read_bytes(place("folder/sub/deep.txt")), QByteArray("deep\n"));
        QCOMPARE(read_bytes(place("folder/inner.txt")), QByteArray("changed inner\n"));
        QCOMPARE(read_bytes(place("folder/" + kept_beside_name("inner.txt", m_snapshot_time, 1, false))),
                 QByteArray("inner\n"));
        // deep.txt is the one restored and inner.txt the one kept beside: a kept copy is not
        // counted as restored as well, and mine.txt, which the backup does not have, is in neither
        // count.
        QCOMPARE(ending.report.outcome.restored, 1);
        QCOMPARE(ending.report.outcome.kept_beside, 1);
        QCOMPARE(ending.report.folder, place("folder"));
        verify_no_staging(m_place.path());
    }

    // A link at the destination is replaced or kept beside, never written through; a read-only file
    // is never replaced.
    void links_and_read_only_files_at_the_destination()
    {
        reset_place();
        QVERIFY(QFile::remove(place("report.docx")));
        QVERIFY(QFile::link(m_outside.filePath("victim.txt"), place("report.docx")));
        QVERIFY(QDir(place("folder")).removeRecursively());
        QVERIFY(QFile::link(m_outside.path(), place("folder")));
        QVERIFY(write_bytes(place("same.txt"), "read-only and different\n"));
        // Set after the new bytes are written, since the file takes no more writes from its owner
        // afterwards.
        QVERIFY(QFile::setPermissions(place("same.txt"), QFileDevice::ReadOwner | QFileDevice::ReadGroup));

        Ending ending = restore({"report.docx", "folder", "same.txt"}, original(), ConflictRule::Replace);
        QCOMPARE(ending.result, QStringLiteral("restored"));
        QCOMPARE(read_bytes(m_outside.filePath("victim.txt")), QByteArray("outside\n"));
        QCOMPARE(QDir(m_outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
        // The link to a file is replaced by the file; the link to a folder is not replaced by one.
        QVERIFY(!QFileInfo(place("report.docx")).isSymLink());
        QCOMPARE(read_bytes(place("report.docx")), QByteArray("backed up report\n"));
        QVERIFY(QFileInfo(place("folder")).isSymLink());
        QCOMPARE(read_bytes(place("same.txt")), QByteArray("read-only and different\n"));
        // The failures come in the order the items were asked for: folder first, then same.txt.
        // Items that could not be put back do not change the result, which is still "restored", so
        // a caller has to look at the failures too.
        QCOMPARE(ending.report.outcome.failures.size(), 2);
        QCOMPARE(ending.report.outcome.failures.at(0).error, MoveError::NotAFolder);
        QCOMPARE(ending.report.outcome.failures.at(1).error, MoveError::ReadOnlyFile);

        // Keeping both puts the folder beside the link.
        ending = restore({"folder"}, original(), ConflictRule::KeepBoth);
        QCOMPARE(ending.result, QStringLiteral("restored"));
        QCOMPARE(read_bytes(place(kept_beside_name("folder", m_snapshot_time, 1, true) + "/sub/deep.txt")),
                 QByteArray("deep\n"));
        QCOMPARE(QDir(m_outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
        // Gives the owner write access back, so that the read-only state does not outlast this
        // test.
        QVERIFY(QFile::setPermissions(place("same.txt"), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        verify_no_staging(m_place.path());
    }

    // A destination that stops taking files midway: what was there stays whole, what had arrived is
    // in place, and the staging folder is gone.
    void a_failure_while_moving()
    {
        reset_place();
        QVERIFY(write_bytes(place("a/name.txt"), "changed a\n"));
        QVERIFY(write_bytes(place("b/name.txt"), "changed b\n"));
        QVERIFY(QFile::remove(place("folder/inner.txt")));
        const QString unwritable = place("b");
        // Every move whose target path starts with that of b fails, while those into folder and a
        // go through. The function refers to the local variable unwritable, so it must not stay
        // set after this test.
        set_move_fault_for_tests([&](const QString& to) { return to.startsWith(unwritable); });
        const Ending ending = restore({"folder", "a", "b"}, original(), ConflictRule::Replace);
        // Cleared before the first check, because a failing QCOMPARE returns at once and would
        // leave the fault set for the tests that follow.
        set_move_fault_for_tests({});
        QCOMPARE(ending.result, QStringLiteral("restored"));
        QCOMPARE(read_bytes(place("folder/inner.txt")), QByteArray("inner\n"));
        QCOMPARE(read_bytes(place("a/name.txt")), QByteArray("a's\n"));
        QCOMPARE(read_bytes(place("b/name.txt")), QByteArray("changed b\n"));
        // Only name.txt itself is in b: the failed move left no partial file next to it.
        QCOMPARE(QDir(place("b")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(),
                 1);
        QCOMPARE(ending.report.outcome.failures.size(), 1);
        QCOMPARE(ending.report.outcome.failures.first().path, place("b/name.txt"));
        verify_no_staging(m_place.path());
    }

    // Into a folder at its top: two chosen items of one name are both kept; the share done rises and
    // ends at 100.
    void at_the_top_of_a_folder()
    {
        QTemporaryDir folder;
        // Four files are chosen: two of 4 bytes, one of 3 MiB and one of 2 MiB, together 5 * 1024
        // * 1024 + 8 = 5242888 bytes. The target folder is new and empty, so no question is
        // expected and no answer is given.
        const Ending ending =
            restore({"a/name.txt", "b/name.txt", "big"},
                    RestoreDestination{RestorePlace::Folder, folder.path(), false, current_os()},
                    std::nullopt, ChosenSize{4, 5 * 1024 * 1024 + 8});
        QCOMPARE(ending.result, QStringLiteral("restored"));
        QCOMPARE(ending.questions, 0);
        QCOMPARE(read_bytes(folder.filePath("name.txt")), QByteArray("a's\n"));
        // The first chosen item keeps the plain name and the second gets the number. A clash
        // between two chosen items is settled this way without a question, unlike one with a file
        // already at the destination.
        QCOMPARE(read_bytes(folder.filePath("name (2).txt")), QByteArray("b's\n"));
        QCOMPARE(QFileInfo(folder.filePath("big/one.bin")).size(), 3 * 1024 * 1024);
        QCOMPARE(ending.report.folder, folder.path());
        QVERIFY(!ending.shares.isEmpty());
        QCOMPARE(ending.shares.last(), 100.0);
        // Equal neighbours are allowed: the share may stand still but not fall.
        for (qsizetype i = 1; i < ending.shares.size(); ++i)
            QVERIFY(ending.shares.at(i) >= ending.shares.at(i - 1));
        verify_no_staging(folder.path());
    }

    // A destination folder that cannot take a staging folder, and a file where a folder must be.
    void bad_destinations()
    {
        reset_place();
        QVERIFY(QDir(place("folder")).removeRecursively());
        QVERIFY(write_bytes(place("folder"), "a file in the folder's place\n"));
        const Ending ending = restore({"folder"}, original(), ConflictRule::Replace);
        QCOMPARE(ending.result, QStringLiteral("restored"));
        QCOMPARE(read_bytes(place("folder")), QByteArray("a file in the folder's place\n"));
        QCOMPARE(ending.report.outcome.failures.size(), 1);
        QCOMPARE(ending.report.outcome.failures.first().error, MoveError::NotAFolder);
        verify_no_staging(m_place.path());
    }
};

QTEST_GUILESS_MAIN(TestRestorePlaces)
#include "test_restore_places.moc"
