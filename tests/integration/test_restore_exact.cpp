/*
 * Makes one backup of a folder of awkwardly named files, then restores chosen paths from it and
 * compares what lands on disk. initTestCase fills m_source and leaves the snapshot's id and path
 * tree in the fixture; the tests only read these, and each restores into its own Target. restore()
 * runs a RestoreThread to its end and turns its signals into an Outcome. Restored files keep their
 * absolute path below the target, so a file is looked for at the target's path, then the source's
 * path, then its relative name.
 */
#include "support/awkwardnames.h"
#include "support/devcloudprocess.h"
#include "support/enginechild.h"
#include "support/testenv.h"

#include "account/api.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "restore/restorethread.h"
#include "snapshots/childrenmap.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

// The restore worker with the real engine against devcloud: every ticked path comes back alone,
// whatever its name holds, and what did not arrive is reported, never taken for success.
namespace {
// A name that is not valid UTF-8 on disk; the engine lists it with U+FFFD in its place.
const QByteArray UNDECODABLE = QByteArrayLiteral("bad\xff name.txt");

// How one restore ended. `result` stays empty if the worker ends without one of the three signals,
// so a comparison with any expected word then fails. `missing` is filled only for "incomplete".
struct Outcome
{
    QString result; // "restored", "incomplete" or "failed"
    QStringList missing;
};

// A folder to restore into. QTemporaryDir cannot remove a name that is not UTF-8; rm can.
struct Target
{
    QTemporaryDir dir;
    // The destructor's body runs before `dir` is destroyed, so the tree is already gone when
    // QTemporaryDir does its own removal.
    ~Target() { QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), dir.path()}); }
    QString path() const { return dir.path(); }
};
} // namespace

