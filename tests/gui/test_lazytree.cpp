/*
 * Checks the lazily filled restore tree: row order, tick propagation, accessibility, sorting,
 * refilling and the text of snapshot times. The tree tests build an index from a few paths, hand
 * it to a fresh tree, then expand or tick rows and read back the rows, their states and the list
 * of ticked paths. Rows below a folder exist only once it has been expanded, so a test must open a
 * folder before it looks up anything inside. A deliberately slow recursive calculation of tick
 * states serves as the yardstick for the tree's own propagation.
 */
#include "support/testenv.h"

#include "desktop/application.h"
#include "restore/qlazytreewidget.h"
#include "restore/restoredialog.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

namespace {
// Wraps each path in a one-field JSON line and has the index built from those. The paths go in
// unescaped, so they must not contain quotes or backslashes. An empty list is allowed and gives an
// index with no entries.
SharedSnapshotIndex map_of(const QStringList& paths)
{
    QList<QByteArray> lines;
    for (const QString& path : paths)
        lines.append("{\"path\":\"" + path.toUtf8() + "\"}");
    return index_of_lines(lines);
}

// Walks the created rows with a stack and compares the full path that each row keeps in its
// "what's this" text. A path whose parent folder has not been expanded has no row yet and gives
// null, so expand the parent first. The tree must already be initialized, as the walk starts at
// its root row.
QTreeWidgetItem* item_at(QLazyTreeWidget& tree, const QString& path)
{
    QList<QTreeWidgetItem*> stack{tree.topLevelItem(0)};
    while (!stack.isEmpty()) {
        QTreeWidgetItem* item = stack.takeLast();
        if (item->whatsThis(0) == path)
            return item;
        for (int i = 0; i < item->childCount(); ++i)
            stack.append(item->child(i));
    }
    return nullptr;
}

// Lists the direct children in display order, with a placeholder row included as "..", which is
// how the tests tell an unopened folder from an opened one.
QStringList child_texts(QTreeWidgetItem* item)
{
    QStringList texts;
    for (int i = 0; i < item->childCount(); ++i)
        texts.append(item->child(i)->text(0));
    return texts;
}

void user_sets(QTreeWidgetItem* item, Qt::CheckState state)
{
    item->setCheckState(0, state); // as a click on the box does: itemChanged follows
}

// The rules, applied slowly and directly: a folder with created children is derived from them.
Qt::CheckState reference_state(QTreeWidgetItem* item)
{
    bool checked = false, unchecked = false, partial = false;
    int counted = 0;
    for (int i = 0; i < item->childCount(); ++i) {
        QTreeWidgetItem* child = item->child(i);
        // A row without a tick box carries no value at all, which is different from unticked;
        // counting it would turn a ticked folder into a partly ticked one.
        if (!child->data(0, Qt::CheckStateRole).isValid())
            continue;
        ++counted;
        const Qt::CheckState state = reference_state(child);
        checked |= state == Qt::Checked;
        unchecked |= state == Qt::Unchecked;
        partial |= state == Qt::PartiallyChecked;
    }
    // No child with a box means there is nothing to derive from, as with a file or an unopened
    // folder, so the row's own value stands.
    if (counted == 0)
        return item->checkState(0);
    // One partly ticked child is enough, whatever the others are. Without one, it takes a mix: x
    // unticked and y ticked make the folder partly ticked.
    if (partial || (checked && unchecked))
        return Qt::PartiallyChecked;
    return checked ? Qt::Checked : Qt::Unchecked;
}

// Checks the row and everything below it against the slow rules. The boxless root of an empty tree
// passes, because the state is compared only where there is one.
bool consistent(QTreeWidgetItem* item)
{
    if (item->data(0, Qt::CheckStateRole).isValid() && item->checkState(0) != reference_state(item))
        return false;
    for (int i = 0; i < item->childCount(); ++i)
        if (!consistent(item->child(i)))
            return false;
    return true;
}
} // namespace

