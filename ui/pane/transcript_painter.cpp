#include "transcript_painter.h"

#include "cp1251.h"
#include "stand_in_label.h"
#include "transcript.h"
#include "transcript_layout.h"

#include <QPainter>
#include <QPalette>

#include <algorithm>
#include <cmath>

void paintRows(QPainter &painter, const QPalette &palette, const Transcript &transcript,
    const TranscriptLayout &layout, const RowsToPaint &what, std::vector<PaintedRow> &painted)
{
    const qsizetype selFrom = what.selFrom;
    const qsizetype selTo = what.selTo;
    const qreal margin = what.margin;
    const int rowHeight = layout.rowHeight();
    const QByteArrayView bytes = transcript.view();
    const auto &t = Cp1251Table::get();

    const QColor standInPen = standInColor(palette, false);
    const QColor standInSelectedPen = standInColor(palette, true);

    // The top row may lie in the middle of a wrapped line, so place.row can start above 0.
    Transcript::RowPlace place = transcript.rowPlace(what.top);
    const int height = what.height;
    // The test is on a row's top edge, so a row cut off at the bottom is still drawn: with margin
    // 4, rows 20 high and height 100, the last one starts at 84.
    for (qreal y = margin; y < height && place.line < transcript.lines(); ++place.line) {
        const std::vector<int> &rows = layout.rows(place.line);
        const qsizetype lineStart = transcript.lineStart(place.line);
        const qsizetype lineEnd = transcript.lineEnd(place.line);
        for (; size_t(place.row) < rows.size() && y < height; ++place.row, y += rowHeight) {
            const qsizetype from = lineStart + rows[size_t(place.row)];
            // A row ends where the next begins, and the last at the line's end, before its line
            // break: starts 0 and 80 in a line of 100 bytes give [0, 80) and [80, 100).
            const qsizetype to = size_t(place.row) + 1 < rows.size()
                ? lineStart + rows[size_t(place.row) + 1]
                : lineEnd;
            // Appended without clearing, so rows already in the caller's list stay there.
            painted.push_back({ place.line, int(from - lineStart), int(to - lineStart) });
            // Runs of characters drawn alike: plain, stand-in, selected; a tab is a gap.
            qreal x = 0;
            qsizetype i = from;
            while (i < to) {
                const uchar b0 = uchar(bytes[i]);
                const bool selected = i >= selFrom && i < selTo;
                const bool standIn = t.isStandIn(b0);
                qsizetype j = i;
                qreal w = 0;
                QString run;
                while (j < to) {
                    const uchar b = uchar(bytes[j]);
                    // A tab is a run by itself: "ab", tab, "c" make three runs. Nothing here can
                    // hold for a run's first byte, so each run takes at least one byte and the
                    // outer loop moves on.
                    if (b == '\t'
                            ? j > i
                            : (t.isStandIn(b) != standIn || (j >= selFrom && j < selTo) != selected
                                || (j > i && bytes[i] == '\t')))
                        break;
                    // The position within the row is passed, without the margin, because a tab's
                    // width depends on where the tab starts.
                    w += layout.advance(b, x + w);
                    if (b != '\t')
                        run += t.shown(b);
                    ++j;
                    if (b == '\t')
                        break;
                }
                // The highlight is filled before the text, which it would otherwise cover.
                const QRectF box(margin + x, y, w, rowHeight);
                if (selected)
                    painter.fillRect(box, palette.brush(QPalette::Highlight));
                if (standIn) {
                    // Each byte as its framed name, as wide as the row breaker counted it.
                    painter.setPen(selected ? standInSelectedPen : standInPen);
                    // Widths are asked for again from the same starting x, so the frames together
                    // fill the box measured above.
                    qreal at = x;
                    for (qsizetype k = i; k < j; ++k) {
                        const uchar b = uchar(bytes[k]);
                        const qreal width = layout.advance(b, at);
                        standin::paint(painter, margin + at, width, y + layout.ascent(), b);
                        at += width;
                    }
                } else if (!run.isEmpty()) {
                    // A tab leaves the run empty: it gets its highlight, if selected, and no text.
                    painter.setPen(
                        palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
                    painter.drawText(QPointF(margin + x, y + layout.ascent()), run);
                }
                // After the last run x is the end of the row's text, where the box for a selected
                // line break goes.
                x += w;
                i = j;
            }
            // A selected line break shows as a narrow box after the row's text.
            if (to == lineEnd && lineEnd >= selFrom && lineEnd < selTo
                && place.line + 1 < transcript.lines())
                painter.fillRect(
                    QRectF(margin + x, y, 4, rowHeight), palette.brush(QPalette::Highlight));
        }
        // Only the first line can start at a later row; the lines after it start at their first.
        place.row = 0;
    }
}

qreal relativeLuminance(const QColor &color)
{
    // Undoes the sRGB transfer curve, since the weights below apply to linear light.
    const auto linear
        = [](qreal c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const QColor rgb = color.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF())
        + 0.0722 * linear(rgb.blueF());
}

qreal contrastRatio(const QColor &a, const QColor &b)
{
    const qreal la = relativeLuminance(a);
    const qreal lb = relativeLuminance(b);
    // The lighter colour goes on top, so the order of arguments does not matter. The 0.05 keeps
    // black from dividing by zero: white on black is 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor standInColor(const QPalette &palette, bool selected)
{
    const QColor background = palette.color(selected ? QPalette::Highlight : QPalette::Base);
    // The orange of old, kept wherever it stands out enough.
    const QColor orange(0xc0, 0x50, 0x00);
    constexpr qreal enough = 4.5;
    // Against white the orange reaches about 4.8:1 and is returned as it is; against black it
    // reaches only about 4.4:1 and is lightened below.
    if (contrastRatio(orange, background) >= enough)
        return orange;
    // Towards black on a light background, towards white on a dark one: the luminance of a hue
    // grows with its lightness, and black or white stands out at least 4.58:1 from anything, so
    // the first lightness that is enough is the orange nearest the old one.
    const bool darker
        = contrastRatio(Qt::black, background) >= contrastRatio(Qt::white, background);
    // Hue and saturation stay fixed and only the lightness moves, so the result still reads as the
    // same orange.
    const float hue = orange.hslHueF();
    const float saturation = orange.hslSaturationF();
    const int start = orange.lightness();
    for (int step = 1; step <= 255; ++step) {
        const int lightness = darker ? start - step : start + step;
        // Past either end of the scale no shade is left to try, and plain black or white is
        // returned.
        if (lightness < 0 || lightness > 255)
            break;
        const QColor c = QColor::fromHslF(hue, saturation, float(lightness) / 255.0f);
        if (contrastRatio(c, background) >= enough)
            return c;
    }
    return darker ? QColor(Qt::black) : QColor(Qt::white);
}
