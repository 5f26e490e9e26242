#include "qlazytreewidget.h"

#include "foundation/assets.h"
#include "restore/lazytreeaccessible.h"

#include <QSignalBlocker>

#include <algorithm>

namespace {
// Set while the widget applies the tri-state rules itself: items then change without notifying the
// model one by one (each notification looks the item up among its siblings), and the widget repaints
// once at the end.
bool g_silent = false;

// One shown node. Its text, path and node index come from the children map when asked, and its
// check state is a plain member, so creating 100,000 of them stays cheap.
class NodeItem : public QTreeWidgetItem
{
public:
    NodeItem(std::shared_ptr<const ChildrenMap> map, int node, QString label = {})
        : QTreeWidgetItem(UserType), m_map(std::move(map)), m_node(node), m_label(std::move(label))
    {
    }

    bool checked() const { return m_has_state && m_state == Qt::Checked; }
    QString name() const { return m_map->name(m_node); }

    QVariant data(int column, int role) const override
    {
        if (column == 0) {
            switch (role) {
            case Qt::DisplayRole:
                return m_label.isNull() ? m_map->name(m_node) : m_label;
            case Qt::WhatsThisRole:
                return m_map->path(m_node);
            case Qt::CheckStateRole:
                return m_has_state ? QVariant(int(m_state)) : QVariant();
            case QLazyTreeWidget::NODE_ROLE:
                return m_node;
            default:
                break;
            }
        }
        return QTreeWidgetItem::data(column, role);
    }

    void setData(int column, int role, const QVariant& value) override
    {
        if (column == 0 && role == Qt::CheckStateRole) {
            const auto state = static_cast<Qt::CheckState>(value.toInt());
            if (m_has_state && state == m_state)
                return;
            m_state = state;
            m_has_state = true;
            if (!g_silent)
                emitDataChanged();
            return;
        }
        QTreeWidgetItem::setData(column, role, value);
    }

private:
    std::shared_ptr<const ChildrenMap> m_map;
    int m_node;
    QString m_label;
    Qt::CheckState m_state = Qt::Unchecked;
    bool m_has_state = false;
};
} // namespace

QLazyTreeWidget::QLazyTreeWidget(QWidget* parent) : QTreeWidget(parent), m_folder_icon(FOLDER_PATH())
{
    install_lazy_tree_accessibility();
    setColumnCount(1);
    setHeaderHidden(true);
    setUniformRowHeights(true);
    connect(this, &QTreeWidget::itemExpanded, this, &QLazyTreeWidget::_item_expanded);
    connect(this, &QTreeWidget::itemChanged, this, &QLazyTreeWidget::item_changed);
}

void QLazyTreeWidget::initialize(std::shared_ptr<const ChildrenMap> map, const QString& computer_name)
{
    loaded_nodes.clear();
    placeholders.clear();
    tree = std::move(map);
    clear();
    _populate_initial(computer_name);
}

void QLazyTreeWidget::_populate_initial(const QString& computer_name)
{
    auto* root = new NodeItem(tree, ChildrenMap::ROOT, computer_name);
    root->setIcon(0, m_folder_icon);
    addTopLevelItem(root);
    _populate_children(root, ChildrenMap::ROOT);
}

bool QLazyTreeWidget::populated(QTreeWidgetItem* item) const
{
    return loaded_nodes.contains(item->data(0, NODE_ROLE).toInt());
}

