#pragma once

#include <QPixmap>
#include <QString>

// The control panel's drawn pictures.

// A round dot of `colour`, for the health line and the tray picture's corner.
QPixmap health_dot_pixmap(const QString& colour, int size);
// A round sign of `colour` with an exclamation mark: in place of the tick while backups fail or are
// late.
QPixmap attention_pixmap(const QString& colour, int size);
