#pragma once

#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>

#include <memory>

class QTreeView;

// What screen readers see of the restore tree and of the search results. Qt's own rows report no
// partly ticked state, the rows of a plain view not even that they can be ticked, and they offer
// one action, "Toggle", which selects a row instead of ticking it; these rows report ticked,
// unticked and partly ticked, and can be ticked, unticked, expanded and collapsed. The rows are
// numbered as Qt numbers them in its focus events: (shown row + 1 for the header) x columns +
// column.
class LazyTreeAccessible : public QAccessibleWidget
{
public:
    explicit LazyTreeAccessible(QTreeView* tree);
    ~LazyTreeAccessible() override;

    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;

    // One interface per row, kept for the row's life, so that a row keeps its address on the bus.
    QAccessibleInterface* row_interface(const QModelIndex& index) const;

private:
    QTreeView* tree() const;
    int column_count() const;
    void update_rows() const;
    void forget_removed_rows() const;
    int flat_index(const QModelIndex& index) const;

    // Context of the connections that keep the row list current; the interface is no QObject.
    std::unique_ptr<QObject> m_watch;
    mutable bool m_rows_stale = true;
    mutable QList<QPersistentModelIndex> m_rows;
    mutable QHash<QPersistentModelIndex, int> m_row_of;
    mutable QHash<QPersistentModelIndex, QAccessible::Id> m_ids;
};

class LazyTreeRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    LazyTreeRowAccessible(QTreeView* tree, const QModelIndex& index);

    static QString check_action() { return QStringLiteral("Check"); }
    static QString uncheck_action() { return QStringLiteral("Uncheck"); }
    static QString expand_action() { return QStringLiteral("Expand"); }
    static QString open_action() { return QStringLiteral("Open"); }
    static QString collapse_action() { return QStringLiteral("Collapse"); }

    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::TreeItem; }
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    QStringList actionNames() const override;
    QString localizedActionDescription(const QString& name) const override;
    void doAction(const QString& name) override;
    QStringList keyBindingsForAction(const QString& name) const override;

    QPersistentModelIndex index() const { return m_index; }

private:
    void set_check_state(Qt::CheckState state);

    QPointer<QTreeView> m_tree;
    QPersistentModelIndex m_index;
};

// Makes the restore tree and the search results (class SearchResultsView) use the interfaces above;
// idempotent.
void install_lazy_tree_accessibility();
