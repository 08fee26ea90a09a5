#pragma once

#include "cp1251.h"
#include "stand_in_label.h"
#include "transcript_memo.h"

#include <QFontMetricsF>
#include <QPixmap>
#include <QScrollBar>

#include <vector>

// The rows the pane paints, collected by scrolling it from the top to the bottom and painting
// each page, less one when the last row is empty: what the transcript's line count must equal.
// Each painted row is checked on the way against the pane's own font: the rows of a line follow
// each other without a gap or an overlap, and a row holds more than one character only if those
// characters (less spaces at its end) fit the pane's width. Returns -1 when a check fails, with
// the reason in `why`.
inline int rowsLaidOut(TranscriptMemo &memo, QString *why = nullptr)
{
    const auto fail = [&](const QString &reason) {
        if (why)
            *why = reason;
        return -1;
    };
    const Transcript *t = memo.transcript();
    QScrollBar *bar = memo.verticalScrollBar();
    const int saved = bar->value();
    QFont font = memo.font();
    font.setKerning(false);
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    const QFontMetricsF metrics(font);
    const qreal width = memo.viewport()->width() - 8;

    std::vector<PaintedRow> rows;
    for (int top = 0;; top += memo.rowsPerPage()) {
        bar->setValue(top);
        // Painted into a picture, so that it is painted now whether or not the window is shown.
        QPixmap picture(memo.viewport()->size());
        memo.viewport()->render(&picture);
        for (const PaintedRow &r : memo.paintedRows()) {
            if (rows.empty() || rows.back().line < r.line
                || (rows.back().line == r.line && rows.back().from < r.from))
                rows.push_back(r);
        }
        if (top >= bar->maximum())
            break;
    }
    bar->setValue(saved);

    int expectLine = 0;
    int expectFrom = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const PaintedRow &r = rows[i];
        if (r.line != expectLine || r.from != expectFrom) {
            // The next line begins only where the last one ended.
            if (r.line != expectLine + 1 || r.from != 0 || i == 0
                || rows[i - 1].to != t->lineEnd(expectLine) - t->lineStart(expectLine))
                return fail(QStringLiteral("row %1 of line %2 from %3 does not follow on")
                                .arg(i)
                                .arg(r.line)
                                .arg(r.from));
            expectLine = r.line;
        }
        expectFrom = r.to;
        QByteArrayView bytes = t->lineView(r.line).sliced(r.from, r.to - r.from);
        while (bytes.endsWith(' '))
            bytes.chop(1);
        // Plain text as the font draws it; a stand-in as its framed name.
        qreal drawn = 0;
        QByteArray plain;
        for (const char c : bytes) {
            if (Cp1251Table::get().isStandIn(uchar(c))) {
                drawn += metrics.horizontalAdvance(cp1251::render(plain))
                    + standin::width(metrics, uchar(c));
                plain.clear();
            } else {
                plain += c;
            }
        }
        drawn += metrics.horizontalAdvance(cp1251::render(plain));
        const QString text = cp1251::render(bytes);
        if (text.size() > 1 && !text.contains(QLatin1Char('\t')) && drawn > width + 0.5)
            return fail(QStringLiteral("row \"%1\" is wider than the pane").arg(text));
    }
    if (expectLine != t->lines() - 1
        || expectFrom != t->lineEnd(expectLine) - t->lineStart(expectLine))
        return fail(QStringLiteral("the painted rows end at line %1, not at the record's end")
                        .arg(expectLine));
    const int count = int(rows.size());
    return t->lineStart(t->lines() - 1) == t->size() ? count - 1 : count;
}
