/*
 * Shows a snapshot as a tree of check boxes, making a folder's rows when it is first expanded or
 * when reveal needs them. Each row is a NodeItem that holds a node number and a share of the
 * index. m_items finds a node's row, loaded_nodes tells which folders have their real rows, and
 * placeholders holds the dummy child that keeps an unfilled folder expandable. These lookups point
 * at live items, so they are emptied before the items are cleared. A tick reaches item_changed,
 * spreads down through push_down and up through derive_upwards, and get_selected_nodes later reads
 * the result from the items.
 */
#include "qlazytreewidget.h"

#include "foundation/assets.h"
#include "foundation/format.h"
#include "foundation/translator.h"
#include "restore/lazytreeaccessible.h"

#include <QDateTime>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QSignalBlocker>

#include <algorithm>
#include <numeric>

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
    // UserType marks the item as a NodeItem: collect casts on that type alone. A null label means
    // the row shows the node's own name.
    NodeItem(SharedSnapshotIndex map, int node, std::shared_ptr<const QLazyTreeWidget::NoteColumn> note,
             QString label = {})
        : QTreeWidgetItem(UserType), m_map(std::move(map)), m_node(node), m_note(std::move(note)),
          m_label(std::move(label))
    {
    }

    // Reads the member directly, without the QVariant round trip of checkState(), as collect asks
    // this of each NodeItem.
    bool checked() const { return m_has_state && m_state == Qt::Checked; }
    QString name() const { return m_map->name(m_node); }

    QVariant data(int column, int role) const override
    {
        if (column == QLazyTreeWidget::SIZE_COLUMN && role == Qt::DisplayRole)
            return node_size_text(*m_map, m_node);
        if (column == QLazyTreeWidget::SIZE_COLUMN && role == Qt::TextAlignmentRole)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        if (column == QLazyTreeWidget::MODIFIED_COLUMN && role == Qt::DisplayRole)
            return node_time_text(*m_map, m_node);
        if (column == QLazyTreeWidget::NOTE_COLUMN && role == Qt::DisplayRole)
            return m_note && m_node != SnapshotIndex::ROOT ? m_note->text(m_node) : QString();
        if (column == 0) {
            switch (role) {
            case Qt::DisplayRole:
                return m_label.isNull() ? m_map->name(m_node) : m_label;
            case Qt::WhatsThisRole:
                return m_map->path(m_node);
            // Until a state is first set this is an invalid QVariant, which gives the row no check
            // box. The root stays that way if the snapshot has no children.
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
            // Setting the same state again notifies nobody. The m_has_state test lets a first
            // Unchecked through, although m_state already starts with that value.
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
    SharedSnapshotIndex m_map;
    int m_node;
    // Shared with the widget, so a row keeps the note column it was created with even after
    // set_note_column installs another.
    std::shared_ptr<const QLazyTreeWidget::NoteColumn> m_note;
    QString m_label;
    Qt::CheckState m_state = Qt::Unchecked;
    bool m_has_state = false;
};
} // namespace

// Folders get an empty text. A file of 1023 bytes gives "1023 B"; from 1024 on pretty_bytes
// chooses the unit.
QString node_size_text(const SnapshotIndex& index, int node)
{
    if (index.is_folder(node))
        return {};
    const uint64_t size = index.file_size(node);
    // Whole bytes have no fraction to show.
    return size < 1024 ? QStringLiteral("%1 B").arg(size) : pretty_bytes(double(size));
}

QString node_time_text(const SnapshotIndex& index, int node)
{
    const int64_t modified = index.modified(node);
    if (modified == SnapshotIndex::NO_TIME)
        return {};
    return QLocale().toString(QDateTime::fromSecsSinceEpoch(modified).toLocalTime(), QLocale::ShortFormat);
}

// Comparing node numbers last makes this a strict order: two different nodes never count as equal,
// so swapping the arguments gives the exact reverse order.
bool node_less(const SnapshotIndex& index, int column, int a, int b)
{
    if (column == QLazyTreeWidget::SIZE_COLUMN && index.file_size(a) != index.file_size(b))
        return index.file_size(a) < index.file_size(b);
    if (column == QLazyTreeWidget::MODIFIED_COLUMN && index.modified(a) != index.modified(b))
        return index.modified(a) < index.modified(b);
    return a < b;
}

QLazyTreeWidget::QLazyTreeWidget(QWidget* parent) : QTreeWidget(parent), m_folder_icon(FOLDER_PATH())
{
    install_lazy_tree_accessibility();
    setColumnCount(3);
    // Lets the view take one row's height for all of them instead of measuring each row, which
    // matters with very large folders.
    setUniformRowHeights(true);
    // A clickable header with a shown indicator flips the indicator on a click. Qt's own sorting
    // is not switched on, so sort_by alone reorders the rows.
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(NAME_COLUMN, Qt::AscendingOrder);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(NAME_COLUMN, QHeaderView::Stretch);
    header()->setSectionResizeMode(SIZE_COLUMN, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(MODIFIED_COLUMN, QHeaderView::ResizeToContents);
    retranslate();
    connect(header(), &QHeaderView::sortIndicatorChanged, this, &QLazyTreeWidget::sort_by);
    connect(this, &QTreeWidget::itemExpanded, this, &QLazyTreeWidget::_item_expanded);
    connect(this, &QTreeWidget::itemChanged, this, &QLazyTreeWidget::item_changed);
    // Goes through request_open, so double-clicking a folder opens nothing here and keeps Qt's
    // expanding.
    connect(this, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { request_open(indexFromItem(item)); });
    setContextMenuPolicy(Qt::CustomContextMenu);
}

// An index in any column of the row will do, because the node number is stored under column 0
// only. Without a snapshot or an item the path is empty, which request_open takes as nothing to
// open.
QString QLazyTreeWidget::row_path(const QModelIndex& index) const
{
    const QTreeWidgetItem* item = itemFromIndex(index.siblingAtColumn(0));
    if (!tree || !item || !item->data(0, NODE_ROLE).isValid())
        return {};
    return tree->path(item->data(0, NODE_ROLE).toInt());
}

bool QLazyTreeWidget::row_is_folder(const QModelIndex& index) const
{
    const QTreeWidgetItem* item = itemFromIndex(index.siblingAtColumn(0));
    if (!tree || !item || !item->data(0, NODE_ROLE).isValid())
        return false;
    const int node = item->data(0, NODE_ROLE).toInt();
    // The root counts as a folder without asking the index.
    return node == SnapshotIndex::ROOT || tree->is_folder(node);
}

void QLazyTreeWidget::request_open(const QModelIndex& index)
{
    if (isEnabled() && !row_path(index).isEmpty() && !row_is_folder(index))
        emit open_requested(row_path(index));
}

void QLazyTreeWidget::keyPressEvent(QKeyEvent* event)
{
    // Keys that open_on_return does not take go on to Qt, which keeps arrow keys and the rest of
    // the tree's keyboard handling working.
    if (!open_on_return(*this, currentIndex(), event))
        QTreeWidget::keyPressEvent(event);
}

void QLazyTreeWidget::retranslate()
{
    const QString domain = QStringLiteral("RestoreDialog");
    QStringList labels{translate(domain, QStringLiteral("Name")), translate(domain, QStringLiteral("Size")),
                       translate(domain, QStringLiteral("Modified"))};
    // The caller's title is used as given, so the caller has to supply it already translated.
    if (m_note)
        labels.append(m_note->title);
    setHeaderLabels(labels);
}

void QLazyTreeWidget::set_note_column(std::optional<NoteColumn> column)
{
    m_note = column ? std::make_shared<const NoteColumn>(std::move(*column)) : nullptr;
    // Sorting cannot stay on a column that is going away. Moving the indicator also runs sort_by,
    // which puts the existing rows back in name order.
    if (!m_note && m_sort_column == NOTE_COLUMN)
        header()->setSortIndicator(NAME_COLUMN, Qt::AscendingOrder);
    // The column has to exist before its resize mode can be set below.
    setColumnCount(m_note ? 4 : 3);
    if (m_note)
        header()->setSectionResizeMode(NOTE_COLUMN, QHeaderView::ResizeToContents);
    retranslate();
}

void QLazyTreeWidget::initialize(SharedSnapshotIndex map, const QString& computer_name)
{
    // Emptied before clear() deletes the items, so no lookup is left holding a dangling pointer.
    // The chosen sort column and order survive into the new snapshot.
    loaded_nodes.clear();
    placeholders.clear();
    m_items.clear();
    tree = std::move(map);
    clear();
    _populate_initial(computer_name);
}

void QLazyTreeWidget::unload()
{
    loaded_nodes.clear();
    placeholders.clear();
    m_items.clear();
    // With the tree gone first, row_path and row_is_folder answer empty and false while clear()
    // removes the rows. The items' own shares of the index go with them.
    tree.reset();
    clear();
}

void QLazyTreeWidget::_populate_initial(const QString& computer_name)
{
    auto* root = new NodeItem(tree, SnapshotIndex::ROOT, m_note, computer_name);
    root->setIcon(0, m_folder_icon);
    addTopLevelItem(root);
    // reveal starts its walk from this entry, so the root has to be registered.
    m_items.insert(SnapshotIndex::ROOT, root);
    _populate_children(root, SnapshotIndex::ROOT);
}

bool QLazyTreeWidget::populated(QTreeWidgetItem* item) const
{
    return loaded_nodes.contains(item->data(0, NODE_ROLE).toInt());
}

std::vector<int> QLazyTreeWidget::ordered_children(int node) const
{
    // A node's children have consecutive numbers: a first child of 10 and a count of 3 give 10,
    // 11, 12.
    std::vector<int> order(size_t(tree->child_count(node)));
    std::iota(order.begin(), order.end(), tree->first_child(node));
    // The index keeps folders first, then names in byte order: the usual order needs no sort.
    if (m_sort_column == NAME_COLUMN && m_sort_order == Qt::AscendingOrder)
        return order;
    const bool descending = m_sort_order == Qt::DescendingOrder;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const bool a_folder = tree->is_folder(a);
        // Comes before any use of the direction, so folders lead in descending order too. With
        // folders 4 and 5 and files 6 and 7, descending by name gives 5, 4, 7, 6.
        if (a_folder != tree->is_folder(b))
            return a_folder;
        if (m_sort_column == NOTE_COLUMN && m_note) {
            const qint64 x = m_note->key(a);
            const qint64 y = m_note->key(b);
            if (x != y)
                return descending ? y < x : x < y;
            // Equal keys keep the index's order in both directions, unlike the other columns,
            // where the swap below also reverses ties.
            return a < b;
        }
        return descending ? node_less(*tree, m_sort_column, b, a) : node_less(*tree, m_sort_column, a, b);
    });
    return order;
}

