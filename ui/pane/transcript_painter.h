#pragma once

#include <QColor>

#include <vector>

class QPainter;
class QPalette;
class Transcript;
class TranscriptLayout;

// A row as painted: its line, and its bytes [from, to) within the line.
struct PaintedRow {
    int line = 0;
    int from = 0;
    int to = 0;
    bool operator==(const PaintedRow &) const = default;
};

// What of the record to paint: the displayed rows from `top` on, down to `height`, the text
// `margin` in from the edges, with the selection's bytes [selFrom, selTo).
struct RowsToPaint {
    qint64 top = 0;
    int height = 0;
    qreal margin = 0;
    qsizetype selFrom = 0;
    qsizetype selTo = 0;
};

// Paints the pane's rows as its row layout breaks them, in the painter's font: every byte as
// the character the pane shows for it, stand-ins in a colour of their own, the selection
// highlighted (a selected line break as a narrow box after its row), a tab as a gap to the
// next tab stop. The rows painted go to `painted`.
void paintRows(QPainter &painter, const QPalette &palette, const Transcript &transcript,
    const TranscriptLayout &layout, const RowsToPaint &what, std::vector<PaintedRow> &painted);

// The colour stand-ins are drawn in, on the pane's background or on the selection's: an orange of
// its own, darkened or lightened from the palette's Base or Highlight until it stands out at
// least 4.5:1 from it (on the default light palette the orange itself already does, unselected).
QColor standInColor(const QPalette &palette, bool selected);

// WCAG's relative luminance of a colour, and the contrast ratio of two (1 to 21).
qreal relativeLuminance(const QColor &color);
qreal contrastRatio(const QColor &a, const QColor &b);