class TestRestoreExact : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    Computer m_computer;
    // A Target and not a plain QTemporaryDir, because the source too holds the undecodable name.
    Target m_source;
    QString m_snapshot;
    std::shared_ptr<ChildrenMap> m_tree;

    // The file's content is its own name, so a wrong file shows.
    void add(const QString& relative)
    {
        // A failed QVERIFY returns from add() alone: the loop in initTestCase goes on, though the
        // test is marked as failed.
        QVERIFY(write_bytes(m_source.dir.filePath(relative), relative.toUtf8()));
    }

    // Runs one restore to its end on the calling thread. The connections are direct because the
    // worker object lives in this thread, which blocks in wait() and runs no event loop: a queued
    // call would not arrive before the return. Once wait() is over the thread has ended, so
    // `outcome` is read without a lock.
    Outcome restore(const QString& target, const QStringList& paths)
    {
        RestoreThread worker(DEVCLOUD_PASSWORD, QString::number(m_computer.id), m_snapshot, target, paths);
        Outcome outcome;
        connect(
            &worker, &RestoreThread::restored, &worker, [&] { outcome.result = "restored"; },
            Qt::DirectConnection);
        connect(
            &worker, &RestoreThread::failed, &worker, [&] { outcome.result = "failed"; },
            Qt::DirectConnection);
        connect(
            &worker, &RestoreThread::incomplete, &worker,
            [&](const QString&, const QStringList& missing) {
                outcome.result = "incomplete";
                outcome.missing = missing;
            },
            Qt::DirectConnection);
        worker.start();
        worker.wait();
        return outcome;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prepare_client(m_cloud));
        const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        QVERIFY(reply);
        config().set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        m_computer = *create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "exact-box", "Linux").computer;
        QCOMPARE(init_repo(m_computer).exit_code, 0);

        for (const QString& name : AWKWARD_NAMES)
            add(QStringLiteral("d/") + name);
        // The path is put together as bytes and opened with ::open, since a QString cannot carry
        // the lone 0xff byte to the disk.
        const QByteArray undecodable = QFile::encodeName(m_source.dir.filePath("d/")) + UNDECODABLE;
        const int fd = ::open(undecodable.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "undecodable", 11), ssize_t(11));
        ::close(fd);

        write_bytes(INCLUSIONS_PATH(), m_source.path().toUtf8() + "\n");
        write_bytes(EXCLUSIONS_PATH(), "\n");
        QString error;
        auto child = run_backup(m_computer, LOGS_PATH() + "/backup-test.txt", &error);
        QVERIFY2(child, qPrintable(error));
        // The backup has to end before the snapshots are listed; exactly one is expected, so
        // first() below can only be this one.
        QCOMPARE(run_to_end(*child), 0);
        const QJsonArray snapshots = QJsonDocument::fromJson(list_snapshots(m_computer).output).array();
        QCOMPARE(snapshots.size(), 1);
        m_snapshot = snapshots.first().toObject().value("id").toString();

        // The paths as the restore dialog's tree has them.
        ChildrenMapBuilder builder;
        // Set before any bytes are fed, as it concerns the start of the listing.
        builder.skip_first_line();
        QByteArray listing = list_files_in_snapshot(m_computer, m_snapshot).output;
        QVERIFY(builder.feed(listing));
        m_tree = builder.finish();
    }

    void each_awkward_name_alone_data()
    {
        QTest::addColumn<QString>("ticked");    // below the source folder, as the tree shows it
        QTest::addColumn<QStringList>("files"); // what must arrive, and nothing else
        // Without `files`, the ticked path is itself the one file expected: "a*b.txt" gives
        // "/d/a*b.txt" for both. A folder needs its files named. Each name must be among those
        // backed up, or the lookup in the tree fails.
        const auto row = [](const char* name, QStringList files = {}) {
            const QString ticked = QStringLiteral("/d/") + QString::fromUtf8(name);
            QTest::newRow(name) << ticked << (files.isEmpty() ? QStringList{ticked} : files);
        };
        row("a*b.txt");
        row("what?.txt");
        row("report[1].txt");
        row("report [final].docx");
        row("sub[dir]", {"/d/sub[dir]/inner.txt"});
        row("back\\slash.txt");
        row("C:\\Users\\bob.txt");
        row("-dash.txt");
        row("--include=x.txt");
        row("with  spaces .txt");
        row("ünïcødé 日本.txt");
        row("100%.txt");
        row("{brace}.txt");
        row("!bang.txt");
        // Read as a pattern this would match its neighbours too, and the exact list of files would
        // show them.
        row("**");
        row("]close.txt");
    }
    void each_awkward_name_alone()
    {
        QFETCH(QString, ticked);
        QFETCH(QStringList, files);
        const QString path = m_source.path() + ticked;
        // find() gives a negative number for an unknown path; checking first keeps a bad listing
        // apart from a bad restore.
        QVERIFY2(m_tree->find(path.toStdString()) >= 0, "the listing has the path");
        Target target;
        const Outcome outcome = restore(target.path(), {path});
        QCOMPARE(outcome.result, QStringLiteral("restored"));
        QStringList expected;
        for (const QString& file : files)
            expected.append(m_source.path() + file);
        // The whole target is listed, so one extra file fails as surely as a missing one.
        QCOMPARE(files_under(target.path()), expected);
        // add() wrote the name without its leading slash: "/d/a*b.txt" holds "d/a*b.txt", hence
        // mid(1).
        for (const QString& file : files)
            QCOMPARE(read_bytes(target.path() + m_source.path() + file), file.mid(1).toUtf8());
    }

    void the_undecodable_name_arrives_with_its_own_bytes()
    {
        Target target;
        // The ticked text has U+FFFD where the disk has 0xff, so it differs from the real name.
        const QString ticked = m_source.path() + QStringLiteral("/d/bad") + QChar::ReplacementCharacter +
                               QStringLiteral(" name.txt");
        QVERIFY2(m_tree->find(ticked.toStdString()) >= 0, "the listing shows U+FFFD for the byte");
        QCOMPARE(restore(target.path(), {ticked}).result, QStringLiteral("restored"));
        const QByteArray raw =
            QFile::encodeName(target.path() + m_source.path() + QStringLiteral("/d/")) + UNDECODABLE;
        QCOMPARE(read_bytes(QFile::decodeName(raw)), QByteArray()); // Qt cannot reach it by its text
        const int fd = ::open(raw.constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        // Zeroed and longer than the 11 bytes read, so the text ends in a null when it becomes a
        // QByteArray.
        char content[32] = {};
        QCOMPARE(::read(fd, content, sizeof content), ssize_t(11));
        ::close(fd);
        QCOMPARE(QByteArray(content), QByteArray("undecodable"));
        // It came alone: its folder holds nothing else.
        QProcess ls;
        ls.start(QStringLiteral("ls"), {QStringLiteral("-A"), target.path() + m_source.path() + "/d"});
        QVERIFY(ls.waitForFinished());
        // Into a pipe, ls writes one name a line, so one newline means one entry.
        QCOMPARE(ls.readAllStandardOutput().count('\n'), 1);
    }

    void a_path_that_does_not_arrive_is_reported()
    {
        // The engine matches nothing and still says it succeeded.
        Target target;
        const QString present = m_source.path() + "/d/b.txt";
        const QString absent = m_source.path() + "/d/not in the snapshot.txt";
        // One path of each kind: the present one must still arrive, and only the absent one be
        // named.
        const Outcome outcome = restore(target.path(), {present, absent});
        QCOMPARE(outcome.result, QStringLiteral("incomplete"));
        QCOMPARE(outcome.missing, QStringList{absent});
        QCOMPARE(read_bytes(target.path() + present), QByteArray("d/b.txt"));
        QVERIFY(logged("Restore incomplete: 1 of the chosen paths did not arrive:"));
    }

    void a_ticked_folder_with_its_ticked_contents_is_one_filter()
    {
        Target target;
        const QString folder = m_source.path() + "/d/sub[dir]";
        // The folder "/d" already covers the other two paths, so three ticks must shrink to one.
        QCOMPARE(restore(target.path(), {m_source.path() + "/d", folder, folder + "/inner.txt"}).result,
                 QStringLiteral("restored"));
        QCOMPARE(files_under(target.path() + m_source.path()), files_under(m_source.path()));
        const QStringList lines = general_log_lines();
        // Searched from the end, because earlier restores log the same words and only the newest
        // line belongs to this one.
        const auto paths = std::find_if(lines.rbegin(), lines.rend(), [](const QString& line) {
            return line.contains("The engine restores ");
        });
        QVERIFY(paths != lines.rend());
        QVERIFY2(paths->contains("The engine restores 1 paths of snapshot"), qPrintable(*paths));
    }
};

QTEST_GUILESS_MAIN(TestRestoreExact)
#include "test_restore_exact.moc"
