/*
 * Lists the selected paths absent from the disk, blank entries skipped and order kept.
 */
#include "selection.h"

#include <QFileInfo>

QStringList missing_selections(const QStringList& inclusions)
{
    QStringList missing;
    for (const QString& path : inclusions)
        if (!path.trimmed().isEmpty() && !QFileInfo::exists(path))
            missing.append(path);
    return missing;
}