void QLazyTreeWidget::_populate_children(QTreeWidgetItem* parent_item, int parent_node)
{
    // Setting flags and states on the parent would otherwise emit itemChanged and run the tick
    // rules on a half-filled folder.
    const QSignalBlocker blocker(this);
    loaded_nodes.insert(parent_node);
    parent_item->setFlags(parent_item->flags() | Qt::ItemIsUserCheckable);
    if (!tree)
        return;
    // New children take the tick the folder had while it was unfilled. The root has no state yet
    // at its first filling, so its children start unticked.
    const bool checked =
        parent_item->data(0, Qt::CheckStateRole).isValid() && parent_item->checkState(0) == Qt::Checked;
    QList<QTreeWidgetItem*> items;
    const std::vector<int> order = ordered_children(parent_node);
    items.reserve(qsizetype(order.size()));
    for (const int child : order) {
        auto* item = new NodeItem(tree, child, m_note);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
        if (tree->has_children(child)) {
            // The dummy child gives the folder its expand arrow. It has node number -1 and no
            // check state, so the expansion handler and the tick rules pass over it.
            auto* placeholder = new QTreeWidgetItem(QStringList{QStringLiteral("..")});
            placeholder->setData(0, NODE_ROLE, -1);
            item->addChild(placeholder);
            placeholders.insert(child, placeholder);
        }
        if (tree->is_folder(child))
            item->setIcon(0, m_folder_icon);
        m_items.insert(child, item);
        items.append(item);
    }
    // Adding the whole list at once costs the view one insertion instead of one per child.
    parent_item->addChildren(items);
    // A populated folder shows the state of its children (all alike at this point).
    if (!items.isEmpty())
        parent_item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

void QLazyTreeWidget::sort_by(int column, Qt::SortOrder order)
{
    if (column == m_sort_column && order == m_sort_order)
        return;
    m_sort_column = column;
    m_sort_order = order;
    // The choice is already stored, so the next initialize builds its rows in this order.
    if (!tree)
        return;
    // Every populated folder gets its items in the new order; the items themselves (and their
    // ticks) stay.
    const QSignalBlocker blocker(this);
    // Taking items out forgets which folders were open: they are opened again afterwards.
    QList<QTreeWidgetItem*> expanded;
    // All open folders are collected before any children are taken: taking a folder's children
    // also closes the open folders below it.
    for (const int node : std::as_const(loaded_nodes))
        if (QTreeWidgetItem* folder = m_items.value(node); folder && folder->isExpanded())
            expanded.append(folder);
    for (const int node : std::as_const(loaded_nodes)) {
        QTreeWidgetItem* folder = m_items.value(node);
        if (!folder || folder->childCount() == 0)
            continue;
        // takeChildren hands over ownership without deleting. Each child of a filled folder is in
        // m_items, so the sorted list holds the same items and addChildren takes them all back.
        const QList<QTreeWidgetItem*> taken = folder->takeChildren();
        QList<QTreeWidgetItem*> sorted;
        sorted.reserve(taken.size());
        for (const int child : ordered_children(node))
            if (QTreeWidgetItem* item = m_items.value(child))
                sorted.append(item);
        folder->addChildren(sorted);
    }
    for (QTreeWidgetItem* folder : std::as_const(expanded))
        folder->setExpanded(true);
}

QTreeWidgetItem* QLazyTreeWidget::reveal(int node)
{
    // A node number outside the index gives null, which set_node_checked takes as nothing to do.
    if (!tree || node < 0 || node >= tree->size())
        return nullptr;
    std::vector<int> chain;
    // Collected from the node upwards and walked backwards. For node 42 in folder 7 under the root
    // the chain is 42, 7: the root is filled if needed, then 7, and then 42 has a row. The root
    // itself gives an empty chain and its own item.
    for (int n = node; n != SnapshotIndex::ROOT; n = tree->parent(n))
        chain.push_back(n);
    QTreeWidgetItem* item = m_items.value(SnapshotIndex::ROOT);
    for (auto it = chain.rbegin(); item && it != chain.rend(); ++it) {
        const int folder = item->data(0, NODE_ROLE).toInt();
        if (!loaded_nodes.contains(folder)) {
            // takeChild releases the dummy to the caller, so it is deleted here, before the real
            // rows arrive. Nothing is expanded on screen.
            if (QTreeWidgetItem* placeholder = placeholders.take(folder))
                delete item->takeChild(item->indexOfChild(placeholder));
            _populate_children(item, folder);
        }
        item = m_items.value(*it);
    }
    return item;
}

Qt::CheckState QLazyTreeWidget::node_check_state(int node) const
{
    if (!tree || node < 0 || node >= tree->size())
        return Qt::Unchecked;
    if (const QTreeWidgetItem* item = m_items.value(node))
        return item->checkState(0);
    // Gives the tick _populate_children would hand down, without creating rows: if folder 7 is
    // ticked but unfilled, file 42 inside it reads Checked. An ancestor that is not fully Checked
    // counts as Unchecked.
    for (int n = tree->parent(node);; n = tree->parent(n)) {
        if (const QTreeWidgetItem* item = m_items.value(n))
            return item->checkState(0) == Qt::Checked ? Qt::Checked : Qt::Unchecked;
        if (n == SnapshotIndex::ROOT)
            return Qt::Unchecked;
    }
}

void QLazyTreeWidget::set_node_checked(int node, bool checked)
{
    if (QTreeWidgetItem* item = reveal(node))
        item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked); // itemChanged applies the rules
}