class TestLazyTree : public QObject
{
    Q_OBJECT
private slots:
    void order_icons_and_placeholders()
    {
        QLazyTreeWidget tree;
        tree.initialize(map_of({"/p/b", "/p/B", "/p/a", "/p/z/inner", "/p/empty-dir"}), "Ann's laptop");
        QTreeWidgetItem* root = tree.topLevelItem(0);
        QCOMPARE(root->text(0), QStringLiteral("Ann's laptop"));
        QCOMPARE(root->whatsThis(0), QStringLiteral("/"));
        QVERIFY(!root->icon(0).isNull());
        QTreeWidgetItem* p = item_at(tree, "/p");
        QCOMPARE(child_texts(p), QStringList{".."});
        tree.expandItem(p);
        // Folders come before files, and within each group capitals sort before small letters, so
        // "B" precedes "a". "empty-dir" has no path below it in the index, so it is listed among
        // the files, without icon or placeholder.
        QCOMPARE(child_texts(p), (QStringList{"z", "B", "a", "b", "empty-dir"}));
        QTreeWidgetItem* z = item_at(tree, "/p/z");
        QVERIFY(!z->icon(0).isNull());
        QCOMPARE(child_texts(z), QStringList{".."});
        QVERIFY(item_at(tree, "/p/empty-dir")->icon(0).isNull());
        QCOMPARE(item_at(tree, "/p/empty-dir")->childCount(), 0);
        // Re-expanding creates nothing new.
        tree.collapseItem(p);
        tree.expandItem(p);
        QCOMPARE(p->childCount(), 5);
    }

    void ticks_are_inherited_and_derived()
    {
        QLazyTreeWidget tree;
        tree.initialize(map_of({"/d/x", "/d/y", "/d/sub/deep", "/e"}), "box");
        QTreeWidgetItem* d = item_at(tree, "/d");
        user_sets(d, Qt::Checked); // unexpanded: keeps its own value
        // "/d" is ticked and "/e" is not, so the root above them is mixed.
        QCOMPARE(tree.topLevelItem(0)->checkState(0), Qt::PartiallyChecked);
        tree.expandItem(d);
        for (int i = 0; i < d->childCount(); ++i)
            QCOMPARE(d->child(i)->checkState(0), Qt::Checked);
        user_sets(item_at(tree, "/d/x"), Qt::Unchecked);
        QCOMPARE(d->checkState(0), Qt::PartiallyChecked);
        // The partly ticked "/d" is left out, since listing it would take in the unticked "/d/x".
        // "/d/sub" is unopened and stands for all that lies below it.
        QCOMPARE(get_selected_nodes(&tree), (QStringList{"/d/sub", "/d/y"}));
        user_sets(d, Qt::Unchecked);
        QVERIFY(get_selected_nodes(&tree).isEmpty());

        // The root ticks everything; the selection starts with "/".
        user_sets(tree.topLevelItem(0), Qt::Checked);
        // Ticked folders are listed together with their ticked rows. "/d/sub/deep" is absent
        // because its row has not been created yet; it takes over the tick when its folder opens.
        QCOMPARE(get_selected_nodes(&tree), (QStringList{"/", "/d", "/d/sub", "/d/x", "/d/y", "/e"}));
        tree.expandItem(item_at(tree, "/d/sub"));
        QCOMPARE(item_at(tree, "/d/sub/deep")->checkState(0), Qt::Checked);
    }

