/*
 * Drives the restore dialog from loading to finished files, with a real backup made by the engine
 * against a DevCloud. initTestCase signs in, registers a computer and backs up one small folder;
 * the tests then open dialogs of their own on that snapshot, tick or search for files, press the
 * restore button and compare the bytes that arrive on disk. User input comes from answerers set
 * beforehand, which stay in force until they are replaced. The tests share the source folder, the
 * configuration and the list of shown boxes, so a test that changes one of these has to allow for
 * those after it. QtTest runs the slots in the order of their declaration.
 */
#include "support/devcloudprocess.h"
#include "support/enginechild.h"
#include "support/guitest.h"
#include "support/testenv.h"
#include "support/treetest.h"

#include "account/api.h"
#include "desktop/application.h"
#include "engine/operations.h"
#include "foundation/config.h"
#include "foundation/format.h"
#include "foundation/translator.h"
#include "platform/lifecycle.h"
#include "restore/openfilethread.h"
#include "restore/qlazytreewidget.h"
#include "restore/restoredialog.h"
#include "widgets/messagebox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeView>
#include <QtTest>

// The restore dialog with the real engine against devcloud.
class TestRestoreDialog : public QObject
{
    Q_OBJECT
private:
    TestHome m_home;
    DevCloud m_cloud;
    // The folder that initTestCase fills and backs up. It has to last through the tests: the
    // expected paths are built from its path, and back_to_the_original_place restores into it.
    QTemporaryDir m_source;
    // The backed-up folder as snapshots name it: on Windows its drive is the first folder.
    QString snapshot_source() const { return snapshot_path(m_source.path()); }
    // Set once in initTestCase. Tests that need other contents register a computer of their own,
    // so this one keeps exactly one snapshot, which the checks of the combo box's count rely on.
    Computer m_computer;
    QString m_target;

    // The tests take an enabled restore button as the sign that loading or restoring is over. The
    // button is found by its object name and the result is not checked for null, so renaming it
    // breaks every wait here.
    static bool ready(RestoreDialog& dialog)
    {
        return dialog.findChild<QPushButton*>("restore_button")->isEnabled();
    }

private slots:
    // The steps build on one another: the client is prepared before the login, the token is stored
    // before the computer is registered, and the repository exists before the backup writes to it.
    void initTestCase()
    {
        QVERIFY(prepare_client(m_cloud));
        const std::optional<QJsonObject> reply = login(DEVCLOUD_USER, DEVCLOUD_PASSWORD);
        QVERIFY(reply);
        // The access token lies inside the reply's "user" object. It is put into the configuration
        // by hand because no sign-in dialog runs in this test.
        config().set("meta", "auth_token", reply->value("user").toObject().value("access_token").toString());
        m_computer = *create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "restore-box", "Linux").computer;
        QCOMPARE(init_repo(m_computer).exit_code, 0);

