/*
 * Searches a snapshot's index in the background and shows the matches as a flat table whose ticks
 * live in the tree. search() hands a pool thread copies of the index, the pattern and the current
 * generation; the thread sends pages of node numbers back through the event loop to add_page().
 * m_nodes, which maps rows to nodes, is therefore touched only on the model's thread, and both
 * sides share just the atomic generation counter, which cancels a search when it is raised.
 * Sorting reorders m_nodes, and the view finds a row's path through node_at().
 */
#include "searchresults.h"

#include "foundation/format.h"
#include "foundation/translator.h"
#include "restore/lazytreeaccessible.h"
#include "restore/qlazytreewidget.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>

SearchResultsModel::SearchResultsModel(QLazyTreeWidget* tree, QObject* parent)
    : QAbstractTableModel(parent), m_tree(tree)
{
    // With one thread, searches run one after another: a new one starts as soon as the cancelled
    // one has noticed and returned.
    m_pool.setMaxThreadCount(1);
    // A tick in the tree can change what any result shows.
    connect(tree, &QLazyTreeWidget::checks_changed, this, [this] {
        // Without rows the last index would be row -1, which is invalid.
        if (!m_nodes.empty())
            emit dataChanged(index(0, NAME_COLUMN), index(rowCount() - 1, NAME_COLUMN), {Qt::CheckStateRole});
    });
}

SearchResultsModel::~SearchResultsModel()
{
    // Cancelling first keeps the wait short. The wait itself is needed because the task uses this
    // model to post its pages.
    cancel();
    m_pool.waitForDone();
}

void SearchResultsModel::cancel()
{
    // A task remembers the number it was started with: one begun at 4 stops once the counter reads
    // 5, and its pages still in the event queue are refused by add_page().
    ++*m_generation;
}

void SearchResultsModel::search(const QString& query)
{
    cancel();
    beginResetModel();
    m_nodes.clear();
    // The index is replaced inside the reset together with the nodes, since a node number means
    // something only in the index it came from. It is fetched anew for each search, so the results
    // follow the snapshot the tree shows at that moment.
    m_index = m_tree ? m_tree->tree : nullptr;
    const SearchPattern pattern = compile_search(query);
    const bool nothing_to_search = pattern.empty() || !m_index;
    endResetModel();
    // Listeners hear of the start as (0, false), or of a search that is already over as (0, true).
    emit progress(0, nothing_to_search);
    if (nothing_to_search)
        return;
    // The thread works on these copies, because the members may change under it when the next
    // query comes.
    const int generation = *m_generation;
    const std::shared_ptr<std::atomic<int>> current = m_generation;
    const SharedSnapshotIndex index = m_index;
    // The model waits for this thread when it is destroyed, so it outlives every page sent to it.
    m_pool.start([=, this] {
        const auto cancelled = [&] { return *current != generation; };
        for (int from = 0; from < index->size() && !cancelled();) {
            // The cancel test goes into the search as well, so a long stretch without matches does
            // not delay a new query.
            const SearchPage page = search_index(*index, pattern, from, PAGE_SIZE, cancelled);
            if (page.cancelled)
                return;
            from = page.next;
            const bool done = from >= index->size();
            // Queued to the model's thread; a page still queued when the model goes is dropped.
            QMetaObject::invokeMethod(
                this, [this, generation, nodes = page.nodes, done] { add_page(generation, nodes, done); },
                Qt::QueuedConnection);
        }
    });
}

void SearchResultsModel::add_page(int generation, const std::vector<int>& nodes, bool finished)
{
    if (generation != *m_generation)
        return; // a page of an earlier query
    if (!nodes.empty()) {
        if (m_sort_column < 0) {
            // The last row is inclusive: 20 matches added to 500 rows are rows 500 to 519. Pages
            // arrive in index order, so appending keeps that order.
            beginInsertRows({}, rowCount(), rowCount() + int(nodes.size()) - 1);
            m_nodes.insert(m_nodes.end(), nodes.begin(), nodes.end());
            endInsertRows();
        } else {
            // A sorted list takes the page in its places.
            emit layoutAboutToBeChanged();
            // Only the new part is sorted and then merged: with 1,000 rows shown and 500 arriving,
            // the 1,000 are not sorted again. This needs the old part to be in the order of
            // less(), which sort() and earlier merges leave behind.
            const size_t middle = m_nodes.size();
            m_nodes.insert(m_nodes.end(), nodes.begin(), nodes.end());
            const auto by = [this](int a, int b) { return less(a, b); };
            std::sort(m_nodes.begin() + qsizetype(middle), m_nodes.end(), by);
            std::inplace_merge(m_nodes.begin(), m_nodes.begin() + qsizetype(middle), m_nodes.end(), by);
            emit layoutChanged();
        }
    }
    // Sent for an empty page too, or a search whose last page has no matches would never be
    // reported as finished.
    emit progress(rowCount(), finished);
}

