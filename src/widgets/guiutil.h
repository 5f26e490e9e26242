#pragma once

#include <QPixmap>
#include <QString>

// The image at `path` scaled to exactly width x height pixels (the aspect ratio is not kept).
// Decoded images are kept, so a window that shows the same icon every second decodes it once.
QPixmap get_pixmap(const QString& path, int width, int height);