        // Later checks depend on these names and sizes. "the one file" and its newline make the 13
        // bytes that the results show as "13 B", and a b.jpg with 5000 bytes is the largest file
        // for the sort by size. "a b" and "Beta" change places if names are sorted with regard to
        // case.
        write_bytes(m_source.filePath("docs/deep/er/file ü 100%.txt"), "the one file\n");
        write_bytes(m_source.filePath("docs/other.txt"), "not wanted\n");
        write_bytes(m_source.filePath("photos/a b.jpg"), QByteArray(5000, 'p'));
        write_bytes(m_source.filePath("photos/Beta.txt"), "b\n");
        write_bytes(m_source.filePath("top.txt"), "top\n");
        // run_backup is given no folder to back up, so the choice has to be in the inclusions file
        // before it starts.
        write_bytes(INCLUSIONS_PATH(), m_source.path().toUtf8() + "\n");
        write_bytes(EXCLUSIONS_PATH(), "\n");
        QString error;
        auto child = run_backup(m_computer, LOGS_PATH() + "/backup-test.txt", &error);
        QVERIFY(child);
        QCOMPARE(run_to_end(*child), 0);
        // Confirms the question before a restore and dismisses other boxes with Ok. It captures
        // nothing, so it can stay in force for the tests that follow.
        MessageBox::set_answerer([](const MessageBox::Shown& shown) {
            return shown.title == QLatin1String("Start Restore?") ? QMessageBox::Yes : QMessageBox::Ok;
        });
    }

    // Makes a partial restore, a whole one and a cancelled one through the same dialog, which also
    // shows that the dialog can be used again after each.
    void restore_one_file_and_one_folder()
    {
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, QString::number(m_computer.id));
        dialog.show();
        // Read before the event loop has run again, so the dialog is still in its loading state.
        // The long timeouts here are ceilings and not delays: a QTRY check goes on as soon as its
        // condition holds.
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Loading Backups. Please Wait..."));
        QVERIFY(!ready(dialog));
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 60000);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Restore Files - Stowvane"));
        auto* combo = dialog.findChild<QComboBox*>("snapshots_combo_box");
        QCOMPARE(combo->count(), 1);
        // The backup's time, and once the file history has it, what that backup brought.
        QVERIFY2(
            QRegularExpression("^[A-Z][a-z]{2} \\d\\d \\d{4} \\d\\d:\\d\\d:\\d\\d [AP]M(   \\+\\d+ new)?$")
                .match(combo->itemText(0))
                .hasMatch(),
            qPrintable(combo->itemText(0)));
        QCOMPARE(dialog.snapshot_tree_widget->topLevelItem(0)->text(0), QStringLiteral("restore-box"));

        // Both item pointers are used again after the first restore to untick them, so the test
        // counts on a restore leaving the tree's items in place.
        QTreeWidgetItem* file =
            expand_to(dialog.snapshot_tree_widget, snapshot_source() + "/docs/deep/er/file ü 100%.txt");
        QTreeWidgetItem* photos = expand_to(dialog.snapshot_tree_widget, snapshot_source() + "/photos");
        QVERIFY(file && photos);
        file->setCheckState(0, Qt::Checked);
        photos->setCheckState(0, Qt::Checked);
        snap(&dialog, "restore-dialog");

        QTemporaryDir target;
        // Answers the folder chooser. The lambda refers to a local folder, so it has to be
        // replaced before that folder goes out of scope.
        set_folder_answerer([&] { return target.path(); });
        // Empties the record so that last() below can only be a box of this restore.
        MessageBox::clear_shown();
        press(dialog.findChild<QPushButton*>("restore_button"));
        // The title has changed by the time the press returns, so the restore is under way and the
        // wait that follows cannot be met by the button's state from before the press.
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Restoring. Please Wait..."));
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 120000);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Restore Complete"));
        // The box names the folder that holds what was ticked, under its whole original path.
        QCOMPARE(MessageBox::shown().last().text,
                 "Your files have been restored to " +
                     QDir::toNativeSeparators(target.path() + snapshot_source()));
        QCOMPARE(MessageBox::shown().last().offer, QStringLiteral("Open Folder"));
        // The whole original path is rebuilt under the target: with a source of /tmp/s and a
        // target of /tmp/t, the file arrives as /tmp/t/tmp/s/docs/deep/er/file ü 100%.txt.
        QCOMPARE(read_bytes(target.path() + snapshot_source() + "/docs/deep/er/file ü 100%.txt"),
                 QByteArray("the one file\n"));
        QCOMPARE(read_bytes(target.path() + snapshot_source() + "/photos/a b.jpg"), QByteArray(5000, 'p'));
        // The two nearest neighbours of the ticked items: other.txt lies beside the ticked file's
        // folder and top.txt beside docs. Neither may come along.
        QVERIFY(!QFileInfo::exists(target.path() + snapshot_source() + "/docs/other.txt"));
        QVERIFY(!QFileInfo::exists(target.path() + snapshot_source() + "/top.txt"));
        QVERIFY(QFileInfo::exists(LOGS_PATH() + "/restore-" + QDate::currentDate().toString(Qt::ISODate) +
                                  ".txt"));

        // Nothing ticked: the whole snapshot.
        file->setCheckState(0, Qt::Unchecked);
        photos->setCheckState(0, Qt::Unchecked);
        QVERIFY(get_selected_nodes(dialog.snapshot_tree_widget).isEmpty());
        // A fresh folder, so that files left by the first restore cannot pass for results of this
        // one.
        QTemporaryDir whole;
        set_folder_answerer([&] { return whole.path(); });
        press(dialog.findChild<QPushButton*>("restore_button"));
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 120000);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Restore Complete"));
        QCOMPARE(read_bytes(whole.path() + snapshot_source() + "/top.txt"), QByteArray("top\n"));
        QCOMPARE(read_bytes(whole.path() + snapshot_source() + "/docs/other.txt"),
                 QByteArray("not wanted\n"));

        // A cancelled folder choice changes nothing.
        set_folder_answerer([] { return QString(); });
        // The count is compared straight after the press, without a wait: a cancelled choice ends
        // within the press itself, with no box and no restore begun.
        const int boxes = int(MessageBox::shown().size());
        press(dialog.findChild<QPushButton*>("restore_button"));
        QCOMPARE(int(MessageBox::shown().size()), boxes);
        QVERIFY(ready(dialog));
    }

    // Search over the whole snapshot: a flat list whose boxes are the tree's, the last query winning,
    // and a restore of what was found.
    // This computer's own backup goes back where it was by default: a changed file there is kept, and
    // the backed-up copy lands beside it, in three clicks (tick, Restore To, Keep Both).
    void back_to_the_original_place()
    {
        // Makes the snapshot count as this computer's own, which is what offers the original
        // place. It has to be set before the dialog is created.
        config().set("meta", "computer_id", QString::number(m_computer.id));
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, QString::number(m_computer.id));
        dialog.resize(560, 520);
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 60000);
        QVERIFY(dialog.original_place_radio->isVisible());
        QVERIFY(dialog.original_place_radio->isChecked());
        // The choice about full paths is closed while the files go back to their original place.
        QVERIFY(!dialog.full_path_check->isEnabled());
        QTreeWidgetItem* file = expand_to(dialog.snapshot_tree_widget, snapshot_source() + "/docs/other.txt");
        file->setCheckState(0, Qt::Checked);
        snap(&dialog, "restore-place-choice");
        // Changed after the backup, so the disk holds "changed today" and the snapshot "not
        // wanted". This difference is what brings up the question about existing files.
        QVERIFY(write_bytes(m_source.filePath("docs/other.txt"), "changed today\n"));
        QStringList asked;
        // Collects the titles, so the comparison below proves that the question came exactly once
        // and that no other choice was asked for.
        MessageBox::set_choice_answerer([&](const MessageBox::Shown& shown) {
            asked.append(shown.title);
            return 0; // Keep Both
        });
        // Going back to the original place must not ask for a folder; the flag would show it.
        bool chooser_opened = false;
        set_folder_answerer([&] {
            chooser_opened = true;
            return QString();
        });
        press(dialog.findChild<QPushButton*>("restore_button"));
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 120000);
        // The answerer refers to the local list, so it is removed before the method ends. The
        // setting is put back ahead of the checks as well, because a failing check leaves the
        // method at once.
        MessageBox::set_choice_answerer({});
        config().set("meta", "computer_id", "");
        QVERIFY(!chooser_opened);
        QCOMPARE(asked, QStringList{"Files Already There"});
        QCOMPARE(read_bytes(m_source.filePath("docs/other.txt")), QByteArray("changed today\n"));
        QDir docs(m_source.filePath("docs"));
        // The part of the name after "restored" varies, so a wildcard finds the copy. There must
        // be exactly one.
        const QStringList beside = docs.entryList({"other (restored *).txt"}, QDir::Files);
        QCOMPARE(beside.size(), 1);
        QCOMPARE(read_bytes(docs.filePath(beside.first())), QByteArray("not wanted\n"));
        // Puts the shared source folder back as initTestCase wrote it.
        QVERIFY(QFile::remove(docs.filePath(beside.first())));
        QVERIFY(write_bytes(m_source.filePath("docs/other.txt"), "not wanted\n"));
        const MessageBox::Shown result = MessageBox::shown().last();
        QCOMPARE(result.title, QStringLiteral("Restore Complete"));
        // One file was ticked and it was already there with other contents, hence 0 restored and 1
        // kept beside. The folder named is the one that holds the copy.
        QCOMPARE(result.text,
                 "0 files restored to their original place, 1 kept beside the existing ones. They "
                 "are in " +
                     QDir::toNativeSeparators(m_source.filePath("docs")) + ".");
        // The result box as it shows.
        QMessageBox box(QMessageBox::Information, result.title, result.text, QMessageBox::Ok);
        // Rebuilt from the recorded title, text and offer, and opened with show() rather than
        // exec(), so nothing waits for an answer.
        box.addButton(result.offer, QMessageBox::ActionRole);
        box.show();
        snap(&box, "restore-result");
    }

    // A file opens straight from the backup, from a private read-only copy: a double-click in the
    // tree and Return in the search results reach the desktop's open call; a folder does not open.
    void open_one_file()
    {
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, QString::number(m_computer.id));
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 60000);
        QList<QUrl> opened;
        // Records the addresses in a local list, so the recorder has to be taken out again before
        // the method ends.
        set_url_recorder([&](const QUrl& url) { opened.append(url); });
        QTreeWidgetItem* file = expand_to(dialog.snapshot_tree_widget, snapshot_source() + "/photos/a b.jpg");
        QVERIFY(file);
        // The signal is emitted directly, so the test does not depend on where the item lies on
        // the screen.
        emit dialog.snapshot_tree_widget->itemDoubleClicked(file, 0);
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 60000);
        const QString copy = opened.first().toLocalFile();
        QCOMPARE(QFileInfo(copy).fileName(), QStringLiteral("a b.jpg"));
        QCOMPARE(read_bytes(copy), QByteArray(5000, 'p'));
        // On a Unix system these are mode 0400 for the file and 0700 for its folder.
        COMPARE_PERMISSIONS(copy, QFileDevice::ReadOwner);
        COMPARE_PERMISSIONS(QFileInfo(copy).path(),
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Copies have to lie under this folder, since the test ends by removing them and expecting
        // the folder itself to be gone.
        QVERIFY(copy.startsWith(opened_copies_folder()));

        QTreeWidgetItem* folder = expand_to(dialog.snapshot_tree_widget, snapshot_source() + "/photos");
        // Nothing is checked right here: an address added by the folder would take the second
        // place, which has to be that of Beta.txt below.
        emit dialog.snapshot_tree_widget->itemDoubleClicked(folder, 0);
        auto* field = dialog.findChild<QLineEdit*>("search_field");
        QTest::keyClicks(field, "Beta");
        auto* view = dialog.findChild<QTreeView*>("search_results_view");
        QTRY_COMPARE(view->model()->rowCount(), 1);
        // The key acts on the view's current row, so the row is made current before Return is
        // sent.
        view->setFocus();
        view->setCurrentIndex(view->model()->index(0, 0));
        QTest::keyClick(view, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 2, 60000);
        QCOMPARE(read_bytes(opened.last().toLocalFile()), QByteArray("b\n"));
        set_url_recorder({});
        remove_opened_copies();
        QVERIFY(!QFileInfo::exists(opened_copies_folder()));
    }

    // Takes one dialog through a whole search session: quick typing, a tick by keyboard, sorting,
    // ticks passed between list and tree, an empty result, and a restore once the tree is back.
    void restore_a_file_found_by_search()
    {
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, QString::number(m_computer.id));
        dialog.resize(760, 520);
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 60000);
        auto* field = dialog.findChild<QLineEdit*>("search_field");
        auto* view = dialog.findChild<QTreeView*>("search_results_view");
        auto* status = dialog.findChild<QLabel*>("search_status_label");
        QVERIFY(field && view && status);
        QVERIFY(!view->isVisible());
        // Lists the rows in their present sort order, each without the source folder's own path:
        // with a source of /tmp/s, six characters are cut and /tmp/s/docs/other.txt becomes
        // /docs/other.txt.
        const auto results = [&] {
            QStringList paths;
            for (int row = 0; row < view->model()->rowCount(); ++row) {
                // The path as the system writes it, after the backed-up folder's.
                const QString shown = view->model()->index(row, 0).data(Qt::ToolTipRole).toString();
                paths.append(QDir::fromNativeSeparators(shown.mid(shown_path(snapshot_source()).size())));
            }
            return paths;
        };

        // Typed quickly: only the last query's matches ever show.
        field->setFocus();
        // No wait between the two queries, so the first may still be running when the second
        // begins. The second is in capitals, Ü included, and still has to find "file ü 100%.txt".
        QTest::keyClicks(field, "photos");
        field->clear();
        QTest::keyClicks(field, "FILE Ü");
        QTRY_COMPARE(status->text(), QStringLiteral("1 found"));
        QVERIFY(view->isVisible());
        QVERIFY(!dialog.snapshot_tree_widget->isVisible());
        QCOMPARE(results(), QStringList{"/docs/deep/er/file ü 100%.txt"});
        // Return in the search field never presses the restore button.
        bool chooser_opened = false;
        set_folder_answerer([&] {
            chooser_opened = true;
            return QString();
        });
        // A QDialog passes an unused Return to its default button, which would start a restore
        // here. The main key and the one on the keypad have different codes, so both are tried.
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClick(field, Qt::Key_Enter);
        QVERIFY(!chooser_opened);
        QVERIFY(MessageBox::shown().isEmpty() || MessageBox::shown().last().title != "Restore To");
        set_folder_answerer({});
        // The name first, then its folder.
        QCOMPARE(view->model()->index(0, 0).data().toString(), QStringLiteral("file ü 100%.txt"));
        QCOMPARE(view->model()->index(0, 1).data().toString(),
                 shown_path(snapshot_source() + "/docs/deep/er"));
        QCOMPARE(view->model()->index(0, 2).data().toString(), QStringLiteral("13 B"));
        QVERIFY(!view->model()->index(0, 3).data().toString().isEmpty());

        // Ticked with the keyboard in the results: the tree has it ticked.
        view->setFocus();
        // Space toggles the box of the current row, so the row is made current first.
        view->setCurrentIndex(view->model()->index(0, 0));
        QTest::keyClick(view, Qt::Key_Space);
        QCOMPARE(view->model()->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        // The folder docs is missing from the list below because it also holds other.txt, which is
        // not ticked. It is only partially checked, as a later check confirms.
        const QString wanted = snapshot_source() + "/docs/deep/er/file ü 100%.txt";
        // (with the folders above it that hold nothing else)
        QCOMPARE(
            get_selected_nodes(dialog.snapshot_tree_widget),
            (QStringList{snapshot_source() + "/docs/deep", snapshot_source() + "/docs/deep/er", wanted}));
        snap(&dialog, "restore-dialog-search");

        // A wildcard, sorted by size: the largest file first; a folder ticked in the tree shows in
        // the results.
        field->setText("*");
        // Waits for the form of the text and not for a number: any count will do once the text has
        // stopped saying that the search is running.
        QTRY_VERIFY(status->text().endsWith("found") && !status->text().startsWith("Searching"));
        // Sorted by size, the 5000 bytes of a b.jpg come before the 13, 11, 4 and 2 bytes of the
        // other files.
        view->sortByColumn(2, Qt::DescendingOrder);
        QVERIFY(!results().isEmpty());
        QCOMPARE(results().first(), QStringLiteral("/photos/a b.jpg"));
        // By name, as a person sorts names: without regard to case.
        view->sortByColumn(0, Qt::AscendingOrder);
        // A sort by character code would put "Beta" before "a b", since capitals come before small
        // letters there. Folders are sorted in among the files, so docs follows Beta.txt.
        QVERIFY(results().indexOf("/photos/a b.jpg") < results().indexOf("/photos/Beta.txt"));
        QVERIFY(results().indexOf("/photos/Beta.txt") < results().indexOf("/docs"));
        QTreeWidgetItem* docs = expand_to(dialog.snapshot_tree_widget, snapshot_source() + "/docs");
        QVERIFY(docs);
        // The tick made under the earlier query is still there: one file in docs is ticked and
        // other.txt is not.
        QCOMPARE(docs->checkState(0), Qt::PartiallyChecked);
        const int other = int(results().indexOf("/docs/other.txt"));
        QCOMPARE(view->model()->index(other, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        // A tick on a folder reaches the files in it, and the results show it without a new
        // search. Unticking the folder also clears the file ticked earlier, so the selection ends
        // up empty.
        docs->setCheckState(0, Qt::Checked);
        QCOMPARE(view->model()->index(other, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        docs->setCheckState(0, Qt::Unchecked);
        QVERIFY(get_selected_nodes(dialog.snapshot_tree_widget).isEmpty());

        // Nothing found says so; an empty field brings the tree back.
        field->setText("no such name anywhere");
        QTRY_COMPARE(status->text(), QStringLiteral("Nothing in this backup matches your search."));
        QCOMPARE(view->model()->rowCount(), 0);
        // The percent sign is taken as it stands and finds the one name that contains it.
        field->setText("100%");
        QTRY_COMPARE(status->text(), QStringLiteral("1 found"));
        // Ticked through the model this time. The field is cleared right after, so the restore
        // below shows that a tick outlives the result list it was made in.
        view->model()->setData(view->model()->index(0, 0), int(Qt::Checked), Qt::CheckStateRole);
        field->clear();
        QVERIFY(dialog.snapshot_tree_widget->isVisible());
        QVERIFY(!view->isVisible());

        QTemporaryDir target;
        set_folder_answerer([&] { return target.path(); });
        press(dialog.findChild<QPushButton*>("restore_button"));
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 120000);
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Restore Complete"));
        QCOMPARE(read_bytes(target.path() + wanted), QByteArray("the one file\n"));
        // Walks the whole target, so a single file too many would fail the comparison, wherever it
        // landed.
        QDirIterator files(target.path(), QDir::Files, QDirIterator::Subdirectories);
        QStringList arrived;
        while (files.hasNext())
            arrived.append(files.next());
        QCOMPARE(arrived, QStringList{target.path() + wanted});
    }

    // A ticked folder of 20,000 expanded files, then 5,000 files ticked one by one in 100 folders: both
    // arrive whole, byte for byte, the second over several engine runs. Windows' shorter command line
    // takes several runs for a tenth of that, which Wine writes, backs up and restores in time.
    void large_selections_restore_completely()
    {
#if defined(Q_OS_WIN)
        // With 50 ticks in each folder this makes 1000 single files here, against 5000 on the
        // other systems.
        constexpr int big_files = 2000, folders = 20;
#else
        constexpr int big_files = 20000, folders = 100;
#endif
        QTemporaryDir source;
        const QString backed_up = snapshot_path(source.path()); // as the snapshot names it
        // Each file holds its own number: file 00042.txt contains 42, so files that were swapped
        // or cut short would be noticed.
        for (int i = 0; i < big_files; ++i)
            QVERIFY(write_bytes(
                source.filePath(QStringLiteral("big/file %1.txt").arg(i, 5, 10, QLatin1Char('0'))),
                QByteArray::number(i)));
        // Folder 7, item 3 becomes "many/folder [007]/item 03.txt" and holds 703; as items stay
        // below 100, no two files are alike. Square brackets mean something in file patterns, so
        // these names also show that paths are taken literally.
        for (int folder = 0; folder < folders; ++folder)
            for (int item = 0; item < 60; ++item)
                QVERIFY(write_bytes(source.filePath(QStringLiteral("many/folder [%1]/item %2.txt")
                                                        .arg(folder, 3, 10, QLatin1Char('0'))
                                                        .arg(item, 2, 10, QLatin1Char('0'))),
                                    QByteArray::number(folder * 100 + item)));
        const Computer big =
            *create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "big-box", "Linux").computer;
        QCOMPARE(init_repo(big).exit_code, 0);
        // Replaces the shared inclusions file. It is not put back, as no later test makes a
        // backup.
        write_bytes(INCLUSIONS_PATH(), source.path().toUtf8() + "\n");
        QString error;
        auto child = run_backup(big, LOGS_PATH() + "/backup-test.txt", &error);
        QVERIFY(child);
        QCOMPARE(run_to_end(*child), 0);

        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, QString::number(big.id));
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 120000);
        QLazyTreeWidget* tree = dialog.snapshot_tree_widget;
        // Points the chooser at the target, empties the record of boxes and waits for the end, so
        // that last() after a call is this restore's box. The lambda has to return void, because
        // the QTRY check inside it leaves with a plain return.
        const auto restore_into = [&](const QString& target) {
            set_folder_answerer([&] { return target; });
            MessageBox::clear_shown();
            press(dialog.findChild<QPushButton*>("restore_button"));
            QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 600000);
        };

        QTreeWidgetItem* folder = expand_to(tree, backed_up + "/big");
        QVERIFY(folder);
        // Opened first, so that the children are there to be counted.
        tree->expandItem(folder);
        QCOMPARE(folder->childCount(), big_files);
        folder->setCheckState(0, Qt::Checked);
        // The files and the folder itself: 20,000 + 1, or 2,000 + 1 on Windows.
        QCOMPARE(get_selected_nodes(tree).size(), big_files + 1);
        QTemporaryDir first;
        restore_into(first.path());
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Restore Complete"));
        for (int i = 0; i < big_files; ++i)
            QCOMPARE(read_bytes(first.path() + backed_up +
                                QStringLiteral("/big/file %1.txt").arg(i, 5, 10, QLatin1Char('0'))),
                     QByteArray::number(i));
        QVERIFY(!QFileInfo::exists(first.path() + backed_up + "/many"));

        // Clears the folder and the files under it, so the next selection starts from nothing.
        folder->setCheckState(0, Qt::Unchecked);
        for (int f = 0; f < folders; ++f) {
            QTreeWidgetItem* many = expand_to(
                tree, backed_up + QStringLiteral("/many/folder [%1]").arg(f, 3, 10, QLatin1Char('0')));
            QVERIFY(many);
            tree->expandItem(many);
            // Ticks 50 of the 60 files. The ten left over keep the folder from being fully ticked,
            // so it does not join the selection and the count is exactly 100 × 50 = 5000. The
            // numbers are padded with zeros, so a child's position matches its item number, which
            // the checks below rely on.
            for (int item = 0; item < 50; ++item)
                many->child(item)->setCheckState(0, Qt::Checked);
        }
        QCOMPARE(get_selected_nodes(tree).size(), folders * 50);
        QTemporaryDir second;
        restore_into(second.path());
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("Restore Complete"));
        // The restored files do not tell how their paths were handed to the engine, so the log is
        // searched for the line that gives their number.
        const QStringList lines = general_log_lines();
        // Every ticked file a path of its own, all in one engine run.
        QVERIFY(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
            return line.contains(
                QStringLiteral("The engine restores %1 paths of snapshot").arg(folders * 50));
        }));
        for (int f = 0; f < folders; ++f)
            for (int item = 0; item < 60; ++item) {
                const QString path = second.path() + backed_up +
                                     QStringLiteral("/many/folder [%1]/item %2.txt")
                                         .arg(f, 3, 10, QLatin1Char('0'))
                                         .arg(item, 2, 10, QLatin1Char('0'));
                // Items 00 to 49 have to arrive with their numbers, such as 703 for folder 7, item
                // 3. Items 50 to 59 were never ticked and have to be absent.
                if (item < 50)
                    QCOMPARE(read_bytes(path), QByteArray::number(f * 100 + item));
                else
                    QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
            }
        QVERIFY(!QFileInfo::exists(second.path() + backed_up + "/big"));
    }

    // With nothing to restore, the dialog says so and closes itself as rejected, without any input
    // from the test but the answer to the box.
    void no_backups_yet()
    {
        const Computer empty =
            *create_new_computer(DEVCLOUD_USER, DEVCLOUD_PASSWORD, "empty-box", "Linux").computer;
        // The repository exists but holds no snapshot, so the list is empty because there are no
        // backups and not because the repository is missing.
        QCOMPARE(init_repo(empty).exit_code, 0);
        MessageBox::clear_shown();
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, QString::number(empty.id));
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 60000);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(MessageBox::shown().last().title, QStringLiteral("No Backups Found"));
    }

    // The service does not give the computer's record (while it is down, the one fetched earlier
    // would be used): the user is asked, and tries again.
    void the_list_can_be_retried()
    {
        // The ^ and $ limit the fault to this computer's record, so that id 1 does not also match
        // 12. It is spent after one request: the first load fails, Retry loads the list, and the
        // question has come once.
        m_cloud.fault(QStringLiteral("^/api/v1/backups/%1$").arg(m_computer.id), 404, "{}", 1);
        int asked = 0;
        MessageBox::set_answerer([&](const MessageBox::Shown& shown) {
            if (shown.title == QLatin1String("Backups Not Loaded")) {
                ++asked;
                return QMessageBox::Retry;
            }
            return QMessageBox::Ok;
        });
        RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, QString::number(m_computer.id));
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(ready(dialog), 60000);
        QCOMPARE(asked, 1);
        // A second attempt must not list the backup twice.
        QCOMPARE(dialog.findChild<QComboBox*>("snapshots_combo_box")->count(), 1);
    }

    // Destroys a dialog while its request is still unanswered. There is no check at the end: the
    // test passes if the process gets through the wait, which a worker still using the dialog
    // could prevent.
    void closing_while_a_tree_loads()
    {
        m_cloud.fault(QStringLiteral("^/api/v1/backups/%1$").arg(m_computer.id), 0, {}, 2, 1500, "GET");
        {
            RestoreDialog dialog(DEVCLOUD_USER, DEVCLOUD_PASSWORD, QString::number(m_computer.id));
            dialog.show();
            // Lets events run for a moment, so that loading has begun before the dialog is
            // rejected.
            QTest::qWait(200);
            dialog.reject();
        }                   // gone while its list worker waits for the service
        // qWait keeps the event loop running, so queued calls and deferred deletions are carried
        // out here. A plain sleep would hold them back.
        QTest::qWait(2500); // the abandoned worker ends quietly and deletes itself
        m_cloud.reset();
    }
};

// Written out in place of QTEST_MAIN, because the tests need the program's own Application and a
// controlled end of the process.
int main(int argc, char** argv)
{
    // Declared outside the block so that the result outlives it. The test object and then the
    // application are destroyed at the end of the block, before end_process is called.
    int failed = 0;
    {
        Application application(argv[0]);
        TestRestoreDialog test;
        failed = QTest::qExec(&test, argc, argv);
    }
    return end_process(failed);
}
#include "test_restore_dialog.moc"
