/*
 * Runs the real restore dialog against a local devcloud to check that a file's history can be
 * browsed and restored. The setup slot makes one computer and three backups of a small folder,
 * indexing each one, and the three tests then share that repository. They only read from it, so
 * each can open a dialog of its own, pick a view or a version, restore into a fresh temporary
 * folder and compare the bytes found there. Qt Test runs the setup before the tests, and every
 * expected count, size and label below follows from the files written in it.
 */
#include "support/devcloudprocess.h"
#include "support/guitest.h"
#include "support/testenv.h"
#include "support/treetest.h"

#include "desktop/application.h"
#include "engine/apirestic.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "platform/lifecycle.h"
#include "restore/qlazytreewidget.h"
#include "restore/restoredialog.h"
#include "restore/searchresults.h"
#include "restore/versionsdialog.h"
#include "snapshots/backgroundindex.h"
#include "snapshots/snapshotlist.h"
#include "widgets/messagebox.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

// The file history in the restore dialog, with the real engine against devcloud: a file's versions,
// what a backup changed and the deleted files, each restored from the backup that holds it.
class TestFileHistoryDialog : public QObject
{
    Q_OBJECT
private:
    // Members are built in this order and destroyed in reverse, so the test home exists before the
    // cloud and outlives it.
    TestHome m_home;
    DevCloud m_cloud;
    QTemporaryDir m_data;
    // Filled in by initTestCase; the backups and the dialogs take their computer id from it.
    Computer m_computer;

    QString computer_id() const { return QString::number(m_computer.id); }
    // The data folder's path in the form the snapshots use. The tests need it both to find tree
    // entries and to find restored files, which land below the target under this same path.
    QString source() const { return snapshot_path(m_data.path()); }

    // A backup at `time`, kept in the list and in the history as after the backup worker's cycle.
    void backup(const QString& time)
    {
        const FinishedProcess finished =
            run_engine_wait(engine_command(m_computer, EngineOperation::Backup,
                                           {"backup", "--json", "--time", time, m_data.path()},
                                           engine_settings_from_config(), engine_context()),
                            CaptureOutput | CaptureErrors);
        QVERIFY2(finished.succeeded(), qPrintable(finished.errors));
        // The listing is fetched after the engine run, so it already holds the new backup, and its
        // last entry is taken as the newest.
        const QJsonArray listing = QJsonDocument::fromJson(list_snapshots(m_computer).output).array();
        QVERIFY(save_snapshot_list(computer_id(), listing));
        BackgroundIndexer indexer;
        indexer.start(m_computer, listing.last().toObject().value("id").toString());
        // Waiting here finishes the indexing of this backup before the data changes for the next
        // one or a dialog reads the history.
        indexer.wait();
    }

