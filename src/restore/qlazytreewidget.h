#pragma once

#include "restore/openablerows.h"
#include "snapshots/snapshotindex.h"

#include <QHash>
#include <QIcon>
#include <QSet>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A check-box tree of one snapshot that creates a folder's items only when it is first expanded.
// Check states follow the tri-state rules of a folder tree: ticking a populated folder ticks every
// item below it; a populated folder shows Checked, Unchecked or PartiallyChecked from its children;
// an unpopulated folder keeps its own value, which its children take when they are created. The
// rules are applied here in one pass over the touched items (Qt's own auto-tristate is quadratic
// on large folders), so ticking a folder of 100,000 items stays instant.
//
// The columns are the name, the size and the modification time. A click on a header sorts by that
// column (folders always before files); the widget sorts itself, so creating a folder's items in the
// index's own order (by name) costs no sorting at all.
class QLazyTreeWidget : public QTreeWidget, public OpenableRows
{
    Q_OBJECT
public:
    enum Column
    {
        NAME_COLUMN = 0,
        SIZE_COLUMN = 1,
        MODIFIED_COLUMN = 2,
        NOTE_COLUMN = 3, // the caller's, when set
    };
    explicit QLazyTreeWidget(QWidget* parent = nullptr);

    // A fourth column of the caller's: its title, each node's text, and the key it sorts by.
    struct NoteColumn
    {
        QString title;
        std::function<QString(int node)> text;
        std::function<qint64(int node)> key;
    };
    // Takes effect at the next initialize; nothing takes the column away.
    void set_note_column(std::optional<NoteColumn> column);

    void initialize(SharedSnapshotIndex tree, const QString& computer_name);
    // Shows nothing and lets go of the snapshot.
    void unload();
    void retranslate();

    SharedSnapshotIndex tree;
    QSet<int> loaded_nodes;
    QHash<int, QTreeWidgetItem*> placeholders;

    static constexpr int NODE_ROLE = Qt::UserRole + 1;

    QModelIndex index_of(const QTreeWidgetItem* item, int column = 0) const
    {
        return indexFromItem(item, column);
    }

    // The tick a node has, shown or not: a node without an item has the tick of its nearest
    // ancestor that has one (whose children take its value when they are created).
    Qt::CheckState node_check_state(int node) const;
    // Ticks or unticks a node as a click on its box would, creating the items down to it first.
    void set_node_checked(int node, bool checked);
    // The item of a node, creating the items of the folders above it as needed.
    QTreeWidgetItem* reveal(int node);

    QString row_path(const QModelIndex& index) const override;
    bool row_is_folder(const QModelIndex& index) const override;
    void request_open(const QModelIndex& index) override;

signals:
    // A file's row was opened (double-click, Return, a screen reader's action).
    void open_requested(const QString& path);
    // Some tick changed (by the user or through set_node_checked).
    void checks_changed();

protected:
    // Return on a file's row opens it.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void _populate_initial(const QString& computer_name);
    void _populate_children(QTreeWidgetItem* parent_item, int parent_node);
    void _item_expanded(QTreeWidgetItem* item);
    void item_changed(QTreeWidgetItem* item, int column);
    void push_down(QTreeWidgetItem* item, Qt::CheckState state);
    void derive_upwards(QTreeWidgetItem* item);
    bool populated(QTreeWidgetItem* item) const;
    // A folder's children in the order of the current sort.
    std::vector<int> ordered_children(int node) const;
    void sort_by(int column, Qt::SortOrder order);

    QIcon m_folder_icon;
    std::shared_ptr<const NoteColumn> m_note;
    bool m_propagating = false;
    QHash<int, QTreeWidgetItem*> m_items;
    int m_sort_column = NAME_COLUMN;
    Qt::SortOrder m_sort_order = Qt::AscendingOrder;
};

// Every ticked node path, depth-first in display order.
QStringList get_selected_nodes(QTreeWidget* tree_widget);
// The order of two nodes in a column that sorts: by size or by modification time, and otherwise
// (and on a tie) the index's own order, which is by name.
bool node_less(const SnapshotIndex& index, int column, int a, int b);
// How the tree and the search results show a node's size and time.
QString node_size_text(const SnapshotIndex& index, int node);
QString node_time_text(const SnapshotIndex& index, int node);
