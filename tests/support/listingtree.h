#pragma once

// Snapshot trees written in one line per node, for tests of what changed between snapshots.

#include "snapshots/snapshotindex.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

// A tree written as "path" (a file of size 1), "path|size", "path|size|time" or "path/" (a folder).
inline SharedSnapshotIndex tree(const QStringList& entries)
{
    QList<QByteArray> lines;
    for (const QString& entry : entries) {
        const QStringList fields = entry.split(QLatin1Char('|'));
        QString path = fields.value(0);
        const bool folder = path.endsWith(QLatin1Char('/'));
        if (folder)
            path.chop(1);
        QJsonObject node{{"name", path.section('/', -1)}, {"path", path}, {"struct_type", "node"}};
        node.insert("type", folder ? "dir" : "file");
        if (!folder)
            node.insert("size", fields.value(1, QStringLiteral("1")).toLongLong());
        node.insert("mtime", fields.value(2, QStringLiteral("2026-12-01T10:00:00Z")));
        lines.append(QJsonDocument(node).toJson(QJsonDocument::Compact));
    }
    return index_of_lines(lines);
}
