/*
 * Presents a lazy tree or a result list to screen readers as a flat table of cells, one interface
 * per cell. Model and view signals only mark the row list as stale; update_rows rebuilds it when a
 * child is next asked for by number. Cell interfaces are made on demand by row_interface,
 * registered with Qt and kept by index, so the same cell gives the same object until its row is
 * removed. LazyTreeRowAccessible answers for one cell and passes actions back to the tree.
 */
#include "lazytreeaccessible.h"

#include "foundation/translator.h"
#include "restore/openablerows.h"
#include "restore/qlazytreewidget.h"

#include <QTreeWidget>

#include <functional>

namespace {
QString tr_restore(const QString& text)
{
    return translate(QStringLiteral("RestoreDialog"), text);
}

// By the classes' own names: Qt's interfaces answer for QTreeWidget and QTreeView before any other.
QAccessibleInterface* lazy_tree_factory(const QString& class_name, QObject* object)
{
    // The view is checked to be a widget, but the cast to QTreeView rests on the class name alone,
    // so each name listed here must belong to a QTreeView subclass.
    if ((class_name == QLatin1String("QLazyTreeWidget") ||
         class_name == QLatin1String("SearchResultsView")) &&
        object && object->isWidgetType())
        return new LazyTreeAccessible(static_cast<QTreeView*>(object));
    return nullptr;
}
} // namespace

void install_lazy_tree_accessibility()
{
    // A static local runs its initializer once, so repeated calls do not register the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(lazy_tree_factory);
        return true;
    }();
    Q_UNUSED(installed);
}

// The connections use m_watch as their context object, so they end with this interface even if the
// tree lives on. The model is read once here, so the tree must have its model by then.
LazyTreeAccessible::LazyTreeAccessible(QTreeView* tree)
    : QAccessibleWidget(tree, QAccessible::Tree), m_watch(std::make_unique<QObject>())
{
    const auto stale = [this] { m_rows_stale = true; };
    // Removed rows also leave cell interfaces behind whose index is no longer valid; those are
    // deleted at once.
    const auto removed = [this] {
        m_rows_stale = true;
        forget_removed_rows();
    };
    QAbstractItemModel* model = tree->model();
    QObject* watch = m_watch.get();
    QObject::connect(model, &QAbstractItemModel::rowsInserted, watch, stale);
    QObject::connect(model, &QAbstractItemModel::rowsMoved, watch, stale);
    QObject::connect(model, &QAbstractItemModel::layoutChanged, watch, stale);
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, watch, removed);
    QObject::connect(model, &QAbstractItemModel::modelReset, watch, removed);
    QObject::connect(tree, &QTreeView::expanded, watch, stale);
    QObject::connect(tree, &QTreeView::collapsed, watch, stale);
    // A tick the user made is announced; the items that follow it up and down the tree change
    // silently and are read again when asked.
    const auto announce_tick = [this](const QModelIndex& index) {
        // Without an active screen reader, no cell interface is made just to announce a tick.
        if (!QAccessible::isActive())
            return;
        if (QAccessibleInterface* row = row_interface(index)) {
            // These bits say which states changed, not their new values; a listener reads those
            // from the row's state().
            QAccessible::State changed;
            changed.checked = true;
            changed.checkStateMixed = true;
            QAccessibleStateChangeEvent event(row, changed);
            QAccessible::updateAccessibility(&event);
        }
    };
    if (auto* lazy = qobject_cast<QLazyTreeWidget*>(tree)) {
        QObject::connect(lazy, &QTreeWidget::itemChanged, watch,
                         [lazy, announce_tick](QTreeWidgetItem* item, int column) {
                             announce_tick(lazy->index_of(item, column));
                         });
    } else {
        // A list repaints all its ticks at once: the row the user is on is the one announced.
        QObject::connect(model, &QAbstractItemModel::dataChanged, watch,
                         [tree, announce_tick](const QModelIndex& top, const QModelIndex& bottom,
                                               const QList<int>& roles) {
                             // The change is announced only if it concerns ticks and its range
                             // includes the current row. The tick is in column 0, whichever column
                             // is current.
                             const QModelIndex current = tree->currentIndex();
                             if (roles.contains(Qt::CheckStateRole) && current.isValid() &&
                                 current.row() >= top.row() && current.row() <= bottom.row())
                                 announce_tick(current.sibling(current.row(), 0));
                         });
    }
}

