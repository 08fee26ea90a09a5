#include "pane_answers.h"

#include "Main.h"
#include "transcript.h"
#include "transcript_memo.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <algorithm>

void setUpPane(TranscriptMemo &memo)
{
    memo.setFont(TForm1::windowFont());
    memo.resize(408, 515);
    memo.show();
    if (!QTest::qWaitForWindowExposed(&memo))
        qFatal("the pane was never shown");
}

PaneAnswers paneAnswers(TranscriptMemo &memo, Transcript &t)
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
    // One resize until every row is counted for the new width and painted.
    const qint64 rowsBefore = t.totalRows();
    clock.start();
    memo.resize(memo.width() / 2, memo.height());
    memo.viewport()->repaint();
    t.lineCount();
    a.resizeMs = clock.nsecsElapsed() / 1e6;
    if (t.totalRows() <= rowsBefore || t.hasStaleRows())
        qFatal("the narrower pane counted no more rows");
    // Ten resizes in a row, wider and narrower in turn, with the event loop running between them
    // as while a window edge is dragged: the longest the loop went without a turn.
    QElapsedTimer probe;
    probe.start();
    qint64 lastTick = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = probe.nsecsElapsed();
        a.resizeStallMs = std::max(a.resizeStallMs, (now - lastTick) / 1e6);
        lastTick = now;
    });
    tick.start();
    lastTick = probe.nsecsElapsed();
    for (int k = 0; k < 10; ++k) {
        memo.resize(k % 2 == 0 ? memo.width() * 2 : memo.width() / 2, memo.height());
        QTest::qWait(40);
    }
    tick.stop();
    // What the program reads is exact all the same.
    t.lineCount();
    if (t.hasStaleRows())
        qFatal("the rows were not all counted for the last width");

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
