/*
 * Scales images to a requested pixel size and shares the results through Qt's pixmap cache.
 */
#include "guiutil.h"

#include <QPixmapCache>

QPixmap get_pixmap(const QString& path, int width, int height)
{
    // The size is part of the key, so copies of one image at 16x16 and 32x32 are kept side by
    // side.
    const QString key = QStringLiteral("stowvane:%1:%2x%3").arg(path).arg(width).arg(height);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;
    pixmap = QPixmap(path).scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!pixmap.isNull())
        QPixmapCache::insert(key, pixmap);
    return pixmap;
}