LazyTreeAccessible::~LazyTreeAccessible()
{
    // The cell interfaces were registered with Qt one by one, so each has to be deleted by its id.
    for (const QAccessible::Id id : std::as_const(m_ids))
        QAccessible::deleteAccessibleInterface(id);
}

QTreeView* LazyTreeAccessible::tree() const
{
    return static_cast<QTreeView*>(widget());
}

int LazyTreeAccessible::column_count() const
{
    return tree()->model() ? tree()->model()->columnCount(tree()->rootIndex()) : 0;
}

void LazyTreeAccessible::forget_removed_rows() const
{
    for (auto it = m_ids.begin(); it != m_ids.end();) {
        if (it.key().isValid()) {
            ++it;
            continue;
        }
        QAccessible::deleteAccessibleInterface(it.value());
        // erase returns the next entry, so the loop must not step forward again here.
        it = m_ids.erase(it);
    }
}

// The shown rows in the order the view lays them out: depth first, into expanded folders only.
void LazyTreeAccessible::update_rows() const
{
    if (!m_rows_stale)
        return;
    m_rows_stale = false;
    m_rows.clear();
    m_row_of.clear();
    const QTreeView* view = tree();
    const QAbstractItemModel* model = view->model();
    // Asks rowCount only of the root and of expanded folders, so closed folders are not read.
    const std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int row = 0, rows = model->rowCount(parent); row < rows; ++row) {
            if (view->isRowHidden(row, parent))
                continue;
            const QModelIndex index = model->index(row, 0, parent);
            // Rows are stored by their column 0 index; flat_index has to convert to that column
            // before it looks one up.
            m_row_of.insert(index, int(m_rows.size()));
            m_rows.append(index);
            if (view->isExpanded(index))
                walk(index);
        }
    };
    walk(view->rootIndex());
}

// Numbers the cells row by row, after one row's worth of slots for the header. With 3 columns,
// column 1 of shown row 2 is (2 + 1) * 3 + 1 = 10. A row inside a closed folder is not shown and
// gives -1.
int LazyTreeAccessible::flat_index(const QModelIndex& index) const
{
    update_rows();
    const int row = m_row_of.value(index.sibling(index.row(), 0), -1);
    if (row < 0)
        return -1;
    return (row + 1) * column_count() + index.column();
}

// Counts the header slots too, to match flat_index: 4 shown rows with 3 columns make 15.
int LazyTreeAccessible::childCount() const
{
    update_rows();
    return int(m_rows.size() + 1) * column_count();
}

QAccessibleInterface* LazyTreeAccessible::row_interface(const QModelIndex& index) const
{
    if (!index.isValid())
        return nullptr;
    const QPersistentModelIndex key(index);
    // The id may no longer lead to an interface; a new one is then registered and replaces the old
    // id under the same key.
    if (const auto known = m_ids.constFind(key); known != m_ids.constEnd())
        if (QAccessibleInterface* row = QAccessible::accessibleInterface(known.value()))
            return row;
    auto* row = new LazyTreeRowAccessible(tree(), index);
    m_ids.insert(key, QAccessible::registerAccessibleInterface(row));
    return row;
}

// The reverse of flat_index: with 3 columns, child 10 is row 10 / 3 - 1 = 2 and column 10 % 3 = 1.
// The header's slots come out as row -1 and give no interface.
QAccessibleInterface* LazyTreeAccessible::child(int index) const
{
    const int columns = column_count();
    if (index < 0 || columns <= 0)
        return nullptr;
    update_rows();
    // Slot 0 is the header's, which has no rows of its own here.
    const int row = index / columns - 1;
    if (row < 0 || row >= m_rows.size())
        return nullptr;
    const QModelIndex first = m_rows.at(row);
    return row_interface(first.sibling(first.row(), index % columns));
}

int LazyTreeAccessible::indexOfChild(const QAccessibleInterface* child) const
{
    // The role is checked before the cast below, which takes every tree item for a
    // LazyTreeRowAccessible.
    if (!child || child->role() != QAccessible::TreeItem)
        return -1;
    return flat_index(static_cast<const LazyTreeRowAccessible*>(child)->index());
}

