/*
 * Runs the restore workers and the restore dialog against a scripted engine and checks the
 * signals, texts, message boxes, log lines and engine calls that come out. QtTest calls
 * initTestCase once to log in and create a computer, then init before each test function and each
 * data row, so engine answers are set inside the test that needs them. The home, the service
 * process and the computer's id are shared by the whole run. Worker tests connect their signals
 * before start and wait for the thread before reading results; dialog tests take the enabled
 * Restore button as the sign that loading or restoring has ended.
 */
#include "support/devcloudprocess.h"
#include "support/fakeengine.h"
#include "support/guitest.h"
#include "support/testenv.h"
#include "support/treetest.h"

#include "account/api.h"
#include "desktop/application.h"
#include "engine/includefile.h"
#include "foundation/config.h"
#include "foundation/translator.h"
#include "restore/qlazytreewidget.h"
#include "restore/restoredialog.h"
#include "restore/restoretexts.h"
#include "restore/restorethread.h"
#include "restore/snapshotworkers.h"
#include "snapshots/indexcache.h"
#include "widgets/loadingdialog.h"
#include "widgets/messagebox.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

// The workers' failure table and the dialog's rarer states, with a stand-in engine.
class TestRestoreStates : public QObject
{
    Q_OBJECT
private:
    // Declared first, so it is constructed before the service process and the engine and destroyed
    // after them. Keep this order when adding members.
    TestHome m_home;
    DevCloud m_cloud;
    FakeEngine m_engine;
    // The id of the one computer created in initTestCase. Rows that need an unknown computer use
    // 999999 instead, which the service answers with 404.
    QString m_id;

    QString fake(const QString& name) const { return m_engine.file(name); }
    void answer(const QString& command, const QByteArray& output, int exit_code = 0)
    {
        m_engine.answer(command, output, exit_code);
    }
    // Matches a part of a line, so callers pass only the stable text and leave out whatever the
    // log puts around it.
    static bool log_has(const QString& text)
    {
        const QStringList lines = general_log_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& line) { return line.contains(text); });
    }
    // The dialog has the button disabled while it loads a tree or runs a restore, so this is
    // polled as its idle state. It says nothing about success: the button is enabled again after a
    // failure too.
    static bool ready(RestoreDialog& dialog)
    {
        return dialog.findChild<QPushButton*>("restore_button")->isEnabled();
    }