void QLazyTreeWidget::_item_expanded(QTreeWidgetItem* item)
{
    const int node = item->data(0, NODE_ROLE).toInt();
    // The dummy's -1 and folders already filled stop here, so closing and reopening a folder keeps
    // its rows and their ticks.
    if (node < 0 || loaded_nodes.contains(node))
        return;
    if (QTreeWidgetItem* placeholder = placeholders.take(node))
        delete item->takeChild(item->indexOfChild(placeholder));
    _populate_children(item, node);
}

void QLazyTreeWidget::item_changed(QTreeWidgetItem* item, int column)
{
    // m_propagating stops the changes made below from starting another pass. Items without a check
    // state take no part in the rules.
    if (m_propagating || column != 0 || !item->data(0, Qt::CheckStateRole).isValid())
        return;
    m_propagating = true;
    {
        // One repaint at the end instead of a view update per item (which is linear per item).
        const QSignalBlocker blocker(this);
        const QSignalBlocker model_blocker(model());
        g_silent = true;
        // A change made from outside ends as fully ticked or unticked; PartiallyChecked is only
        // ever derived from children.
        const Qt::CheckState state = item->checkState(0) == Qt::Checked ? Qt::Checked : Qt::Unchecked;
        if (item->checkState(0) != state)
            item->setCheckState(0, state);
        // An unfilled folder just keeps its new value, which its children take when they are
        // created.
        if (populated(item))
            push_down(item, state);
        derive_upwards(item->parent());
        g_silent = false;
    }
    m_propagating = false;
    // The view heard of none of the changes while the model was blocked, so it needs this repaint.
    // The blockers end with the inner block; otherwise checks_changed would be swallowed as well.
    viewport()->update();
    emit checks_changed();
}

