#pragma once

#include <QString>

class QFontMetricsF;
class QPainter;

// A byte that shows as a stand-in (a control byte, a lone CR or LF, DEL, the one byte
// Windows-1251 leaves undefined) is drawn as code editors draw control characters: its short name
// (NUL, CR, LF, ESC, ..., DEL; "x98" for the undefined byte) in the text's own capitals, in a
// thin frame. Only the picture changes: the record, copies and saved files keep the byte, and
// screen readers get the Control Pictures character.
namespace standin {

QString name(uchar byte);
// How wide the framed label is in a font: what the row breaker counts and the painter fills.
qreal width(const QFontMetricsF &metrics, uchar byte);
// Draws the label in the painter's font and pen, `width` wide (width() in that font) from x, its
// letters on `baseline`.
void paint(QPainter &painter, qreal x, qreal width, qreal baseline, uchar byte);

} // namespace standin
