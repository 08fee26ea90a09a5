/*
 * Draws the wrapped rows of the transcript that fall within the given height, starting at a given
 * top row. The top row is resolved to a line and a row inside it, and the walk then goes line by
 * line and row by row. Each row is cut into runs of bytes that look alike, and each run gets its
 * highlight first and its text on top. Row starts and widths come from the layout, and characters
 * from the Windows-1251 table, so both must match the transcript passed in.
 */
#include "transcript_painter.h"

#include "cp1251.h"
#include "transcript.h"
#include "transcript_layout.h"

#include <QPainter>
#include <QPalette>

// Rows are appended to painted, which is not cleared here; its offsets count from the start of the
// line.
void paintRows(QPainter &painter, const QPalette &palette, const Transcript &transcript,
    const TranscriptLayout &layout, const RowsToPaint &what, std::vector<PaintedRow> &painted)
{
    const qsizetype selFrom = what.selFrom;
    const qsizetype selTo = what.selTo;
    const qreal margin = what.margin;
    const int rowHeight = layout.rowHeight();
    const QByteArrayView bytes = transcript.view();
    const auto &t = Cp1251Table::get();

    Transcript::RowPlace place = transcript.rowPlace(what.top);
    const int height = what.height;
    // A row is drawn if its top is above height, so the last one may be cut off at the bottom.
    for (qreal y = margin; y < height && place.line < transcript.lines(); ++place.line) {
        const std::vector<int> &rows = layout.rows(place.line);
        const qsizetype lineStart = transcript.lineStart(place.line);
        const qsizetype lineEnd = transcript.lineEnd(place.line);
        for (; size_t(place.row) < rows.size() && y < height; ++place.row, y += rowHeight) {
            const qsizetype from = lineStart + rows[size_t(place.row)];
            // A row ends where the next begins, and the last at the line's end. With rows {0, 80}
            // and a line at 1000..1100, the rows are 1000..1080 and 1080..1100.
            const qsizetype to = size_t(place.row) + 1 < rows.size()
                ? lineStart + rows[size_t(place.row) + 1]
                : lineEnd;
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
                    // A tab is a run of its own: "ab\tcd" gives "ab", the tab and "cd". The first
                    // byte of a run never breaks it, so i advances each time round.
                    if (b == '\t'
                            ? j > i
                            : (t.isStandIn(b) != standIn || (j >= selFrom && j < selTo) != selected
                                || (j > i && bytes[i] == '\t')))
                        break;
                    // The x reached so far is passed along so that a width can depend on where the
                    // byte starts in the row.
                    w += layout.advance(b, x + w);
                    if (b != '\t')
                        run += t.shown(b);
                    ++j;
                    if (b == '\t')
                        break;
                }
                const QRectF box(margin + x, y, w, rowHeight);
                if (selected)
                    painter.fillRect(box, palette.brush(QPalette::Highlight));
                if (!run.isEmpty()) {
                    painter.setPen(standIn
                            ? standInColor()
                            : palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
                    painter.drawText(QPointF(margin + x, y + layout.ascent()), run);
                }
                x += w;
                i = j;
            }
            // A selected line break shows as a narrow box after the row's text.
            if (to == lineEnd && lineEnd >= selFrom && lineEnd < selTo
                && place.line + 1 < transcript.lines())
                painter.fillRect(
                    QRectF(margin + x, y, 4, rowHeight), palette.brush(QPalette::Highlight));
        }
        // Only the first line can start at a later row; the following lines start at their first.
        place.row = 0;
    }
}

QColor standInColor() { return QColor(0xc0, 0x50, 0x00); }
