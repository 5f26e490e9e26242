/*
 * Paints the panel's small status pictures at run time; the attention sign starts from a finished
 * dot and draws its mark on top, so both share the same disc and white rim.
 */
#include "panelpictures.h"

#include <QPainter>
#include <QPainterPath>

QPixmap health_dot_pixmap(const QString& colour, int size)
{
    QPixmap dot(size, size);
    dot.fill(Qt::transparent);
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(QStringLiteral("#ffffff")), std::max(1, size / 8)));
    painter.setBrush(QColor(colour));
    // Half the pen falls outside the ellipse's path: at size 32 the pen is 4 wide, so an inset of
    // 2 keeps the rim inside the pixmap.
    const int inset = std::max(1, size / 16);
    painter.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
    return dot;
}

QPixmap attention_pixmap(const QString& colour, int size)
{
    QPixmap sign = health_dot_pixmap(colour, size);
    QPainter painter(&sign);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#ffffff")));
    const qreal width = size / 8.0;
    const qreal middle = size / 2.0;
    // At size 32 the bar is 4 wide and runs from about 7 down to 19; the point below is centred
    // near 23.7.
    painter.drawRoundedRect(QRectF(middle - width / 2, size * 0.22, width, size * 0.38), width / 2,
                            width / 2);
    painter.drawEllipse(QPointF(middle, size * 0.74), width * 0.6, width * 0.6);
    return sign;
}
