#include "pane_answers.h"

#include "Main.h"
#include "transcript.h"
#include "transcript_memo.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>

void setUpPane(TranscriptMemo &memo)
{
    memo.setFont(TForm1::windowFont());
    memo.resize(408, 515);
    memo.show();
    if (!QTest::qWaitForWindowExposed(&memo))
        qFatal("the pane was never shown");
}

PaneAnswers paneAnswers(TranscriptMemo &memo, const Transcript &t)
{
    PaneAnswers a;
    memo.setFocus();
    // The word: the start of the message's last full base64 line.
    int last = t.lines() - 1;
    while (last > 0 && t.line(last).size() < 40)
        --last;
    const QString word = QString::fromLatin1(t.line(last).left(12));
    QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier);
    QElapsedTimer clock;
    for (int k = 0; k < 5; ++k) {
        const qsizetype before = t.size();
        clock.start();
        QTest::keyClick(&memo, Qt::Key_X);
        memo.viewport()->repaint();
        const double ms = clock.nsecsElapsed() / 1e6;
        if (t.size() != before + 1)
            qFatal("the typed character is not in the record");
        a.typeMs = std::max(a.typeMs, ms);
    }
    QTest::keyClick(&memo, Qt::Key_Home, Qt::ControlModifier);
    clock.start();
    const bool found = memo.find(word);
    memo.viewport()->repaint();
    a.findMs = clock.nsecsElapsed() / 1e6;
    if (!found)
        qFatal("the word near the end was not found");
    const qint64 rowsBefore = t.totalRows();
    clock.start();
    memo.resize(memo.width() / 2, memo.height());
    memo.viewport()->repaint();
    a.resizeMs = clock.nsecsElapsed() / 1e6;
    if (t.totalRows() <= rowsBefore)
        qFatal("the narrower pane counted no more rows");
    for (int k = 0; k < 10; ++k) {
        const qint64 rows = t.totalRows();
        clock.start();
        memo.resize(k % 2 == 0 ? memo.width() * 2 : memo.width() / 2, memo.height());
        memo.viewport()->repaint();
        a.resizeWorstMs = std::max(a.resizeWorstMs, clock.nsecsElapsed() / 1e6);
        if (t.totalRows() == rows)
            qFatal("a resize counted the same rows");
    }

    QTest::keyClick(&memo, Qt::Key_A, Qt::ControlModifier);
    if (memo.cursorPosition() != t.size())
        qFatal("select all left the caret before the end");
    for (int k = 0; k < 5; ++k) {
        const qsizetype before = memo.cursorPosition();
        clock.start();
        QTest::keyClick(&memo, Qt::Key_Up, Qt::ShiftModifier);
        memo.viewport()->repaint();
        a.extendMs = std::max(a.extendMs, clock.nsecsElapsed() / 1e6);
        if (memo.cursorPosition() >= before || memo.anchorPosition() != 0)
            qFatal("Shift+Up did not shrink the selection from the end");
    }
    return a;
}