private slots:
    // A QVERIFY that fails here makes QtTest skip all the test functions, since none can work
    // without the client, the login and the computer. The token goes into the config because the
    // workers are constructed with only a password and a computer id.
    void initTestCase()
    {
        m_engine.use();
        QVERIFY(prepare_client(m_cloud));
        const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        config().set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        m_id = QString::number(
            create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "fake-box", "Linux").computer->id);
        // Stays installed for the whole run, so no box waits for a person. Only the question that
        // starts a restore gets Yes; the rest get Ok. A test that wants another answer sets it
        // just before the action that asks.
        MessageBox::set_answerer([](const MessageBox::Shown& shown) {
            return shown.title == QLatin1String("Start Restore?") ? QMessageBox::Yes : QMessageBox::Ok;
        });
    }

    // Also runs between the rows of a data-driven test, so a row sees neither the previous row's
    // engine script nor its boxes. It does not touch the service process: a test that sets a fault
    // there must lift it itself.
    void init()
    {
        m_engine.reset();
        MessageBox::clear_shown();
    }

    void snapshot_list_outcomes_data()
    {
        QTest::addColumn<bool>("known_computer");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("expected"); // -1: no list
        QTest::newRow("computer unknown") << false << QByteArray("[]") << -1;
        QTest::newRow("not a JSON array") << true << QByteArray("Fatal: wrong password") << -1;
        QTest::newRow("empty array") << true << QByteArray("[]") << 0;
        QTest::newRow("two snapshots") << true
                                       << QByteArray("[{\"id\":\"a\",\"time\":\"2024-01-01T00:00:00Z\"},{"
                                                     "\"id\":\"b\",\"time\":\"2024-02-01T00:00:00Z\"}]")
                                       << 2;
    }
    void snapshot_list_outcomes()
    {
        QFETCH(bool, known_computer);
        QFETCH(QByteArray, output);
        QFETCH(int, expected);
        answer("snapshots", output);
        SnapshotsThread worker(known_computer ? m_id : "999999", DEVCLOUD_PASSWORD);
        // Two optionals, because a missing list is itself a result. The outer one is empty until
        // the signal arrives; the inner one is empty when the worker reports no list, which the
        // comparison below maps to -1.
        std::optional<std::optional<QJsonArray>> result;
        // With this object as context, the lambda runs in the main thread. It is delivered by the
        // event loop, which the QTRY macro keeps turning while it waits.
        connect(&worker, &SnapshotsThread::loaded, this,
                [&](const std::optional<QJsonArray>& list) { result = list; });
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
        // The signal can arrive before run() has returned, and destroying a QThread that is still
        // running aborts the program. So the thread is joined before the local worker goes out of
        // scope.
        worker.wait();
        QCOMPARE(result->has_value() ? int((*result)->size()) : -1, expected);
        // The engine lists a (January) before b (February), so b in first place shows that the
        // worker puts the newest snapshot first.
        if (expected == 2)
            QCOMPARE((**result).at(0).toObject().value("id").toString(), QStringLiteral("b"));
        if (!known_computer)
            QVERIFY(log_has("Snapshots thread failed. Could not get the computer: response code = 404"));
    }

    void tree_load_outcomes_data()
    {
        QTest::addColumn<bool>("known_computer");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<int>("nodes"); // -1: failed
        const QByteArray first = "{\"struct_type\":\"snapshot\"}\n";
        // The computer is unknown but the engine's output is good, so the failure can only come
        // from the lookup.
        QTest::newRow("computer unknown") << false << first << 0 << -1;
        // Both lines are well formed here; the exit code alone makes the load fail, so a partial
        // listing is not passed on as a tree.
        QTest::newRow("engine failed") << true << first + "{\"path\":\"/a\"}\n" << 1 << -1;
        QTest::newRow("a line that is not JSON") << true << first + "garbage\n" << 0 << -1;
        QTest::newRow("a line without path") << true << first + "{\"name\":\"a\"}\n" << 0 << -1;
        // With no files the index still holds one entry, its root. In the next row that root, /a,
        // /a/x and /a/y make 4: the folder gets an entry though no line names it.
        QTest::newRow("only the snapshot line") << true << first << 0 << 1;
        QTest::newRow("two files") << true << first + "{\"path\":\"/a/x\"}\n{\"path\":\"/a/y\"}\n" << 0 << 4;
    }
    void tree_load_outcomes()
    {
        QFETCH(bool, known_computer);
        QFETCH(QByteArray, output);
        QFETCH(int, exit_code);
        QFETCH(int, nodes);
        answer("ls", output, exit_code);
        SnapshotThread worker(DEVCLOUD_PASSWORD, "abc", known_computer ? m_id : "999999");
        // Neither outcome can produce -2, since failure is -1 and a size is at least 0. It
        // therefore means that no signal has arrived yet.
        int result = -2;
        connect(&worker, &SnapshotThread::loaded, this,
                [&](const SharedSnapshotIndex& map) { result = map->size(); });
        connect(&worker, &SnapshotThread::failed, this, [&] { result = -1; });
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(result != -2, 20000);
        worker.wait();
        QCOMPARE(result, nodes);
        if (!known_computer)
            QVERIFY(log_has("Snapshot thread failed. Could not get the computer: response code = 404"));
    }

    // The notice says what the engine measured: the share, the bytes of the chosen total, the files
    // of the ticked ones, and a time left once there is one; nothing it does not know.
    void the_notice_says_what_was_measured_data()
    {
        QTest::addColumn<double>("percent");
        QTest::addColumn<qint64>("files");
        QTest::addColumn<qint64>("total_files");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("total_bytes");
        QTest::addColumn<qint64>("seconds_left"); // -1: none yet
        QTest::addColumn<QString>("text");
        // Sizes are divided by powers of 1024: 1200000000 / 1024^3 is 1.12 GB and 5000000000 /
        // 1024^3 is 4.66 GB. The 40 seconds fall under a minute and are not given as a number.
        QTest::newRow("everything known")
            << 24.0 << qint64(3) << qint64(12) << qint64(1200000000) << qint64(5000000000) << qint64(40)
            << "In Progress ( 24.00 %).\n1.12 GB of 4.66 GB, 3 of 12 files, "
               "less than a minute left";
        // 1000 bytes is below 1024 and stays in B, while 200000 / 1024 gives 195.31 KB. Without a
        // time the text ends after the files, with no trailing comma.
        QTest::newRow("no time yet") << 0.5 << qint64(0) << qint64(2) << qint64(1000) << qint64(200000)
                                     << qint64(-1)
                                     << "In Progress ( 0.50 %).\n1000.00 B of 195.31 KB, 0 of 2 files";
        // Totals of zero mean that nothing is known to compare with, so the whole second line is
        // dropped instead of reading "0 of 0".
        QTest::newRow("no index: the share alone") << 75.0 << qint64(0) << qint64(0) << qint64(0) << qint64(0)
                                                   << qint64(-1) << "In Progress ( 75.00 %).";
    }
    void the_notice_says_what_was_measured()
    {
        QFETCH(double, percent);
        QFETCH(qint64, files);
        QFETCH(qint64, total_files);
        QFETCH(qint64, bytes);
        QFETCH(qint64, total_bytes);
        QFETCH(qint64, seconds_left);
        QFETCH(QString, text);
        RestoreStatus status;
        status.percent = percent;
        status.files = files;
        status.total_files = total_files;
        status.bytes = bytes;
        status.total_bytes = total_bytes;
        // For -1 the field keeps its default, which is how a status says that there is no
        // estimate.
        if (seconds_left >= 0)
            status.seconds_left = seconds_left;
        QCOMPARE(restore_status_text(status), text);
    }

    void progress_then_complete_and_a_failed_restore()
    {
        answer("snapshots", "[{\"id\":\"s1\",\"time\":\"2024-03-05T14:07:09+05:00\"}]");
        answer("ls", "{\"struct_type\":\"snapshot\"}\n{\"path\":\"/data/a.txt\"}\n");
        // The first line is not JSON and must be passed over without ending the run. The sleep
        // keeps the run going after the status line, long enough for the polling below to see
        // 45.67 in the notice.
        write_bytes(fake("restore.sh"), "echo 'restoring <snapshot> to /t'\n"
                                        "echo '{\"message_type\":\"status\",\"percent_done\":0.4567}'\n"
                                        "/bin/sleep 1\n"
                                        "echo '{\"message_type\":\"summary\"}'\n");
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, m_id);
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 20000);
        // The time is shown as the snapshot gives it: 14:07:09+05:00 becomes 02:07:09 PM, with no
        // conversion to UTC or to the local zone.
        QCOMPARE(dialog.findChild<QComboBox*>("snapshots_combo_box")->itemText(0),
                 QStringLiteral("Mar 05 2024 02:07:09 PM"));
        QStringList progress;
        QTemporaryDir target;
        set_folder_answerer([&] { return target.path(); });
        press(dialog.findChild<QPushButton*>("restore_button"));
        // This pointer is used again for the second restore below, so the dialog has to reuse its
        // notice and not build a new one for each run.
        auto* message = dialog.restoring_dialog->findChild<QLabel*>("message_label");
        // Records each change of the text while polling, because the middle value is gone by the
        // end. The button must already be disabled at the first look, or the wait would end before
        // the restore has begun.
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (progress.isEmpty() || progress.last() != message->text())
                    progress.append(message->text());
                return ready(dialog);
            },
            20000));
        QVERIFY(std::any_of(progress.begin(), progress.end(),
                            [](const QString& text) { return text.startsWith("In Progress ( 45.67 %)."); }));
        // The engine's last figure was 45.67, so the 100 is set by the dialog's side on completion
        // and not by a status line.
        QVERIFY(message->text().startsWith(QStringLiteral("In Progress ( 100.00 %).")));
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Restore Complete"));
        const QString call =
            QString::fromUtf8(read_bytes(fake("calls.log"))).split('\n', Qt::SkipEmptyParts).last();
        // Into a staging folder; nothing ticked: all.
        QVERIFY2(QRegularExpression("^restore --target \\S+/\\.stowvane-restore-\\w+ --verbose --json -- s1$")
                     .match(call)
                     .hasMatch(),
                 qPrintable(call));

        // A failed restore next: its notice starts again from 0, and it ends in its own box.
        write_bytes(fake("restore.sh"), "/bin/sleep 1\nexit 3\n");
        press(dialog.findChild<QPushButton*>("restore_button"));
        // The script sleeps for a second before it fails, so this reads the notice while the run
        // is still going and finds the old 100.00 gone.
        QVERIFY(message->text().startsWith(QStringLiteral("In Progress ( 0.00 %).")));
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 20000);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Restore Failed"));
        QCOMPARE(MessageBox::shown().last().text,
                 QStringLiteral("Stowvane was unable to restore your files."));
        QVERIFY(log_has(" ERROR Restore failed:"));
    }

    void snapshots_of_the_same_second_each_load_their_own_tree()
    {
        // The first two times differ only in their fractions, .1 and .9, which the displayed time
        // drops. Both entries then get the first eight characters of their id added; the third
        // time is unique and stays plain.
        answer("snapshots", "[{\"id\":\"aaaaaaaa1111\",\"time\":\"2024-03-05T14:07:09.1Z\"},"
                            "{\"id\":\"bbbbbbbb2222\",\"time\":\"2024-03-05T14:07:09.9Z\"},"
                            "{\"id\":\"cc\",\"time\":\"2024-03-04T10:00:00Z\"}]");
        // The second argument of the ls call is the snapshot id, so each tree carries its own id
        // in its only path and a mixed-up tree would show.
        m_engine.script("ls",
                        "echo '{\"struct_type\":\"snapshot\"}'\necho \"{\\\"path\\\":\\\"/from-$2\\\"}\"\n");
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, m_id);
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 20000);
        auto* combo = dialog.findChild<QComboBox*>("snapshots_combo_box");
        // Newest first.
        QCOMPARE(combo->itemText(0), QStringLiteral("Mar 05 2024 02:07:09 PM (bbbbbbbb)"));
        // The fraction still counts for the order: .9 comes before .1 although both labels name
        // the same second.
        QCOMPARE(combo->itemText(1), QStringLiteral("Mar 05 2024 02:07:09 PM (aaaaaaaa)"));
        QCOMPARE(combo->itemText(2), QStringLiteral("Mar 04 2024 10:00:00 AM"));
        // Looks the items up on every call, since loading another snapshot replaces them. The full
        // path is kept in the item's whatsThis text.
        const auto shown = [&] {
            return dialog.snapshot_tree_widget->topLevelItem(0)->child(0)->whatsThis(0);
        };
        QCOMPARE(shown(), QStringLiteral("/from-bbbbbbbb2222"));
        // Index 0 is already selected, so the loop starts at 1; setting the same index again would
        // send no change signal. Going back to 0 checks that a tree opened before is shown again
        // correctly.
        for (const int index : {1, 0, 2}) {
            combo->setCurrentIndex(index);
            QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 20000);
            QCOMPARE(shown(), "/from-" + combo->itemData(index).toString());
        }
    }

    void a_ticked_file_that_does_not_arrive_is_reported()
    {
        answer("snapshots", "[{\"id\":\"s1\",\"time\":\"2024-03-05T14:07:09Z\"}]");
        answer("ls",
               "{\"struct_type\":\"snapshot\"}\n{\"path\":\"/data/a.txt\"}\n{\"path\":\"/data/b.txt\"}\n");
        answer("restore", "", 0); // says it succeeded, restores nothing
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, m_id);
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 20000);
        expand_to(dialog.snapshot_tree_widget, "/data/a.txt")->setCheckState(0, Qt::Checked);
        QTemporaryDir target;
        // With this file in place, a check for mere existence in the chosen folder would count
        // b.txt as restored.
        write_bytes(target.path() + "/data/b.txt", "an old file that was there before");
        expand_to(dialog.snapshot_tree_widget, "/data/b.txt")->setCheckState(0, Qt::Checked);
        // Set in each test that presses Restore, because the lambda refers to that test's own
        // local folder.
        set_folder_answerer([&] { return target.path(); });
        press(dialog.findChild<QPushButton*>("restore_button"));
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 20000);
        // A file that was there before is not one that arrived.
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Restore Incomplete"));
        // Three and not two: ticking both files also ticks their folder /data, which counts as a
        // chosen path of its own.
        QCOMPARE(MessageBox::shown().last().text, "3 of the files and folders you chose did not arrive in " +
                                                      target.path() +
                                                      "/data:\n\n/data\n/data/a.txt\n/data/b.txt");
        QVERIFY(log_has("Restore incomplete: 3 of the chosen paths did not arrive:"));
        QCOMPARE(read_bytes(target.path() + "/data/b.txt"), QByteArray("an old file that was there before"));

        // Many missing: the first few and how many more.
        QStringList missing;
        for (int i = 1; i <= 8; ++i)
            missing.append(QStringLiteral("/m/%1").arg(i));
        // Five paths are listed and the rest counted: 8 - 5 gives "and 3 more".
        QCOMPARE(missing_files_text("/t", missing),
                 QStringLiteral(
                     "8 of the files and folders you chose did not arrive in /t:\n\n/m/1\n/m/2\n/m/3\n/m/4\n"
                     "/m/5\nand 3 more"));
    }

    // Any number of paths is one engine run: they go in an include file, which holds each path's
    // exact pattern a line and is gone once the run has ended.
    void many_paths_are_one_run_with_an_include_file()
    {
        QStringList paths;
        for (int i = 0; i < 5000; ++i)
            paths.append(QStringLiteral("/data/folder %1/a file with a name of some length %1.txt").arg(i));
        // A dollar sign and a trailing space must survive as parts of the name. With the 5000
        // paths above this makes the 5001 in the log line.
        paths.append(QStringLiteral("/data/$HOME.txt "));
        // The include file exists only while the engine runs, so the script copies its content and
        // notes its path for the checks after the run.
        m_engine.script("restore",
                        "dir=\"$(dirname \"$0\")\"\n"
                        "while [ $# -gt 0 ]; do\n"
                        "  if [ \"$1\" = --include-file ]; then cp \"$2\" \"$dir/paths-seen.txt\";\n"
                        "    echo \"$2\" > \"$dir/paths-file.txt\"; fi\n"
                        "  shift\n"
                        "done\n");
        QTemporaryDir target;
        RestoreThread worker(DEVCLOUD_PASSWORD, m_id, "s1", target.path(), paths);
        worker.start();
        QVERIFY(worker.wait(60000));
        QCOMPARE(m_engine.commands(), QStringList({"restore"}));
        // The paths are over 50 characters each, more than 250000 in all, so a call this short
        // cannot hold them.
        QVERIFY(m_engine.calls().first().size() < 1024);
        // The expected text comes from include_file_text itself. This proves that the file reached
        // the engine whole and unchanged; it does not test the pattern rules on their own.
        QCOMPARE(read_bytes(m_engine.file("paths-seen.txt")), include_file_text(paths, current_os()));
        QVERIFY(!QFileInfo::exists(QString::fromUtf8(read_bytes(m_engine.file("paths-file.txt"))).trimmed()));
        QVERIFY(log_has("The engine restores 5001 paths of snapshot s1 in one run."));
    }

    // A storage locked by another run: the first run finds the lock at once, the notice says that the
    // restore waits, and the second run waits for the lock; one that stays locked fails with that.
    void a_locked_storage_is_waited_for()
    {
        // Succeeds only when the call has --retry-lock and a file named free lies beside the
        // script. In all other cases it reports the lock on stderr and exits with 11, so the first
        // call fails in both passes.
        const QByteArray locked =
            "calls=\"$(dirname \"$0\")/calls.log\"\n"
            "case \"$*\" in *--retry-lock*) [ -f \"$(dirname \"$0\")/free\" ] && exit 0;; esac\n"
            "echo '{\"message_type\":\"exit_error\",\"code\":11,\"message\":\"unable to create lock "
            "in backend: repository is already locked exclusively\"}' >&2\n"
            "exit 11\n";
        m_engine.script("restore", locked);
        for (const bool frees : {true, false}) {
            // The reset clears the calls of the pass before, which the count of 2 below depends
            // on, and the script has to be set again after it. The second pass also needs the free
            // file gone.
            m_engine.reset();
            m_engine.script("restore", locked);
            if (frees)
                write_bytes(m_engine.file("free"), "");
            QTemporaryDir target;
            RestoreThread worker(DEVCLOUD_PASSWORD, m_id, "s1", target.path(), {});
            QString result;
            bool waiting_said = false;
            // Direct connections run the lambdas in the worker's thread. Queued ones would never
            // be delivered here, because wait() blocks the main thread's event loop. The locals
            // are read only after wait() has returned, when the worker can no longer write them.
            connect(
                &worker, &RestoreThread::restored, &worker, [&] { result = "restored"; },
                Qt::DirectConnection);
            connect(
                &worker, &RestoreThread::failed, &worker, [&] { result = "failed"; }, Qt::DirectConnection);
            connect(
                &worker, &RestoreThread::progressed, &worker,
                [&](const RestoreStatus& status) {
                    if (status.waiting_for_lock) {
                        waiting_said = true;
                        QCOMPARE(restore_status_text(status),
                                 QStringLiteral("Waiting for the backup storage to be free"));
                    }
                },
                Qt::DirectConnection);
            worker.start();
            QVERIFY(worker.wait(60000));
            QVERIFY(waiting_said);
            QCOMPARE(m_engine.calls().size(), 2);
            QVERIFY(!m_engine.calls().first().contains("--retry-lock"));
            QVERIFY(m_engine.calls().last().contains("--retry-lock 5m"));
            QCOMPARE(result, frees ? QStringLiteral("restored") : QStringLiteral("failed"));
            // A lock that was waited out leaves no failure behind; only the one still held after
            // the second run is reported as the cause.
            QCOMPARE(worker.failure(), frees ? FailureKind::None : FailureKind::RepositoryLocked);
        }
    }

    // Paths from two snapshots: a run each; the second fails, and the whole restore with it.
    void a_failed_run_fails_the_whole_restore()
    {
        // The call is logged before the script runs, so the count includes the current run: 1 in
        // the first, which succeeds, and 2 in the second, which exits with 1. Both report half
        // done first.
        m_engine.script("restore", "calls=\"$(dirname \"$0\")/calls.log\"\n"
                                   "echo '{\"message_type\":\"status\",\"percent_done\":0.5}'\n"
                                   "[ \"$(grep -c '^restore' \"$calls\")\" -ge 2 ] && exit 1\nexit 0\n");
        QTemporaryDir target;
        RestoreRequest request;
        request.computer_id = m_id;
        request.snapshot_id = "s2";
        request.paths = {"/data/a.txt", "/data/b.txt"};
        request.destination = RestoreDestination{RestorePlace::Folder, target.path(), true};
        request.rule = ConflictRule::Replace;
        // Each path belongs to one source, and each source becomes one engine run for its
        // snapshot.
        request.sources = {{"s1", {"/data/a.txt"}}, {"s2", {"/data/b.txt"}}};
        RestoreThread worker(request, DEVCLOUD_PASSWORD);
        QString result;
        QStringList progress;
        connect(
            &worker, &RestoreThread::restored, &worker, [&] { result = "restored"; }, Qt::DirectConnection);
        // Connected although it is not expected, so that a wrong outcome shows up by name in the
        // comparison below.
        connect(
            &worker, &RestoreThread::incomplete, &worker, [&] { result = "incomplete"; },
            Qt::DirectConnection);
        connect(
            &worker, &RestoreThread::failed, &worker, [&] { result = "failed"; }, Qt::DirectConnection);
        connect(
            &worker, &RestoreThread::restore_progress_update, &worker,
            [&](const QString& percent) { progress.append(percent); }, Qt::DirectConnection);
        worker.start();
        QVERIFY(worker.wait(60000));
        QCOMPARE(result, QStringLiteral("failed"));
        QCOMPARE(m_engine.commands(), QStringList({"restore", "restore"}));
        QVERIFY(log_has("The restore takes 2 engine runs, one for each snapshot."));
        QCOMPARE(progress.first(), QStringLiteral("0.00"));
        // Each run fills an equal share here: (1 + 0.5) / 2 gives 75, after 25 in the first run.
        QVERIFY(progress.contains(QStringLiteral("75.00"))); // half of the second of two runs
        QVERIFY(progress.last().toDouble() < 100);
        // An engine failure with nothing more to say adds nothing to "Restore Failed".
        QCOMPARE(worker.failure(), FailureKind::None);
    }

    void a_tree_that_fails_to_load()
    {
        answer("snapshots", "[{\"id\":\"s1\",\"time\":\"2024-03-05T14:07:09Z\"}]");
        answer("ls", "", 1);
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, m_id);
        dialog.show();
        // The button comes back after a failed load as well, so this marks the end of the attempt
        // and not a loaded tree.
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 20000);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Backup Not Opened"));
        QCOMPARE(MessageBox::shown().last().text,
                 QStringLiteral("This backup could not be read from your backup storage. Check your internet "
                                "connection and try again."));
        // The title must not stay on a loading text once the load has failed.
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Restore Files - Stowvane"));
        QCOMPARE(dialog.snapshot_tree_widget->topLevelItemCount(), 0);
    }

    // Neither the service nor the storage answers: the list kept from the last listing offers the
    // snapshots whose index is here, and their trees open from it.
    void the_backups_opened_before_while_offline()
    {
        const QString indexed(64, QLatin1Char('1'));
        const QString unindexed(64, QLatin1Char('2'));
        // The snapshot to be left without an index is the newer one, so it is at position 0 and
        // the one that keeps its index at position 1.
        answer("snapshots", QStringLiteral("[{\"id\":\"%1\",\"time\":\"2024-03-05T14:07:09Z\"},"
                                           "{\"id\":\"%2\",\"time\":\"2024-03-06T14:07:09Z\"}]")
                                .arg(indexed, unindexed)
                                .toUtf8());
        answer("ls", "{\"struct_type\":\"snapshot\"}\n{\"path\":\"/data/a.txt\"}\n");
        {
            RestoreDialog online(DEVCLOUD_USER, DEVCLOUD_PASSWORD, m_id);
            auto* combo = online.findChild<QComboBox*>("snapshots_combo_box");
            QTRY_COMPARE_WITH_TIMEOUT(combo->count(), 2, 20000);
            // This dialog is never shown, and isVisible() is false for any child of an unshown
            // window. isHidden() tells whether the label itself was hidden.
            QVERIFY(online.offline_label->isHidden());
            // The newest opens first; the older one is opened too, so both have an index.
            QTRY_VERIFY_WITH_TIMEOUT(ready(online), 20000);
            combo->setCurrentIndex(1);
            QTRY_VERIFY_WITH_TIMEOUT(ready(online) && online.snapshot_tree_widget->topLevelItemCount() == 1,
                                     20000);
        }
        // Leaves the newer snapshot in the kept list but without an index, so the offline dialog
        // has to leave it out and offer one entry.
        QFile::remove(index_path_of(unindexed));
        // From here the service answers 503 and both engine commands fail, so a tree that still
        // opens can only come from the index on disk.
        m_cloud.fault("^/api/v1/backups/", 503);
        answer("snapshots", "Fatal: unable to open config file: connection refused", 1);
        answer("ls", "", 1);
        RestoreDialog offline(DEVCLOUD_USER, DEVCLOUD_PASSWORD, m_id);
        offline.show();
        QTRY_VERIFY_WITH_TIMEOUT(ready(offline), 20000);
        // Lifted before the checks, because a failed check returns from the test at once and the
        // fault would then stay for the tests that follow.
        m_cloud.reset();
        QVERIFY(offline.offline_label->isVisible());
        auto* combo = offline.findChild<QComboBox*>("snapshots_combo_box");
        QCOMPARE(combo->count(), 1);
        QCOMPARE(combo->itemData(0).toString(), indexed);
        QCOMPARE(offline.snapshot_tree_widget->topLevelItemCount(), 1);
        // Being offline with something to show is told by the label alone; no error box may open.
        QVERIFY(MessageBox::shown().isEmpty());
        snap(&offline, "restore-offline");
    }

    void the_first_notice_explains_the_wait()
    {
        answer("snapshots", "[{\"id\":\"s1\",\"time\":\"2024-03-05T14:07:09Z\"}]");
        answer("ls", "{\"struct_type\":\"snapshot\"}\n");
        // The wording depends on whether the cache folder holds anything, so it is emptied and
        // recreated first. This also drops the indexes that earlier tests left there.
        QDir(CACHE_PATH()).removeRecursively();
        QDir().mkpath(CACHE_PATH());
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, m_id);
        QCOMPARE(dialog.loading_backup_dialog->windowTitle(),
                 QStringLiteral("Retrieving Backups. Please Wait..."));
        QVERIFY(dialog.loading_backup_dialog->message().startsWith(
            "We're retrieving your backups for the first time"));
        // Any entry will do: the content is not an index, yet the dialog no longer speaks of a
        // first time once it is asked to set its texts again.
        write_bytes(CACHE_PATH() + "/something", "x");
        dialog.reset_loading_backup_dialog();
        QCOMPARE(dialog.loading_backup_dialog->windowTitle(),
                 QStringLiteral("Loading File Tree. Please Wait..."));
        QCOMPARE(dialog.loading_backup_dialog->message(),
                 QStringLiteral("Loading File Tree. Please Wait..."));
    }

    void closing_during_a_restore_asks_first()
    {
        answer("snapshots", "[{\"id\":\"s1\",\"time\":\"2024-03-05T14:07:09Z\"}]");
        answer("ls", "{\"struct_type\":\"snapshot\"}\n{\"path\":\"/data/a.txt\"}\n");
        // With exec the sleep takes the place of the shell, so stopping the engine process stops
        // the sleep too and leaves no child behind.
        write_bytes(fake("restore.sh"), "exec /bin/sleep 60\n");
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, m_id);
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 20000);
        QTemporaryDir target;
        set_folder_answerer([&] { return target.path(); });
        press(dialog.findChild<QPushButton*>("restore_button"));
        // Gives the engine run time to start, so that closing meets a restore in progress.
        QTest::qWait(500);
        MessageBox::set_next_answer(QMessageBox::No);
        dialog.reject();
        QVERIFY(dialog.isVisible());
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Stop the restore?"));
        // Escape on the notice asks the same, and the notice stays while the restore runs.
        const qsizetype asked = MessageBox::shown().size();
        MessageBox::set_next_answer(QMessageBox::No);
        QTest::keyClick(dialog.restoring_dialog, Qt::Key_Escape);
        QTRY_COMPARE(MessageBox::shown().size(), asked + 1);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Stop the restore?"));
        QVERIFY(dialog.restoring_dialog->isVisible());
        // Its Cancel button stops the restore as Close does.
        QPushButton* cancel = nullptr;
        // The button is looked up by its text; if the text changes, the check below fails before a
        // null pointer is pressed.
        for (QPushButton* button : dialog.restoring_dialog->findChildren<QPushButton*>())
            if (button->text() == QLatin1String("Cancel"))
                cancel = button;
        QVERIFY(cancel);
        MessageBox::set_next_answer(QMessageBox::Yes);
        press(cancel);
        QVERIFY(!dialog.isVisible());
        // The dialog closes without waiting for the engine, so its end is polled for. The limit of
        // 10 seconds is well under the script's 60, so the run must have been stopped and not have
        // finished by itself.
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(read_bytes(fake("turns.log"))).contains("end restore"),
                                 10000);
    }
};

int main(int argc, char** argv)
{
    // Must exist before any widget is created, and is destroyed after the test object because it
    // is declared first. The value returned by qExec is the number of failed tests, so the exit
    // status is 0 only when all pass.
    Application application(argv[0]);
    TestRestoreStates test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_restore_states.moc"