SearchResultsView::SearchResultsView(QWidget* parent) : QTreeView(parent)
{
    install_lazy_tree_accessibility();
    connect(this, &QTreeView::doubleClicked, this, &SearchResultsView::request_open);
    setContextMenuPolicy(Qt::CustomContextMenu);
}

void SearchResultsView::show_results_of(SearchResultsModel* model)
{
    // The model comes first, because the header has no sections to set resize modes on until then.
    setModel(model);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSortingEnabled(true);
    // Enabling sorting sorts at once by the header's current section. Section -1 goes back to the
    // index's own order until the user clicks a header.
    header()->setSortIndicator(-1, Qt::AscendingOrder);
    header()->setStretchLastSection(false);
    // The name is never shortened; the folder beside it gives way, in its middle.
    setTextElideMode(Qt::ElideMiddle);
    header()->setSectionResizeMode(SearchResultsModel::NAME_COLUMN, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(SearchResultsModel::FOLDER_COLUMN, QHeaderView::Stretch);
    header()->setSectionResizeMode(SearchResultsModel::SIZE_COLUMN, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(SearchResultsModel::MODIFIED_COLUMN, QHeaderView::ResizeToContents);
}

QString SearchResultsView::row_path(const QModelIndex& index) const
{
    // The cast gives null when no model, or another kind of model, is set; that, an invalid index
    // and a row past the end all lead to an empty path.
    const auto* results = qobject_cast<const SearchResultsModel*>(model());
    const int node = results && index.isValid() ? results->node_at(index.row()) : -1;
    return node >= 0 && results->snapshot() ? results->snapshot()->path(node) : QString();
}

bool SearchResultsView::row_is_folder(const QModelIndex& index) const
{
    const auto* results = qobject_cast<const SearchResultsModel*>(model());
    const int node = results && index.isValid() ? results->node_at(index.row()) : -1;
    return node >= 0 && results->snapshot() && results->snapshot()->is_folder(node);
}

void SearchResultsView::request_open(const QModelIndex& index)
{
    // Double-clicks arrive here directly, so the checks sit here: a disabled view, an invalid row
    // and a folder open nothing.
    if (isEnabled() && !row_path(index).isEmpty() && !row_is_folder(index))
        emit open_requested(row_path(index));
}

void SearchResultsView::keyPressEvent(QKeyEvent* event)
{
    // Keys that open nothing go on to the base class, which handles moving and ticking.
    if (!open_on_return(*this, currentIndex(), event))
        QTreeView::keyPressEvent(event);
}

void SearchResultsView::focusInEvent(QFocusEvent* event)
{
    // Without a current row the keyboard would have no place to start from, so the first one is
    // taken before the base class handles the focus.
    if (!currentIndex().isValid() && model() && model()->rowCount() > 0)
        setCurrentIndex(model()->index(0, 0));
    QTreeView::focusInEvent(event);
    // Qt announces the list itself once the focus has come: the row follows it.
    QTimer::singleShot(0, this, [this] {
        // Asked again when the timer fires, since the focus or the row may have gone in the
        // meantime.
        if (!QAccessible::isActive() || !hasFocus() || !currentIndex().isValid())
            return;
        if (auto* list = dynamic_cast<LazyTreeAccessible*>(QAccessible::queryAccessibleInterface(this)))
            if (QAccessibleInterface* row = list->row_interface(currentIndex())) {
                QAccessibleEvent focused(row, QAccessible::Focus);
                QAccessible::updateAccessibility(&focused);
            }
    });
}

namespace {
// Names as a person sorts them: without regard to case, then byte order.
int compare_names(const QString& a, const QString& b)
{
    // "a.txt" comes before "B.txt" because case is ignored. "README" and "readme" tie at first,
    // and the exact comparison puts "README" ahead, so different names do not compare as equal.
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    return folded != 0 ? folded : QString::compare(a, b);
}

QString folder_of(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // "/home/a/x.txt" gives "/home/a". A slash at position 0, as in "/etc", or none at all gives
    // "/".
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}
} // namespace

bool SearchResultsModel::less(int a, int b) const
{
    // Descending order swaps the operands. Negating the result instead would make equal nodes each
    // less than the other, which std::sort does not allow.
    if (m_sort_order == Qt::DescendingOrder)
        std::swap(a, b);
    switch (m_sort_column) {
    case NAME_COLUMN:
        if (const int order = compare_names(m_index->name(a), m_index->name(b)); order != 0)
            return order < 0;
        // Equal names are common in different folders, so the path decides between them.
        return m_index->path(a) < m_index->path(b);
    case FOLDER_COLUMN:
        if (const QString folder_a = folder_of(m_index->path(a)), folder_b = folder_of(m_index->path(b));
            folder_a != folder_b)
            return folder_a < folder_b;
        return compare_names(m_index->name(a), m_index->name(b)) < 0;
    case SIZE_COLUMN:
        // The tree's comparison is used, and so the tree's column number is passed, not this
        // model's.
        return node_less(*m_index, QLazyTreeWidget::SIZE_COLUMN, a, b);
    case MODIFIED_COLUMN:
        return node_less(*m_index, QLazyTreeWidget::MODIFIED_COLUMN, a, b);
    default:
        // With no sort column, node numbers give the index's own order.
        return a < b;
    }
}

void SearchResultsModel::sort(int column, Qt::SortOrder order)
{
    // less() reads the index, so without one nothing is sorted, and the column is not remembered
    // either.
    if (!m_index)
        return;
    emit layoutAboutToBeChanged();
    // Stored before sorting because less() reads both; add_page() uses them later to fit new pages
    // in.
    m_sort_column = column;
    m_sort_order = order;
    if (column == NAME_COLUMN || column == FOLDER_COLUMN) {
        // Each key once, not once per comparison.
        struct Keyed
        {
            QString first;
            QString second;
            int node;
        };
        std::vector<Keyed> keyed;
        keyed.reserve(m_nodes.size());
        for (const int node : m_nodes) {
            const QString name = m_index->name(node);
            const QString path = m_index->path(node);
            keyed.push_back(column == NAME_COLUMN ? Keyed{name, path, node}
                                                  : Keyed{folder_of(path), name, node});
        }
        // This has to order exactly as less() does for these two columns, because add_page()
        // merges later pages into the result with less().
        std::stable_sort(keyed.begin(), keyed.end(), [column](const Keyed& a, const Keyed& b) {
            if (column == NAME_COLUMN) {
                if (const int names = compare_names(a.first, b.first); names != 0)
                    return names < 0;
                return a.second < b.second;
            }
            if (a.first != b.first)
                return a.first < b.first;
            return compare_names(a.second, b.second) < 0;
        });
        // The comparison above ignores the direction, so descending order is made by turning the
        // list round.
        if (order == Qt::DescendingOrder)
            std::reverse(keyed.begin(), keyed.end());
        for (size_t i = 0; i < keyed.size(); ++i)
            m_nodes[i] = keyed[i].node;
    } else {
        std::sort(m_nodes.begin(), m_nodes.end(), [this](int a, int b) { return less(a, b); });
    }
    emit layoutChanged();
}

int SearchResultsModel::rowCount(const QModelIndex& parent) const
{
    // Rows have no children, which keeps the table flat.
    return parent.isValid() ? 0 : int(m_nodes.size());
}

int SearchResultsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 4;
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const
{
    // Guards against a row that no longer exists after the list has shrunk.
    if (!index.isValid() || !m_index || size_t(index.row()) >= m_nodes.size())
        return {};
    const int node = m_nodes[size_t(index.row())];
    switch (index.column()) {
    case NAME_COLUMN:
        if (role == Qt::DisplayRole)
            return m_index->name(node);
        if (role == Qt::ToolTipRole)
            return shown_path(m_index->path(node));
        // The tick is asked of the tree each time and not kept here, so the two cannot drift
        // apart. Once the tree is gone, no check box is shown.
        if (role == Qt::CheckStateRole && m_tree)
            return int(m_tree->node_check_state(node));
        if (role == QLazyTreeWidget::NODE_ROLE)
            return node;
        break;
    case FOLDER_COLUMN:
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
            return shown_path(folder_of(m_index->path(node)));
        break;
    case SIZE_COLUMN:
        if (role == Qt::DisplayRole)
            return node_size_text(*m_index, node);
        if (role == Qt::TextAlignmentRole)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        break;
    case MODIFIED_COLUMN:
        if (role == Qt::DisplayRole)
            return node_time_text(*m_index, node);
        break;
    default:
        break;
    }
    return {};
}

bool SearchResultsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // When the tree has moved on to another snapshot, the old node numbers would tick unrelated
    // items there, so the change is refused.
    if (!index.isValid() || index.column() != NAME_COLUMN || role != Qt::CheckStateRole || !m_tree ||
        m_tree->tree != m_index)
        return false;
    // Only Checked ticks the node; unchecked and partly checked both untick it.
    m_tree->set_node_checked(m_nodes[size_t(index.row())], value.toInt() == Qt::Checked);
    return true; // the tree's checks_changed repaints every result
}

Qt::ItemFlags SearchResultsModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == NAME_COLUMN)
        flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant SearchResultsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    const QString domain = QStringLiteral("RestoreDialog");
    switch (section) {
    case NAME_COLUMN:
        return translate(domain, QStringLiteral("Name"));
    case FOLDER_COLUMN:
        return translate(domain, QStringLiteral("Folder"));
    case SIZE_COLUMN:
        return translate(domain, QStringLiteral("Size"));
    case MODIFIED_COLUMN:
        return translate(domain, QStringLiteral("Modified"));
    default:
        return {};
    }
}