    // What a screen reader sees and can do: rows that report ticked, unticked and partly ticked, and
    // actions that tick and open folders through the tree's own rules.
    void screen_readers_tick_and_open_folders()
    {
        QLazyTreeWidget tree;
        tree.initialize(map_of({"/d/x", "/d/y", "/e"}), "box");
        tree.show();
        QAccessibleInterface* view = QAccessible::queryAccessibleInterface(&tree);
        QVERIFY(view);
        QCOMPARE(view->role(), QAccessible::Tree);
        // Finds a row by its accessible name among those the view reports. Null means the row is
        // not on show, for example under a collapsed folder, and the checks below use it that way.
        const auto row = [&](const QString& name) -> QAccessibleInterface* {
            for (int i = 0; i < view->childCount(); ++i)
                if (QAccessibleInterface* child = view->child(i);
                    child && child->text(QAccessible::Name) == name)
                    return child;
            return nullptr;
        };
        // The check inside returns from this lambda only: if the action is not offered, the
        // failure is recorded and the test function carries on.
        const auto act = [](QAccessibleInterface* row, const QString& action) {
            QVERIFY2(row->actionInterface()->actionNames().contains(action), qPrintable(action));
            row->actionInterface()->doAction(action);
        };
        tree.collapseItem(tree.topLevelItem(0));
        QVERIFY(row("box") && !row("d"));
        QVERIFY(row("box")->state().collapsed);
        act(row("box"), QStringLiteral("Expand"));
        QVERIFY(row("d") && row("e"));
        QCOMPARE(row("d")->state().expandable, true);
        QCOMPARE(row("e")->state().expandable, false);

        // A lazy folder opens and its rows appear.
        act(row("d"), QStringLiteral("Expand"));
        QVERIFY(row("x") && row("y"));
        // The offered actions follow the state: an open, unticked folder has "Collapse" and
        // "Check" in place of "Expand" and "Uncheck".
        QCOMPARE(row("d")->actionInterface()->actionNames(),
                 (QStringList{QAccessibleActionInterface::toggleAction(), "Check", "Collapse",
                              QAccessibleActionInterface::setFocusAction()}));

        // Toggle ticks (it does not select); the folder above reports partly ticked.
        act(row("x"), QAccessibleActionInterface::toggleAction());
        QCOMPARE(get_selected_nodes(&tree), QStringList{"/d/x"});
        QVERIFY(tree.selectedItems().isEmpty());
        QVERIFY(row("x")->state().checked);
        QVERIFY(row("d")->state().checkStateMixed);
        QVERIFY(!row("d")->state().checked);
        QVERIFY(row("box")->state().checkStateMixed);
        act(row("d"), QStringLiteral("Check"));
        QCOMPARE(get_selected_nodes(&tree), (QStringList{"/d", "/d/x", "/d/y"}));
        QVERIFY(row("d")->state().checked && !row("d")->state().checkStateMixed);
        QCOMPARE(row("d")->text(QAccessible::Description), QString());
        act(row("d"), QStringLiteral("Uncheck"));
        QVERIFY(get_selected_nodes(&tree).isEmpty());
        QVERIFY(!row("d")->state().checked && !row("d")->state().checkStateMixed);
        // The bus hears no "checkable" from Qt 6.4: an unticked row says so in words.
        QCOMPARE(row("d")->text(QAccessible::Description), QStringLiteral("Not ticked"));

        // A row keeps its interface, so it keeps its address on the bus; focus follows the current row.
        QAccessibleInterface* y = row("y");
        QCOMPARE(row("y"), y);
        tree.setFocus();
        tree.setCurrentItem(item_at(tree, "/d/y"));
        QCOMPARE(view->focusChild(), y);
        // Looking up the index of a row and then the row at that index must lead back to the same
        // interface.
        QCOMPARE(view->child(view->indexOfChild(y)), y);

        // The keyboard: Space ticks the current row, Left closes its folder once the row is on it.
        QTest::keyClick(&tree, Qt::Key_Space);
        QCOMPARE(get_selected_nodes(&tree), QStringList{"/d/y"});
        tree.setCurrentItem(item_at(tree, "/d"));
        QTest::keyClick(&tree, Qt::Key_Left);
        QVERIFY(!item_at(tree, "/d")->isExpanded());
        QVERIFY(row("d")->state().collapsed);
        QVERIFY(!row("y"));

        // A disabled tree (loading, restoring) takes no ticks and opens nothing.
        tree.setEnabled(false);
        // Called directly and not through act(), which would also demand that the disabled row
        // still offers the action.
        row("e")->actionInterface()->doAction(QStringLiteral("Check"));
        row("d")->actionInterface()->doAction(QStringLiteral("Expand"));
        // The tick on "/d/y" outlives the collapse of its folder: the row is hidden, not removed.
        QCOMPARE(get_selected_nodes(&tree), QStringList{"/d/y"});
        QVERIFY(!item_at(tree, "/d")->isExpanded());
    }

    // Sorting by a column keeps every open folder open.
    void sorting_keeps_folders_open()
    {
        QLazyTreeWidget tree;
        tree.initialize(map_of({"/d/sub/x", "/d/y", "/e/z"}), "box");
        tree.expandItem(item_at(tree, "/d"));
        tree.expandItem(item_at(tree, "/d/sub"));
        tree.header()->setSortIndicator(0, Qt::DescendingOrder);
        QVERIFY(item_at(tree, "/d")->isExpanded());
        QVERIFY(item_at(tree, "/d/sub")->isExpanded());
        QVERIFY(!item_at(tree, "/e")->isExpanded());
    }

