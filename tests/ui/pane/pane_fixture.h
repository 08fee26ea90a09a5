#pragma once

#include "transcript.h"
#include "transcript_memo.h"

#include <QApplication>
#include <QFont>
#include <QMouseEvent>

// A pane over a record of its own, shown, in the font and at the size the pane's tests measure
// rows with: DejaVu Sans at 11 pixels, 408 by 300.
struct PaneFixture {
    Transcript transcript;
    TranscriptMemo memo;

    explicit PaneFixture(QWidget *parent = nullptr)
        : memo(parent)
    {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(11);
        memo.setFont(font);
        memo.resize(408, 300);
        memo.setTranscript(&transcript);
        memo.show();
    }
};

// One hundred short lines, "line 000" to "line 099", then a long line that wraps.
struct Lines : PaneFixture {
    Lines()
    {
        QByteArray block;
        for (int i = 0; i < 100; ++i)
            block += "line " + QByteArray::number(i).rightJustified(3, '0') + "\r\n";
        block += QByteArray("wrapping words ").repeated(60);
        transcript.replaceLines(0, 1, block);
        memo.setFocus();
        memo.select(0, 0);
    }
    qsizetype at(int line, int column) const { return transcript.lineStart(line) + column; }
};

// A mouse event as the platform delivers it to a widget, the button pressed or let go named by
// the event's type.
inline void sendMouse(QWidget *w, QEvent::Type type, QPoint at, Qt::MouseButtons buttons,
    Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QMouseEvent e(type, at, w->mapToGlobal(at),
        type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, modifiers);
    QApplication::sendEvent(w, &e);
}

// Where to click to put the caret at a position: just right of where the caret would show.
inline QPoint pointOf(const TranscriptMemo &memo, qsizetype position)
{
    const QRect r = memo.positionRect(position);
    return QPoint(r.x() + 1, r.center().y());
}