    static QPushButton* restore_button(RestoreDialog& dialog)
    {
        return dialog.findChild<QPushButton*>("restore_button");
    }
    // The restore button being enabled serves as the sign that the dialog is idle, both after
    // opening and after a restore.
    static bool ready(RestoreDialog& dialog) { return restore_button(dialog)->isEnabled(); }
    // Counts over the whole general log, which also holds lines from earlier tests, so a caller
    // must compare the counts from before and after its action.
    static int log_count(const QString& text)
    {
        const QStringList lines = general_log_lines();
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const QString& line) { return line.contains(text); }));
    }

    // The dialog, its backups listed and its history read, showing the newest backup.
    std::unique_ptr<RestoreDialog> open_dialog()
    {
        auto dialog = std::make_unique<RestoreDialog>(DEVCLOUD_USER, DEVCLOUD_PASSWORD, computer_id());
        dialog->show();
        // Restore and versions must both be enabled, as the tests use the two. After 60 seconds
        // the result is null, so callers check the pointer first.
        if (!QTest::qWaitFor([&] { return ready(*dialog) && dialog->versions_button->isEnabled(); }, 60000))
            return nullptr;
        return dialog;
    }

    // Presses Restore To with a folder chosen, and waits for the result box.
    QString restore_into(RestoreDialog& dialog, const QString& folder)
    {
        // The answerer must be in place before the press, as no user is there to choose a folder.
        // Clearing the shown boxes keeps an earlier result from ending the wait at once.
        set_folder_answerer([folder] { return folder; });
        MessageBox::clear_shown();
        press(restore_button(dialog));
        // Waits for the box and for the button to be enabled again, so the restore is over when
        // the caller reads the files. On a timeout the returned text matches no expected title and
        // the caller's comparison fails.
        if (!QTest::qWaitFor([&] { return !MessageBox::shown().isEmpty() && ready(dialog); }, 120000))
            return QStringLiteral("no result");
        return MessageBox::shown().last().title;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prepare_client(m_cloud));
        const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        QVERIFY(reply);
        config().set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        m_computer = *create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "history-box", "Linux").computer;
        QCOMPARE(init_repo(m_computer).exit_code, 0);
        // Message boxes are answered with Ok, so none waits for a user during the run.
        MessageBox::set_answerer([](const MessageBox::Shown&) { return QMessageBox::Ok; });

        // Five files go into the first backup. The second changes the sheet and drops
        // gone-early.txt; the third changes the sheet again and drops both files in old. Only
        // keep.txt stays the same throughout.
        QVERIFY(write_bytes(m_data.filePath("docs/sheet.xlsx"), "first version"));
        QVERIFY(write_bytes(m_data.filePath("docs/gone-early.txt"), "early"));
        QVERIFY(write_bytes(m_data.filePath("old/a.txt"), "a"));
        QVERIFY(write_bytes(m_data.filePath("old/b.txt"), "bb"));
        QVERIFY(write_bytes(m_data.filePath("keep.txt"), "keep"));
        // Fixed times give the backups a known order and known labels, such as "14 Dec 08:00" for
        // this one.
        backup("2026-12-14 08:00:00");
        QVERIFY(write_bytes(m_data.filePath("docs/sheet.xlsx"), "second version, longer"));
        QVERIFY(QFile::remove(m_data.filePath("docs/gone-early.txt")));
        backup("2026-12-15 08:00:00");
        QVERIFY(write_bytes(m_data.filePath("docs/sheet.xlsx"), "third"));
        QVERIFY(QDir(m_data.filePath("old")).removeRecursively());
        backup("2026-12-16 08:00:00");
    }

    // Each backup says what it changed; the file's versions, newest first, and the oldest restored.
    void a_file_version_is_found_and_restored()
    {
        const std::unique_ptr<RestoreDialog> dialog = open_dialog();
        QVERIFY(dialog);
        auto* backups = dialog->findChild<QComboBox*>("snapshots_combo_box");
        QCOMPARE(backups->count(), 3);
        // Index 0 is the newest backup: the sheet changed, and old/a.txt and old/b.txt went.
        QVERIFY2(backups->itemText(0).endsWith("   1 changed, 2 removed"), qPrintable(backups->itemText(0)));
        QVERIFY2(backups->itemText(1).endsWith("   1 changed, 1 removed"), qPrintable(backups->itemText(1)));
        QVERIFY2(backups->itemText(2).endsWith("   +5 new"), qPrintable(backups->itemText(2)));

        QTreeWidgetItem* sheet = expand_to(dialog->snapshot_tree_widget, source() + "/docs/sheet.xlsx");
        QVERIFY(sheet);
        dialog->snapshot_tree_widget->setCurrentItem(sheet);
        press(dialog->versions_button);
        VersionsDialog* versions = nullptr;
        // The lookup is repeated until the dialog exists and is visible, and the assignment inside
        // the condition keeps the pointer for the lines below.
        QTRY_VERIFY((versions = dialog->findChild<VersionsDialog*>()) != nullptr && versions->isVisible());
        QTreeWidget* list = versions->list();
        QCOMPARE(list->topLevelItemCount(), 3);
        // Sizes tell the versions apart: "third" has 5 bytes and "first version" has 13.
        QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("5 B"));
        QCOMPARE(list->topLevelItem(2)->text(1), QStringLiteral("13 B"));
        QCOMPARE(list->topLevelItem(2)->text(0), QStringLiteral("14 Dec 08:00"));
        snap(versions, "file-versions");
        list->setCurrentItem(list->topLevelItem(2));

        QTemporaryDir target;
        set_folder_answerer([&] { return target.path(); });
        MessageBox::clear_shown();
        press(versions->restore_button());
        QTRY_VERIFY_WITH_TIMEOUT(!MessageBox::shown().isEmpty() && ready(*dialog), 120000);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Restore Complete"));
        QCOMPARE(read_bytes(target.path() + source() + "/docs/sheet.xlsx"), QByteArray("first version"));
    }

    // The deleted files of all backups, each from the last backup that had it: two engine runs, one
    // restore.
    void deleted_files_come_back_from_their_last_backup()
    {
        const std::unique_ptr<RestoreDialog> dialog = open_dialog();
        QVERIFY(dialog);
        dialog->view_combo_box->setCurrentIndex(int(RestoreDialog::View::Deleted));
        QVERIFY(expand_to(dialog->snapshot_tree_widget, source() + "/old/a.txt"));
        QVERIFY(expand_to(dialog->snapshot_tree_widget, source() + "/docs/gone-early.txt"));
        // The sheet changed but is still in the newest backup, so it is not a deleted file, and
        // expand_to finds no entry for it.
        QVERIFY(!expand_to(dialog->snapshot_tree_widget, source() + "/docs/sheet.xlsx"));
        QVERIFY(!expand_to(dialog->snapshot_tree_widget, source() + "/keep.txt"));
        dialog->resize(640, 520);
        // Lets the resize take effect before the picture is taken.
        QCoreApplication::processEvents();
        snap(dialog.get(), "deleted-files");
        QTemporaryDir target;
        const int runs = log_count("engine runs, one for each snapshot");
        // Nothing is checked in the tree, and the restore brings back the whole view:
        // gone-early.txt was last in the 14 December backup, the files in old in the one of 15
        // December.
        QCOMPARE(restore_into(*dialog, target.path()), QStringLiteral("Restore Complete"));
        QCOMPARE(log_count("engine runs, one for each snapshot"), runs + 1);
        QCOMPARE(read_bytes(target.path() + source() + "/docs/gone-early.txt"), QByteArray("early"));
        QCOMPARE(read_bytes(target.path() + source() + "/old/b.txt"), QByteArray("bb"));
        QVERIFY(!QFileInfo::exists(target.path() + source() + "/docs/sheet.xlsx"));
        QVERIFY(!QFileInfo::exists(target.path() + source() + "/keep.txt"));

        // The search finds in the deleted files alone.
        dialog->search_field->setText("b.txt");
        // The rows may arrive after the text is set, so the count is retried; old/b.txt is the one
        // match.
        QTRY_COMPARE(dialog->search_results->rowCount(), 1);
    }

    // What the newest backup changed: the changed file as that backup holds it.
    void a_backups_changes_are_restored()
    {
        const std::unique_ptr<RestoreDialog> dialog = open_dialog();
        QVERIFY(dialog);
        dialog->view_combo_box->setCurrentIndex(int(RestoreDialog::View::Changes));
        QTreeWidgetItem* sheet = expand_to(dialog->snapshot_tree_widget, source() + "/docs/sheet.xlsx");
        QVERIFY(sheet);
        // A removal counts as a change too, so the view lists old/a.txt although the newest backup
        // no longer holds it.
        QVERIFY(expand_to(dialog->snapshot_tree_widget, source() + "/old/a.txt"));
        QVERIFY(!expand_to(dialog->snapshot_tree_widget, source() + "/keep.txt"));
        // Checking the sheet limits the restore to it, which is why old must be missing from the
        // target afterwards.
        sheet->setCheckState(0, Qt::Checked);
        QTemporaryDir target;
        QCOMPARE(restore_into(*dialog, target.path()), QStringLiteral("Restore Complete"));
        QCOMPARE(read_bytes(target.path() + source() + "/docs/sheet.xlsx"), QByteArray("third"));
        QVERIFY(!QFileInfo::exists(target.path() + source() + "/old"));
    }
};

// The program's own application object and ending, as the client runs (end_process: a worker thread
// still ending as the process ends must not hold up its exit on Windows).
int main(int argc, char** argv)
{
    // Declared outside the block so that the result outlives the application and the test object,
    // which are both destroyed before end_process is called.
    int failed = 0;
    {
        Application application(argv[0]);
        // Created after the application and so destroyed before it, together with its cloud and
        // temporary folders.
        TestFileHistoryDialog test;
        failed = QTest::qExec(&test, argc, argv);
    }
    return end_process(failed);
}
#include "test_file_history_dialog.moc"
