#pragma once

#include <QKeyEvent>
#include <QModelIndex>
#include <QString>

// A view of a snapshot's files whose file rows open (double-click, Return, the context menu, a screen
// reader's action) and whose folders restore. The views say what a row is; the dialog acts.
class OpenableRows
{
public:
    virtual ~OpenableRows() = default;
    // The snapshot path of a row; empty when it shows none.
    virtual QString row_path(const QModelIndex& index) const = 0;
    virtual bool row_is_folder(const QModelIndex& index) const = 0;
    // Asks for a row to be opened: the view's open_requested signal, for a file.
    virtual void request_open(const QModelIndex& index) = 0;
};

// Whether a key press opens the current row: Return or Enter on a file. Then it is asked for.
inline bool open_on_return(OpenableRows& rows, const QModelIndex& current, const QKeyEvent* event)
{
    const bool opens = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                       current.isValid() && !rows.row_path(current).isEmpty() && !rows.row_is_folder(current);
    if (opens)
        rows.request_open(current);
    return opens;
}
