#include "transcript_layout.h"

#include "cp1251.h"
#include "stand_in_label.h"

#include <QFontMetrics>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

// Where a line may break between two bytes as shown: Unicode's line-break opportunities, for
// every pair, looked up instead of worked out on every line.
struct BreakTable {
    // One byte a pair rather than one bit: a plain load in the counting loop.
    std::vector<uchar> allowed = std::vector<uchar>(size_t(256) * 256);

    BreakTable()
    {
        const auto &t = Cp1251Table::get();
        QString text(3, QLatin1Char('x'));
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                text[1] = t.shown(uchar(a));
                text[2] = t.shown(uchar(b));
                QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
                finder.setPosition(2);
                allowed[size_t(a) * 256 + size_t(b)] = finder.isAtBoundary() ? 1 : 0;
            }
        }
    }
};

const BreakTable &breaks()
{
    static const BreakTable t;
    return t;
}

class PaneRowCounter : public RowCounter {
public:
    explicit PaneRowCounter(std::shared_ptr<const RowBreaker> breaker)
        : m_breaker(std::move(breaker))
    {
    }
    int rows(QByteArrayView line) override { return m_breaker->rows(line); }

private:
    std::shared_ptr<const RowBreaker> m_breaker;
};

} // namespace

RowBreaker::RowBreaker(const QFont &font, qreal width)
    : m_width(width)
{
    const QFontMetricsF metrics(font);
    const auto &t = Cp1251Table::get();
    for (int b = 0; b < 256; ++b)
        m_advance[b] = b == '\t'    ? 0
            : t.isStandIn(uchar(b)) ? standin::width(metrics, uchar(b))
                                    : metrics.horizontalAdvance(t.shown(uchar(b)));
    m_widest = *std::max_element(std::begin(m_advance), std::end(m_advance));
    m_widest = std::max(m_widest, m_tabStop);

    // The smallest unit of 2^-k pixel, up to 2^-16, that every advance and the tab stop are whole
    // numbers of. Sums within a row stay far below 2^53 units, where reals are exact, so summing
    // whole units gives the very sums the reals give (and a whole sum exceeds the width exactly
    // when it exceeds the width's whole part).
    const auto whole = [](qreal v) { return std::isfinite(v) && std::floor(v) == v; };
    for (qint64 scale = 1; scale <= (qint64(1) << 16); scale *= 2) {
        const auto fits = [&](qreal v) { return whole(v * qreal(scale)) && v >= 0; };
        if (!std::all_of(std::begin(m_advance), std::end(m_advance), fits) || !fits(m_tabStop)
            || !(m_width * qreal(scale) < qreal(qint64(1) << 52)))
            continue;
        m_unitsPerPixel = scale;
        for (int b = 0; b < 256; ++b)
            m_units[b] = qint64(m_advance[b] * qreal(scale));
        m_tabUnits = qint64(m_tabStop * qreal(scale));
        m_widthUnits = qint64(std::floor(m_width * qreal(scale)));
        break;
    }
    if (m_tabUnits <= 0)
        m_unitsPerPixel = 0;
}

int RowBreaker::rows(QByteArrayView line, std::vector<int> *starts) const
{
    return breakRows(line, starts, m_unitsPerPixel > 0);
}

int RowBreaker::rowsSummedInReals(QByteArrayView line, std::vector<int> *starts) const
{
    return breakRows(line, starts, false);
}

int RowBreaker::breakRows(QByteArrayView line, std::vector<int> *starts, bool inUnits) const
{
    if (starts)
        starts->push_back(0);
    // A line too short to reach the edge even in its widest bytes takes one row; the pixel to
    // spare covers the rounding of the sum in reals.
    if (qreal(line.size()) * m_widest < m_width - 1)
        return 1;
    const auto *d = reinterpret_cast<const uchar *>(line.data());
    return inUnits ? breakInUnits(d, line.size(), starts) : breakInReals(d, line.size(), starts);
}

int RowBreaker::breakInUnits(const uchar *d, qsizetype n, std::vector<int> *starts) const
{
    const uchar *const allowed = breaks().allowed.data();
    int count = 1;
    qsizetype start = 0;
    for (;;) {
        // The row's first byte past the edge: spaces hang past it, any other byte does not.
        qint64 x = 0;
        qsizetype i = start;
        for (; i < n; ++i) {
            const uchar b = d[i];
            const qint64 w = b == '\t' ? (x / m_tabUnits + 1) * m_tabUnits - x : m_units[b];
            if (x + w > m_widthUnits && b != ' ' && i > start)
                break;
            x += w;
        }
        if (i >= n)
            return count;
        // The row ends at its last break opportunity up to that byte, after its first byte; with
        // none, at that byte.
        qsizetype at = i;
        while (at > start && !allowed[size_t(d[at - 1]) * 256 + d[at]])
            --at;
        start = at > start ? at : i;
        if (starts)
            starts->push_back(int(start));
        ++count;
    }
}

int RowBreaker::breakInReals(const uchar *d, qsizetype n, std::vector<int> *starts) const
{
    const uchar *const allowed = breaks().allowed.data();
    int count = 1;
    qsizetype start = 0;
    qsizetype i = 0;
    qreal x = 0;
    qsizetype opportunity = 0; // the last place in this row a break may go
    while (i < n) {
        const uchar b = d[i];
        if (i > start && allowed[size_t(d[i - 1]) * 256 + b])
            opportunity = i;
        if (b == ' ') {
            x += m_advance[b];
            ++i;
            continue;
        }
        const qreal w = advance(b, x);
        if (x + w > m_width && i > start) {
            start = opportunity > start ? opportunity : i;
            if (starts)
                starts->push_back(int(start));
            ++count;
            i = start;
            x = 0;
            opportunity = start;
            continue;
        }
        x += w;
        ++i;
    }
    return count;
}

