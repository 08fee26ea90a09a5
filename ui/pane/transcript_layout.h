#pragma once

#include "transcript.h"

#include <QFont>
#include <QHash>

#include <cmath>
#include <memory>
#include <vector>

// Breaks lines into rows for one width and font. Every byte is one character with an advance
// of its own (the font draws the pane's text without kerning or ligatures, so a row is as wide
// as its characters' advances); a tab reaches the next tab stop. A row ends at the last break
// opportunity that fits; a word wider than the row is broken where the row is full; spaces at
// the end of a row hang past its edge; a row holds at least one character.
class RowBreaker {
public:
    RowBreaker(const QFont &font, qreal width);

    // How far a byte drawn at x (from the row's start) reaches.
    qreal advance(uchar b, qreal x) const
    {
        if (b == '\t')
            return (std::floor(x / m_tabStop) + 1) * m_tabStop - x;
        return m_advance[b];
    }
    // The rows of a line; where each begins within the line (the first at 0) goes to starts.
    int rows(QByteArrayView line, std::vector<int> *starts = nullptr) const;
    // The same rows, with the advances summed as reals byte by byte: what rows() gives whatever
    // the advances are.
    int rowsSummedInReals(QByteArrayView line, std::vector<int> *starts = nullptr) const;
    // Whether rows() sums whole units (see m_units).
    bool sumsWholeUnits() const { return m_unitsPerPixel > 0; }
    // The x of a position of a row, from the row's start.
    qreal xAt(QByteArrayView row, qsizetype upTo) const;

private:
    // The first row starts at 0; the loops add the rest of a line too long for one row.
    int breakRows(QByteArrayView line, std::vector<int> *starts, bool inUnits) const;
    int breakInUnits(const uchar *d, qsizetype n, std::vector<int> *starts) const;
    int breakInReals(const uchar *d, qsizetype n, std::vector<int> *starts) const;

    qreal m_advance[256] = {};
    qreal m_tabStop = 80;
    qreal m_width;
    qreal m_widest = 0; // the most any byte can reach, a tab included
    // A font's advances are mostly whole multiples of a power of two's fraction of a pixel (a
    // 64th for a hinted face). Then they are summed as whole numbers of that unit: the same sums
    // as in reals, exactly, without a real addition's wait on the one before.
    qint64 m_unitsPerPixel = 0; // 0: not every advance is a whole number of units
    qint64 m_units[256] = {};
    qint64 m_tabUnits = 0;
    qint64 m_widthUnits = 0; // the most units a row may reach
};

// The transcript pane's row layout: its line breaker for the pane's font and width, the rows of
// the lines it looked at lately, and where a position of the record shows. It is also the
// record's row meter, so the rows the record counts are the rows the pane draws.
class TranscriptLayout : public RowMeter {
public:
    void setTranscript(const Transcript *transcript);
    // Breaks rows for a font and a width from now on; the rows kept are forgotten.
    void setFontAndWidth(const QFont &font, qreal width);
    // Breaks rows for another width from now on, while the lines the record still holds as
    // counted for an earlier width keep being broken for that one (Transcript::remeasureLater).
    void setWidthLater(qreal width);
    // Lets go of the breakers for earlier widths once no line is counted for them.
    void dropStaleBreakers();
    // The font the pane draws in: each character at its own advance, as the breaker counts.
    static QFont paneFont(QFont font);
    qreal width() const { return m_width; }
    // Rows are as tall as the tallest face the text may be drawn in.
    int rowHeight() const { return m_rowHeight; }
    int ascent() const { return m_ascent; }

    std::unique_ptr<RowCounter> counter() const override;
    // The breaker the record's counter counts with now, to count rows on another thread: it
    // never changes once made.
    std::shared_ptr<const RowBreaker> breaker() const { return m_breaker; }

    // The rows of line i: where each begins within the line.
    std::vector<int> rowStarts(int line) const;
    // The same, kept until forgetRows() (the record or the layout changed).
    const std::vector<int> &rows(int line) const;
    void forgetRows() { m_rowCache.clear(); }
    qreal advance(uchar b, qreal x) const { return m_breaker->advance(b, x); }

    // The displayed row a position shows on, and the x it shows at.
    qint64 rowOf(qsizetype position) const;
    qreal xOf(qsizetype position) const;
    qsizetype rowStartPosition(qint64 row) const;
    qsizetype rowEndPosition(qint64 row) const;
    // The position on a displayed row nearest to x.
    qsizetype positionOnRow(qint64 row, qreal x) const;

private:
    // The breaker line i was counted with.
    const RowBreaker &breakerFor(int line) const;

    const Transcript *m_transcript = nullptr;
    std::shared_ptr<const RowBreaker> m_breaker;
    // Lines appended and not counted yet take one row each (Transcript::Uncounted).
    std::shared_ptr<const RowBreaker> m_oneRow;
    QFont m_font;
    // The breakers of earlier widths, by the record's generation they counted for.
    QHash<quint64, std::shared_ptr<const RowBreaker>> m_staleBreakers;
    qreal m_width = -1;
    int m_rowHeight = 1;
    int m_ascent = 0;
    mutable QHash<int, std::vector<int>> m_rowCache;
};
