/*
 * Checks which ticked paths become restore filters, which folder a restore is said to have filled,
 * which paths are reported as missing, and whether a released worker thread is deleted. The
 * table-driven slots take their rows from the slot of the same name ending in _data.
 * restored_folder sees the file system only through two callbacks, so its cases need no disk,
 * while missing_after_restore runs against a real temporary folder. The worker tests start real
 * threads and watch them through a QPointer, waiting with a macro that keeps processing events.
 */
#include "support/testenv.h"

#include "foundation/workers.h"
#include "restore/restoreplan.h"
#include "restore/restorethread.h"

#include <QPointer>
#include <QSemaphore>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

// What a restore gives the engine, how it reports its progress over several runs, what it checks
// afterwards, and how the dialog lets go of its workers.
class TestRestorePlan : public QObject
{
    Q_OBJECT
private slots:
    // The rule behind the rows: a path below one already kept is dropped, since the kept folder
    // brings its contents along. For "/a", "/a/x", "/a/y", "/a/y/z", "/b" only "/a" and "/b"
    // remain.
    void filter_paths_data()
    {
        QTest::addColumn<QStringList>("selected"); // depth-first, as the tree gives them
        QTest::addColumn<QStringList>("filters");
        QTest::newRow("nothing ticked") << QStringList() << QStringList();
        // Ticking the root gives an empty list, the same as ticking nothing, so no filter stands
        // for the whole snapshot.
        QTest::newRow("the root with everything") << QStringList{"/", "/a", "/a/x", "/b"} << QStringList();
        QTest::newRow("a folder and its ticked contents")
            << QStringList{"/a", "/a/x", "/a/y", "/a/y/z", "/b"} << QStringList{"/a", "/b"};
        // "/ab", "/a b" and "/a.txt" all begin with "/a", but the next character is not a slash. A
        // plain prefix test would drop them.
        QTest::newRow("a sibling that shares the prefix is not inside")
            << QStringList{"/a", "/a/x", "/ab", "/a b", "/a.txt"}
            << QStringList{"/a", "/ab", "/a b", "/a.txt"};
        // "/d" itself is not in the selection, so nothing covers its two files and each stays a
        // filter of its own.
        QTest::newRow("files of a partly ticked folder")
            << QStringList{"/d/x", "/d/y", "/e"} << QStringList{"/d/x", "/d/y", "/e"};
        // "/a/b/c/d" goes because "/a/b/c" is kept; "/a/bc" and "/a/b2/c" only look alike and
        // stay.
        QTest::newRow("deeper first, then a new branch")
            << QStringList{"/a/b/c", "/a/b/c/d", "/a/bc", "/a/b2/c"}
            << QStringList{"/a/b/c", "/a/bc", "/a/b2/c"};
    }
    void filter_paths()
    {
        QFETCH(QStringList, selected);
        QFETCH(QStringList, filters);
        QCOMPARE(restore_filter_paths(selected), filters);
    }

    // Each row is judged against the fixed set of folders and the listing in the test below, so a
    // new row may need its folders added there.
    void where_the_files_are_data()
    {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one folder is that folder")
            << QStringList{"/home/ann/Documents", "/home/ann/Documents/a.txt"}
            << "/target/home/ann/Documents";
        // The file's own path is not among the known folders, so the answer is its parent.
        QTest::newRow("one file is in its folder")
            << QStringList{"/home/ann/Documents/a.txt"} << "/target/home/ann/Documents";
        QTest::newRow("files in one folder")
            << QStringList{"/home/ann/Documents/a.txt", "/home/ann/Documents/b.txt"}
            << "/target/home/ann/Documents";
        QTest::newRow("siblings meet above")
            << QStringList{"/home/ann/Documents/a.txt", "/home/ann/Music"} << "/target/home/ann";
        // Compared by characters, the two paths share "/home/ann/Doc", which is a known folder and
        // would pass as an answer. Comparing whole names gives "/home/ann".
        QTest::newRow("a shared name start is no shared folder")
            << QStringList{"/home/ann/Doc/a", "/home/ann/Documents/b"} << "/target/home/ann";
        // The drives share nothing but the root, so the target itself is the answer; there is no
        // walk down into "home", its only listed entry.
        QTest::newRow("windows drives") << QStringList{"/C/Users/ann/x.txt", "/D/data"} << "/target";
        // From the target the way leads down while a folder holds a single entry: "home", then
        // "ann", which has three and ends it.
        QTest::newRow("the whole snapshot goes down the chain")
            << QStringList{"/", "/home"} << "/target/home/ann";
        QTest::newRow("nothing ticked is the whole snapshot") << QStringList{} << "/target/home/ann";
        QTest::newRow("a folder whose name did not decode")
            << QStringList{QString("/home/ann/caf") + QChar::ReplacementCharacter} << "/target/home/ann";
    }
    void where_the_files_are()
    {
        QFETCH(QStringList, selected);
        QFETCH(QString, expected);
        // The folders the engine made under the target, as the listing names them.
        const QSet<QString> folders{"/target",
                                    "/target/home",
                                    "/target/home/ann",
                                    "/target/home/ann/Documents",
                                    "/target/home/ann/Music",
                                    "/target/home/ann/Doc",
                                    "/target/C",
                                    "/target/D/data"};
        // A folder without an entry here yields an empty list from value().
        const QHash<QString, QStringList> entries{{"/target", {"home"}},
                                                  {"/target/home", {"ann"}},
                                                  {"/target/home/ann", {"Documents", "Music", "Doc"}}};
        QCOMPARE(restored_folder(
                     "/target/", selected, [&](const QString& path) { return folders.contains(path); },
                     [&](const QString& path) { return entries.value(path); }),
                 expected);
        // Restored into the root folder itself, the way down starts there.
        if (selected.isEmpty())
            QCOMPARE(
                restored_folder(
                    "/", selected, [](const QString& path) { return path == "/home"; },
                    [](const QString& path) { return path == "/" ? QStringList{"home"} : QStringList{}; }),
                QStringLiteral("/home"));
    }