QAccessibleInterface* LazyTreeAccessible::childAt(int x, int y) const
{
    // The point is in screen coordinates, while indexAt expects viewport ones. Empty space gives
    // an invalid index and so no interface.
    const QModelIndex index = tree()->indexAt(tree()->viewport()->mapFromGlobal(QPoint(x, y)));
    return row_interface(index);
}

QAccessibleInterface* LazyTreeAccessible::focusChild() const
{
    return row_interface(tree()->currentIndex());
}

LazyTreeRowAccessible::LazyTreeRowAccessible(QTreeView* tree, const QModelIndex& index)
    : m_tree(tree), m_index(index)
{
}

// A screen reader can hold this object after its row or tree has gone, so text, rect, state,
// actionNames and doAction check this before they use the index.
bool LazyTreeRowAccessible::isValid() const
{
    return m_tree && m_index.isValid();
}

QWindow* LazyTreeRowAccessible::window() const
{
    return m_tree ? m_tree->window()->windowHandle() : nullptr;
}

QAccessibleInterface* LazyTreeRowAccessible::parent() const
{
    return QAccessible::queryAccessibleInterface(m_tree);
}

// Only actions are offered beyond the basic interface; for other types the caller gets null.
void* LazyTreeRowAccessible::interface_cast(QAccessible::InterfaceType type)
{
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
}

QString LazyTreeRowAccessible::text(QAccessible::Text kind) const
{
    if (!isValid())
        return {};
    if (kind == QAccessible::Name) {
        // A text meant for accessibility goes before the one displayed in the cell.
        const QString name = m_index.data(Qt::AccessibleTextRole).toString();
        return name.isEmpty() ? m_index.data(Qt::DisplayRole).toString() : name;
    }
    if (kind == QAccessible::Description) {
        const QString description = m_index.data(Qt::AccessibleDescriptionRole).toString();
        if (!description.isEmpty())
            return description;
        // Qt 6.4 does not pass "checkable" on to the accessibility bus: without this an unticked row
        // would sound like a plain cell. A ticked one says "checked" already.
        const QAccessible::State now = state();
        return now.checkable && !now.checked && !now.checkStateMixed
                   ? tr_restore(QStringLiteral("Not ticked"))
                   : QString();
    }
    return {};
}

QRect LazyTreeRowAccessible::rect() const
{
    if (!isValid())
        return {};
    const QRect shown = m_tree->visualRect(m_index);
    // A cell that is not laid out has a null rectangle; mapping it to the screen would give it a
    // position that looks real.
    if (shown.isNull())
        return shown;
    return QRect(m_tree->viewport()->mapToGlobal(shown.topLeft()), shown.size());
}

QAccessible::State LazyTreeRowAccessible::state() const
{
    QAccessible::State state;
    if (!isValid())
        return state;
    // Scrolled out of view only: the cell is still a child and can be read.
    if (!m_tree->viewport()->rect().intersects(m_tree->visualRect(m_index)))
        state.offscreen = true;
    const Qt::ItemFlags flags = m_index.flags();
    if (!(flags & Qt::ItemIsEnabled) || !m_tree->isEnabled())
        state.disabled = true;
    if (flags & Qt::ItemIsSelectable) {
        state.selectable = true;
        state.focusable = true;
    }
    if (m_tree->selectionModel()->isSelected(m_index))
        state.selected = true;
    // The current cell is active even when the tree lacks the keyboard focus; it counts as focused
    // only with it.
    if (m_tree->currentIndex() == m_index) {
        state.active = true;
        state.focused = m_tree->hasFocus();
    }
    const QVariant tick = m_index.data(Qt::CheckStateRole);
    // Needs both the flag and a value, so a cell without a check box is not called checkable. A
    // partly ticked folder is reported as mixed, not as checked.
    if ((flags & Qt::ItemIsUserCheckable) && tick.isValid()) {
        state.checkable = true;
        state.checked = tick.toInt() == Qt::Checked;
        state.checkStateMixed = tick.toInt() == Qt::PartiallyChecked;
    }
    // Only the first column's cell carries the folder state, so the other cells of the row do not
    // repeat it.
    if (m_index.column() == 0 && m_tree->model()->hasChildren(m_index)) {
        state.expandable = true;
        state.expanded = m_tree->isExpanded(m_index);
        state.collapsed = !state.expanded;
    }
    return state;
}