void QLazyTreeWidget::push_down(QTreeWidgetItem* item, Qt::CheckState state)
{
    for (int i = 0, count = item->childCount(); i < count; ++i) {
        QTreeWidgetItem* child = item->child(i);
        if (!child->data(0, Qt::CheckStateRole).isValid())
            continue; // a placeholder
        if (child->checkState(0) != state)
            child->setCheckState(0, state);
        // An unfilled folder has its dummy child, so childCount alone does not show that it has
        // real rows. Testing it first spares files the lookup.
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
        // One partial child settles the answer, so the scan stops there. Otherwise Checked,
        // Checked, Unchecked gives PartiallyChecked, and all alike gives that same state.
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
        // Ancestors are derived from this item's state, so if it stays the same theirs do too. An
        // item without a state yet still gets one.
        if (item->checkState(0) == derived && item->data(0, Qt::CheckStateRole).isValid())
            break; // nothing above can change
        item->setCheckState(0, derived);
    }
}

namespace {
// Paths are built on the way down (parent path, "/", name) instead of from the map for every item.
void collect(QTreeWidgetItem* item, const QString& path, QStringList& selected)
{
    // Plain items, such as the dummy child, are not NodeItems and are read through the generic
    // item calls instead.
    const auto* node =
        item->type() == QTreeWidgetItem::UserType ? static_cast<const NodeItem*>(item) : nullptr;
    const bool checked =
        node ? node->checked()
             : item->data(0, Qt::CheckStateRole).isValid() && item->checkState(0) == Qt::Checked;
    // A partly ticked folder is not listed itself; its ticked descendants are. A ticked, filled
    // folder /a with x and y gives /a, /a/x and /a/y, while an unfilled one gives /a alone.
    if (checked)
        selected.append(path);
    if (item->childCount() == 0)
        return;
    // The root's path already ends in a slash, so its child etc becomes /etc and not //etc.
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

// Each top-level path comes from the item's whatsThis text, where NodeItem supplies its full path;
// the paths below NodeItems are built from it by name.
QStringList get_selected_nodes(QTreeWidget* tree_widget)
{
    QStringList selected;
    for (int i = 0, count = tree_widget->topLevelItemCount(); i < count; ++i)
        collect(tree_widget->topLevelItem(i), tree_widget->topLevelItem(i)->whatsThis(0), selected);
    return selected;
}
