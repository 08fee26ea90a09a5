#include "stand_in_label.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace {

// Outside the frame on either side, the frame, and inside it before the letters, in pixels.
constexpr qreal Gap = 1;
constexpr qreal Frame = 1;
constexpr qreal Padding = 2;

} // namespace

namespace standin {

QString name(uchar byte)
{
    static const char *const names[0x20] = { "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
        "BS", "HT", "LF", "VT", "FF", "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US" };
    if (byte < 0x20)
        return QString::fromLatin1(names[byte]);
    if (byte == 0x7f)
        return QStringLiteral("DEL");
    return QLatin1Char('x') + QString::number(byte, 16).toUpper();
}

qreal width(const QFontMetricsF &metrics, uchar byte)
{
    return std::ceil(metrics.horizontalAdvance(name(byte))) + 2 * (Gap + Frame + Padding);
}

void paint(QPainter &painter, qreal x, qreal w, qreal baseline, uchar byte)
{
    const QFontMetricsF metrics(painter.font());
    const int cap = int(std::lround(metrics.capHeight()));
    // Whole pixels: a pixel's gap between the frame and the letters above and below, so the
    // frame stays within a row whose ascent holds the capitals and two pixels more.
    const int line = int(std::lround(baseline));
    const int top = line - cap - 2;
    const int bottom = line + 1;
    const int left = int(std::lround(x + Gap));
    const int right = left + int(std::lround(w - 2 * Gap)) - 1;
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.drawRect(QRectF(left + 0.5, top + 0.5, right - left, bottom - top));
    painter.restore();
    painter.drawText(QPointF(std::round(x + Gap + Frame + Padding), baseline), name(byte));
}

} // namespace standin
