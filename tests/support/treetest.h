#pragma once

// Walking the restore dialog's snapshot tree in GUI tests.

#include "restore/qlazytreewidget.h"

// Expands the tree from its root down to `path` and returns that path's item, or null.
inline QTreeWidgetItem* expand_to(QLazyTreeWidget* tree, const QString& path)
{
    QTreeWidgetItem* item = tree->topLevelItem(0);
    tree->expandItem(item);
    QString walked;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        walked += QLatin1Char('/') + part;
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < item->childCount() && !next; ++i)
            if (item->child(i)->whatsThis(0) == walked)
                next = item->child(i);
        if (!next)
            return nullptr;
        item = next;
        if (walked != path)
            tree->expandItem(item);
    }
    return item;
}