void QLazyTreeWidget::_populate_children(QTreeWidgetItem* parent_item, int parent_node)
{
    const QSignalBlocker blocker(this);
    loaded_nodes.insert(parent_node);
    parent_item->setFlags(parent_item->flags() | Qt::ItemIsUserCheckable);
    if (!tree)
        return;
    const std::span<const int> children = tree->children(parent_node);
    std::vector<int> order(children.begin(), children.end());
    std::sort(order.begin(), order.end(), [this](int a, int b) {
        const bool a_leaf = !tree->is_folder(a);
        const bool b_leaf = !tree->is_folder(b);
        if (a_leaf != b_leaf)
            return !a_leaf;
        return tree->name_utf8(a) < tree->name_utf8(b);
    });

    const bool checked =
        parent_item->data(0, Qt::CheckStateRole).isValid() && parent_item->checkState(0) == Qt::Checked;
    QList<QTreeWidgetItem*> items;
    items.reserve(qsizetype(order.size()));
    for (const int child : order) {
        auto* item = new NodeItem(tree, child);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
        if (tree->is_folder(child)) {
            auto* placeholder = new QTreeWidgetItem(QStringList{QStringLiteral("..")});
            placeholder->setData(0, NODE_ROLE, -1);
            item->addChild(placeholder);
            placeholders.insert(child, placeholder);
            item->setIcon(0, m_folder_icon);
        }
        items.append(item);
    }
    parent_item->addChildren(items);
    // A populated folder shows the state of its children (all alike at this point).
    if (!items.isEmpty())
        parent_item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

void QLazyTreeWidget::_item_expanded(QTreeWidgetItem* item)
{
    const int node = item->data(0, NODE_ROLE).toInt();
    if (node < 0 || loaded_nodes.contains(node))
        return;
    if (QTreeWidgetItem* placeholder = placeholders.take(node))
        delete item->takeChild(item->indexOfChild(placeholder));
    _populate_children(item, node);
}

void QLazyTreeWidget::item_changed(QTreeWidgetItem* item, int column)
{
    if (m_propagating || column != 0 || !item->data(0, Qt::CheckStateRole).isValid())
        return;
    m_propagating = true;
    {
        // One repaint at the end instead of a view update per item (which is linear per item).
        const QSignalBlocker blocker(this);
        const QSignalBlocker model_blocker(model());
        g_silent = true;
        const Qt::CheckState state = item->checkState(0) == Qt::Checked ? Qt::Checked : Qt::Unchecked;
        if (item->checkState(0) != state)
            item->setCheckState(0, state);
        if (populated(item))
            push_down(item, state);
        derive_upwards(item->parent());
        g_silent = false;
    }
    m_propagating = false;
    viewport()->update();
}

void QLazyTreeWidget::push_down(QTreeWidgetItem* item, Qt::CheckState state)
{
    for (int i = 0, count = item->childCount(); i < count; ++i) {
        QTreeWidgetItem* child = item->child(i);
        if (!child->data(0, Qt::CheckStateRole).isValid())
            continue; // a placeholder
        if (child->checkState(0) != state)
            child->setCheckState(0, state);
        if (child->childCount() > 0 && populated(child))
            push_down(child, state);
    }
}

void QLazyTreeWidget::derive_upwards(QTreeWidgetItem* item)
{
    for (; item; item = item->parent()) {
        bool any_checked = false;
        bool any_unchecked = false;
        bool any_partial = false;
        for (int i = 0, count = item->childCount(); i < count && !any_partial; ++i) {
            QTreeWidgetItem* child = item->child(i);
            if (!child->data(0, Qt::CheckStateRole).isValid())
                continue;
            switch (child->checkState(0)) {
            case Qt::Checked:
                any_checked = true;
                break;
            case Qt::Unchecked:
                any_unchecked = true;
                break;
            case Qt::PartiallyChecked:
                any_partial = true;
                break;
            }
        }
        const Qt::CheckState derived = any_partial || (any_checked && any_unchecked)
                                           ? Qt::PartiallyChecked
                                           : (any_checked ? Qt::Checked : Qt::Unchecked);
        if (item->checkState(0) == derived && item->data(0, Qt::CheckStateRole).isValid())
            break; // nothing above can change
        item->setCheckState(0, derived);
    }
}

namespace {
// Paths are built on the way down (parent path, "/", name) instead of from the map for every item.
void collect(QTreeWidgetItem* item, const QString& path, QStringList& selected)
{
    const auto* node =
        item->type() == QTreeWidgetItem::UserType ? static_cast<const NodeItem*>(item) : nullptr;
    const bool checked =
        node ? node->checked()
             : item->data(0, Qt::CheckStateRole).isValid() && item->checkState(0) == Qt::Checked;
    if (checked)
        selected.append(path);
    if (item->childCount() == 0)
        return;
    const QString prefix = path == QLatin1String("/") ? path : path + QLatin1Char('/');
    for (int i = 0, count = item->childCount(); i < count; ++i) {
        QTreeWidgetItem* child = item->child(i);
        if (child->type() == QTreeWidgetItem::UserType)
            collect(child, prefix + static_cast<const NodeItem*>(child)->name(), selected);
        else
            collect(child, child->whatsThis(0), selected);
    }
}
} // namespace

QStringList get_selected_nodes(QTreeWidget* tree_widget)
{
    QStringList selected;
    for (int i = 0, count = tree_widget->topLevelItemCount(); i < count; ++i)
        collect(tree_widget->topLevelItem(i), tree_widget->topLevelItem(i)->whatsThis(0), selected);
    return selected;
}