    void a_second_initialize_starts_afresh()
    {
        QLazyTreeWidget tree;
        tree.initialize(map_of({"/a/b"}), "one");
        tree.expandItem(item_at(tree, "/a"));
        tree.initialize(map_of({"/c"}), "two");
        QCOMPARE(tree.topLevelItemCount(), 1);
        QCOMPARE(tree.topLevelItem(0)->text(0), QStringLiteral("two"));
        // Entries left over from the first tree, where "/a" had been opened, would show up here.
        // "/c" has nothing below it, so no placeholder is due either.
        QCOMPARE(tree.loaded_nodes.size(), 1);
        QVERIFY(tree.placeholders.isEmpty());
        tree.initialize(map_of({}), "empty");
        QCOMPARE(tree.topLevelItem(0)->childCount(), 0);
        QVERIFY(!tree.topLevelItem(0)->data(0, Qt::CheckStateRole).isValid());
    }

    void propagation_matches_the_rules_on_a_deep_tree()
    {
        QStringList paths;
        // The fixed seed makes every run take the same steps, so the step number in a failure
        // message is enough to reproduce it.
        QRandomGenerator random(7);
        for (int i = 0; i < 400; ++i) {
            QString path;
            const int depth = 1 + int(random.bounded(5));
            // Only three names per level make the 400 paths share folders and branch; the running
            // number in the file name keeps each path unique, as in "/n2/n0/f17".
            for (int level = 0; level < depth; ++level)
                path += QStringLiteral("/n%1").arg(random.bounded(3));
            paths.append(path + QStringLiteral("/f%1").arg(i));
        }
        QLazyTreeWidget tree;
        tree.initialize(map_of(paths), "box");
        for (int step = 0; step < 300; ++step) {
            // Expand something, then tick or untick something, and compare with the slow rules.
            QList<QTreeWidgetItem*> all;
            // The rows are collected anew at each step, because expanding a folder replaces its
            // placeholder with new rows and pointers kept from an earlier step could be stale.
            QList<QTreeWidgetItem*> stack{tree.topLevelItem(0)};
            while (!stack.isEmpty()) {
                QTreeWidgetItem* item = stack.takeLast();
                if (item->data(0, Qt::CheckStateRole).isValid())
                    all.append(item);
                for (int i = 0; i < item->childCount(); ++i)
                    stack.append(item->child(i));
            }
            QTreeWidgetItem* pick = all.at(int(random.bounded(int(all.size()))));
            // Steps 0, 3, 6 and so on expand, the other two thirds tick or untick, so states are
            // set both before and after rows exist.
            if (step % 3 == 0)
                tree.expandItem(pick);
            else
                user_sets(pick, random.bounded(2) ? Qt::Checked : Qt::Unchecked);
            QVERIFY2(consistent(tree.topLevelItem(0)), qPrintable(QStringLiteral("step %1").arg(step)));
        }
    }

    void snapshot_times()
    {
        // The recorded clock time is shown without conversion: 14:07 at +05:00 stays 02:07 PM,
        // where Berlin time would give 10:07 AM. The fraction of a second is dropped.
        QCOMPARE(format_snapshot_time("2024-03-05T14:07:09.123+05:00"),
                 QStringLiteral("Mar 05 2024 02:07:09 PM"));
        QCOMPARE(format_snapshot_time("2024-12-25T00:00:01Z"), QStringLiteral("Dec 25 2024 12:00:01 AM"));
        // The clock moved from 02:00 to 03:00 in this test's zone that night; the time is still shown as
        // recorded.
        QCOMPARE(format_snapshot_time("2024-03-31T02:30:00.5+01:00"),
                 QStringLiteral("Mar 31 2024 02:30:00 AM"));
        // Text that cannot be read as a time comes back unchanged.
        QCOMPARE(format_snapshot_time("not a time"), QStringLiteral("not a time"));

        const QJsonArray snapshots = QJsonDocument::fromJson(R"([
            {"id": "1234567890ab", "time": "2024-03-05T14:07:09.1Z"},
            {"id": "abcdef012345", "time": "2024-03-05T14:07:09.9Z"},
            {"id": "ffff00001111", "time": "2024-03-05T14:07:10Z"}])")
                                         .array();
        // The first two snapshots fall in the same second and would look alike, so both get the
        // first eight characters of their id; the third is unique and stays plain.
        QCOMPARE(snapshot_labels(snapshots),
                 (QStringList{"Mar 05 2024 02:07:09 PM (12345678)", "Mar 05 2024 02:07:09 PM (abcdef01)",
                              "Mar 05 2024 02:07:10 PM"}));
    }
};

int main(int argc, char** argv)
{
    // Set before the application object exists, so that no local time is worked out in the
    // machine's own zone first.
    qputenv("TZ", "Europe/Berlin"); // a zone with a daylight-saving gap
    Application application(argv[0]);
    TestLazyTree test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_lazytree.moc"
