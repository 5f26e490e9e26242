#pragma once

#include "restore/openablerows.h"
#include "snapshots/search.h"
#include "snapshots/snapshotindex.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QThreadPool>
#include <QTreeView>

#include <atomic>
#include <memory>
#include <vector>

class QLazyTreeWidget;
class SearchResultsModel;

// The view of the results. Its own class gives screen readers rows that say they can be ticked, as
// the tree's do; and the focus that comes to the list lands on a row, which is read out.
class SearchResultsView : public QTreeView, public OpenableRows
{
    Q_OBJECT
public:
    explicit SearchResultsView(QWidget* parent = nullptr);
    // Shows `model`'s results: sortable columns, the name whole and the folder beside it giving way.
    void show_results_of(SearchResultsModel* model);

    QString row_path(const QModelIndex& index) const override;
    bool row_is_folder(const QModelIndex& index) const override;
    void request_open(const QModelIndex& index) override;

signals:
    // A file's row was opened (double-click, Return, a screen reader's action).
    void open_requested(const QString& path);

protected:
    void focusInEvent(QFocusEvent* event) override;
    // Return on a file's row opens it.
    void keyPressEvent(QKeyEvent* event) override;
};

// The results of a search over the whole snapshot, as a flat list of names and their folders with
// the tree's check boxes: a result shows the tick its node has in the tree, and ticking it ticks the node in
// the tree. The search runs on a thread of its own and its matches arrive in pages; a new query
// cancels the one before, so while typing the last query wins.
class SearchResultsModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    // The name first, with the check box, then the folder it is in (which the view shortens, never
    // the name), then the size and time as the tree has them.
    enum Column
    {
        NAME_COLUMN = 0,
        FOLDER_COLUMN = 1,
        SIZE_COLUMN = 2,
        MODIFIED_COLUMN = 3,
    };
    static constexpr int PAGE_SIZE = 500;

    explicit SearchResultsModel(QLazyTreeWidget* tree, QObject* parent = nullptr);
    ~SearchResultsModel() override;

    // Starts a search of the tree's snapshot; an empty query only clears the results.
    void search(const QString& query);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;
    // The node a row shows, or -1; and the snapshot it is of.
    int node_at(int row) const
    {
        return row >= 0 && size_t(row) < m_nodes.size() ? m_nodes[size_t(row)] : -1;
    }
    const SharedSnapshotIndex& snapshot() const { return m_index; }

signals:
    // Matches so far, and whether the search is through.
    void progress(int found, bool finished);

private:
    void cancel();
    void add_page(int generation, const std::vector<int>& nodes, bool finished);
    bool less(int a, int b) const;

    QPointer<QLazyTreeWidget> m_tree;
    SharedSnapshotIndex m_index;
    std::vector<int> m_nodes;
    int m_sort_column = -1; // -1: the index's order, shallow before deep
    Qt::SortOrder m_sort_order = Qt::AscendingOrder;
    std::shared_ptr<std::atomic<int>> m_generation = std::make_shared<std::atomic<int>>(0);
    QThreadPool m_pool;
};