    void what_did_not_arrive()
    {
        QTemporaryDir target;
        const auto make = [&](const QString& path) { QVERIFY(write_bytes(target.path() + path, "x")); };
        make("/home/ann/docs/a.txt");
        make("/home/ann/docs/b[1].txt");
        // The link points at nothing, so a check that follows links would call it absent. It still
        // has to count as restored.
        QVERIFY(QFile::link("/nowhere/at/all", target.path() + "/home/ann/link"));
        QVERIFY(QDir().mkpath(target.path() + "/home/ann/empty"));
        // A name that is not UTF-8 on disk, shown with U+FFFD in the listing.
        const QByteArray raw = QFile::encodeName(target.path() + "/home/ann/docs/") + "bad\xff\xfe.txt";
        // The name goes to open() as raw bytes, because a QString cannot carry 0xFF and 0xFE
        // through to the disk unchanged.
        const int fd = ::open(raw.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
        const QString undecoded = QStringLiteral("/home/ann/docs/bad\uFFFD\uFFFD.txt");

        // Only three of these are absent. The undecoded name must match the raw file made above,
        // while "other" with U+FFFD matches nothing, so a replacement character alone does not
        // excuse a path.
        const QStringList selected = {"/",
                                      "/home/ann/docs",
                                      "/home/ann/docs/a.txt",
                                      "/home/ann/docs/b[1].txt",
                                      undecoded,
                                      "/home/ann/docs/gone.txt",
                                      "/home/ann/link",
                                      "/home/ann/empty",
                                      QStringLiteral("/home/ann/docs/other\uFFFD.txt"),
                                      "/home/ann/missing/deeper.txt"};
        QCOMPARE(missing_after_restore(target.path(), selected),
                 (QStringList{"/home/ann/docs/gone.txt", QStringLiteral("/home/ann/docs/other\uFFFD.txt"),
                              "/home/ann/missing/deeper.txt"}));
        // A trailing slash on the target must make no difference.
        QCOMPARE(missing_after_restore(target.path() + "/", {"/home/ann/docs/a.txt"}), QStringList());
        QCOMPARE(missing_after_restore(target.path(), {}), QStringList());
    }

    // The dialog lets go of a worker at any moment of its life; each must end up deleted.
    void a_released_worker_is_deleted_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::newRow("never started") << "never started";
        QTest::newRow("still running") << "running";
        QTest::newRow("emitting finished") << "finishing";
        QTest::newRow("finished") << "finished";
    }
    void a_released_worker_is_deleted()
    {
        QFETCH(QString, moment);
        QSemaphore go_on;
        QSemaphore in_finish;
        QThread* worker = QThread::create([&] {
            if (moment == QLatin1String("running"))
                go_on.acquire();
        });
        // Becomes null when the thread object is destroyed, whereas the raw pointer would dangle.
        QPointer<QThread> watched = worker;
        if (moment == QLatin1String("finishing"))
            // Runs in the worker's thread while it emits `finished`; it holds there until released
            // (or for a moment, when the release waits for the thread).
            connect(
                worker, &QThread::finished, worker,
                [&] {
                    in_finish.release();
                    // The wait is bounded because go_on is released only after
                    // delete_when_finished returns; if that call waits for this thread, an endless
                    // acquire would deadlock.
                    go_on.tryAcquire(1, 300);
                },
                Qt::DirectConnection);
        if (moment != QLatin1String("never started"))
            worker->start();
        // Blocks until the worker is inside its finished signal, so the release below falls in
        // that moment every time.
        if (moment == QLatin1String("finishing"))
            in_finish.acquire();
        // The signal has already gone out once wait() returns, so a connection made afterwards
        // would not see it.
        if (moment == QLatin1String("finished"))
            QVERIFY(worker->wait(5000));
        delete_when_finished(worker);
        // Comes after the release on purpose: in the "running" case the worker is held until here,
        // so it cannot have ended earlier.
        go_on.release();
        QTRY_VERIFY_WITH_TIMEOUT(watched.isNull(), 5000);
    }

    // Let go of just as they end, again and again: whichever side of the end the release falls on,
    // none is left behind.
    void workers_released_as_they_end_are_all_deleted()
    {
        QList<QPointer<QThread>> watched;
        for (int i = 0; i < 500; ++i) {
            QThread* worker = QThread::create([] {});
            // Recorded before the release, after which the raw pointer may no longer be valid.
            watched.append(worker);
            worker->start();
            delete_when_finished(worker);
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(watched.begin(), watched.end(),
                                             [](const QPointer<QThread>& worker) { return worker.isNull(); }),
                                 10000);
    }
};

// Provides a QCoreApplication, so events are processed without a display.
QTEST_GUILESS_MAIN(TestRestorePlan)
#include "test_restoreplan.moc"