// Built from the current state, so the list differs over time: a ticked cell offers unticking, an
// unticked or partly ticked one offers ticking.
QStringList LazyTreeRowAccessible::actionNames() const
{
    QStringList names;
    if (!isValid())
        return names;
    const QAccessible::State now = state();
    if (now.checkable)
        names << toggleAction() << (now.checked ? uncheck_action() : check_action());
    if (now.expandable)
        names << (now.expanded ? collapse_action() : expand_action());
    // The tree may also implement OpenableRows, which is found at run time; the open action is
    // offered only for a row that has a path and is no folder.
    if (const auto* rows = dynamic_cast<const OpenableRows*>(m_tree.data());
        rows && !rows->row_path(m_index).isEmpty() && !rows->row_is_folder(m_index))
        names << open_action();
    names << setFocusAction();
    return names;
}

QString LazyTreeRowAccessible::localizedActionDescription(const QString& name) const
{
    if (name == toggleAction())
        return tr_restore(QStringLiteral("Tick or untick"));
    if (name == check_action())
        return tr_restore(QStringLiteral("Tick"));
    if (name == uncheck_action())
        return tr_restore(QStringLiteral("Untick"));
    if (name == expand_action())
        return tr_restore(QStringLiteral("Expand folder"));
    if (name == collapse_action())
        return tr_restore(QStringLiteral("Collapse folder"));
    if (name == open_action())
        return tr_restore(QStringLiteral("Open the file as it was in this backup"));
    // Names that are not this class's own, such as the focus action, get Qt's description.
    return QAccessibleActionInterface::localizedActionDescription(name);
}

// Gives keys for toggling, expanding, collapsing and opening. Separate ticking and unticking have
// none, as the space bar does both.
QStringList LazyTreeRowAccessible::keyBindingsForAction(const QString& name) const
{
    if (name == toggleAction())
        return {QStringLiteral("Space")};
    if (name == expand_action())
        return {QStringLiteral("Right")};
    if (name == collapse_action())
        return {QStringLiteral("Left")};
    if (name == open_action())
        return {QStringLiteral("Return")};
    return {};
}

void LazyTreeRowAccessible::doAction(const QString& name)
{
    // A tree that is disabled (loading, restoring) takes no ticks from a screen reader either.
    if (!isValid() || !m_tree->isEnabled())
        return;
    if (name == toggleAction())
        set_check_state(m_index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? Qt::Unchecked
                                                                                : Qt::Checked);
    else if (name == check_action())
        set_check_state(Qt::Checked);
    else if (name == uncheck_action())
        set_check_state(Qt::Unchecked);
    else if (name == expand_action())
        m_tree->expand(m_index);
    else if (name == collapse_action())
        m_tree->collapse(m_index);
    else if (name == open_action()) {
        // Checked again, because a caller can pass an action name that actionNames did not offer.
        if (auto* rows = dynamic_cast<OpenableRows*>(m_tree.data()))
            rows->request_open(m_index);
    } else if (name == setFocusAction()) {
        // Current first, then focus, so that the focus arrives with this cell already the current
        // one.
        m_tree->setCurrentIndex(m_index);
        m_tree->setFocus(Qt::OtherFocusReason);
    }
}

void LazyTreeRowAccessible::set_check_state(Qt::CheckState state)
{
    // In the tree, ticking goes through the item, so the tree's own rules carry it up and down; a
    // list's model ticks the tree's node itself.
    if (auto* widget = qobject_cast<QTreeWidget*>(m_tree.data())) {
        if (QTreeWidgetItem* item = widget->itemFromIndex(m_index))
            item->setCheckState(m_index.column(), state);
        return;
    }
    // A model could accept a tick for a cell that shows no check box, so the flag is tested before
    // the value is set.
    if (m_index.flags() & Qt::ItemIsUserCheckable)
        m_tree->model()->setData(m_index, int(state), Qt::CheckStateRole);
}
