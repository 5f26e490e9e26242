#pragma once

#include "restore/childrenmap.h"

#include <QHash>
#include <QIcon>
#include <QSet>
#include <QTreeWidget>

#include <memory>

// A check-box tree of one snapshot that creates a folder's items only when it is first expanded.
// Check states follow the tri-state rules of a folder tree: ticking a populated folder ticks every
// item below it; a populated folder shows Checked, Unchecked or PartiallyChecked from its children;
// an unpopulated folder keeps its own value, which its children take when they are created. The
// rules are applied here in one pass over the touched items (Qt's own auto-tristate is quadratic
// on large folders), so ticking a folder of 100,000 items stays instant.
class QLazyTreeWidget : public QTreeWidget
{
    Q_OBJECT
public:
    explicit QLazyTreeWidget(QWidget* parent = nullptr);

    void initialize(std::shared_ptr<const ChildrenMap> tree, const QString& computer_name);

    std::shared_ptr<const ChildrenMap> tree;
    QSet<int> loaded_nodes;
    QHash<int, QTreeWidgetItem*> placeholders;

    static constexpr int NODE_ROLE = Qt::UserRole + 1;

    QModelIndex index_of(const QTreeWidgetItem* item, int column = 0) const
    {
        return indexFromItem(item, column);
    }

private:
    void _populate_initial(const QString& computer_name);
    void _populate_children(QTreeWidgetItem* parent_item, int parent_node);
    void _item_expanded(QTreeWidgetItem* item);
    void item_changed(QTreeWidgetItem* item, int column);
    void push_down(QTreeWidgetItem* item, Qt::CheckState state);
    void derive_upwards(QTreeWidgetItem* item);
    bool populated(QTreeWidgetItem* item) const;

    QIcon m_folder_icon;
    bool m_propagating = false;
};

// Every ticked node path, depth-first in display order.
QStringList get_selected_nodes(QTreeWidget* tree_widget);