qreal RowBreaker::xAt(QByteArrayView row, qsizetype upTo) const
{
    qreal x = 0;
    for (qsizetype i = 0; i < upTo && i < row.size(); ++i)
        x += advance(uchar(row[i]), x);
    return x;
}

void TranscriptLayout::setTranscript(const Transcript *transcript)
{
    m_transcript = transcript;
    m_rowCache.clear();
    m_staleBreakers.clear();
}

QFont TranscriptLayout::paneFont(QFont font)
{
    // Each character drawn at its own advance: what the row breaker counts with.
    font.setKerning(false);
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    return font;
}

void TranscriptLayout::setFontAndWidth(const QFont &font, qreal width)
{
    const QFont f = paneFont(font);
    m_font = f;
    m_width = width;
    m_breaker = std::make_shared<const RowBreaker>(f, m_width);
    m_oneRow = std::make_shared<const RowBreaker>(f, std::numeric_limits<qreal>::max());
    m_staleBreakers.clear();
    const QFontMetrics metrics(f);
    int ascent = metrics.ascent();
    int descent = metrics.descent();
    const int leading = metrics.leading();
    for (const QString &family : f.families()) {
        QFont face = f;
        face.setFamilies({ family });
        const QFontMetrics m(face);
        ascent = std::max(ascent, m.ascent());
        descent = std::max(descent, m.descent());
    }
    m_ascent = ascent;
    m_rowHeight = std::max(1, ascent + descent + std::max(leading, 0));
    m_rowCache.clear();
}

void TranscriptLayout::setWidthLater(qreal width)
{
    if (m_transcript && m_breaker)
        m_staleBreakers.insert(m_transcript->generation(), m_breaker);
    m_width = width;
    m_breaker = std::make_shared<const RowBreaker>(m_font, m_width);
    m_rowCache.clear();
}

void TranscriptLayout::dropStaleBreakers()
{
    if (!m_transcript || !m_transcript->hasStaleRows())
        m_staleBreakers.clear();
}

const RowBreaker &TranscriptLayout::breakerFor(int line) const
{
    if (m_transcript && m_transcript->hasStaleRows()) {
        const quint64 generation = m_transcript->generationOf(line);
        if (generation == Transcript::Uncounted)
            return *m_oneRow;
        if (generation != m_transcript->generation()) {
            const auto it = m_staleBreakers.constFind(generation);
            Q_ASSERT(it != m_staleBreakers.cend());
            if (it != m_staleBreakers.cend())
                return **it;
        }
    }
    return *m_breaker;
}

std::unique_ptr<RowCounter> TranscriptLayout::counter() const
{
    return std::make_unique<PaneRowCounter>(m_breaker);
}

std::vector<int> TranscriptLayout::rowStarts(int line) const
{
    std::vector<int> starts;
    if (m_transcript)
        breakerFor(line).rows(m_transcript->lineView(line), &starts);
    return starts;
}

const std::vector<int> &TranscriptLayout::rows(int line) const
{
    auto it = m_rowCache.find(line);
    if (it == m_rowCache.end()) {
        if (m_rowCache.size() > 512)
            m_rowCache.clear();
        it = m_rowCache.insert(line, rowStarts(line));
    }
    return *it;
}

qint64 TranscriptLayout::rowOf(qsizetype position) const
{
    const int line = m_transcript->lineAt(position);
    const std::vector<int> &starts = rows(line);
    const qsizetype rel = position - m_transcript->lineStart(line);
    const auto k = std::upper_bound(starts.begin(), starts.end(), rel) - starts.begin() - 1;
    return m_transcript->rowsBefore(line) + k;
}

qreal TranscriptLayout::xOf(qsizetype position) const
{
    const qint64 row = rowOf(position);
    const qsizetype start = rowStartPosition(row);
    return m_breaker->xAt(m_transcript->view().sliced(start), position - start);
}

qsizetype TranscriptLayout::rowStartPosition(qint64 row) const
{
    const Transcript::RowPlace place = m_transcript->rowPlace(row);
    return m_transcript->lineStart(place.line) + rows(place.line)[size_t(place.row)];
}

qsizetype TranscriptLayout::rowEndPosition(qint64 row) const
{
    const Transcript::RowPlace place = m_transcript->rowPlace(row);
    const std::vector<int> &starts = rows(place.line);
    const qsizetype start = m_transcript->lineStart(place.line);
    if (size_t(place.row) + 1 < starts.size())
        // A wrapped row: its end shows at the start of the next row, so the caret stays
        // before the row's last character.
        return std::max(
            start + starts[size_t(place.row)], start + starts[size_t(place.row) + 1] - 1);
    return m_transcript->lineEnd(place.line);
}

qsizetype TranscriptLayout::positionOnRow(qint64 row, qreal x) const
{
    const qsizetype start = rowStartPosition(row);
    const qsizetype end = rowEndPosition(row);
    const QByteArrayView bytes = m_transcript->view();
    qreal at = 0;
    for (qsizetype p = start; p < end; ++p) {
        const qreal w = advance(uchar(bytes[p]), at);
        if (x < at + w / 2)
            return p;
        at += w;
    }
    return end;
}
