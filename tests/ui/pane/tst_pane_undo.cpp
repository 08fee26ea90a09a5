// Undoing and redoing the user's own edits in the pane.

#include "pane_fixture.h"
#include "tools_listening.h"
#include "transcript.h"
#include "transcript_memo.h"

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>

namespace {

// Steps as the user takes them: "type TEXT" types it key by key, "paste TEXT" pastes it with
// Ctrl+V, "at N" and "select A B" place the caret, anything else is a key sequence.
void take(PaneFixture &f, const QStringList &steps)
{
    for (const QString &step : steps) {
        const QString arg = step.section(QLatin1Char(' '), 1);
        if (step.startsWith(QLatin1String("type "))) {
            QTest::keyClicks(&f.memo, arg);
        } else if (step.startsWith(QLatin1String("paste "))) {
            QApplication::clipboard()->setText(arg);
            QTest::keySequence(&f.memo, QKeySequence::Paste);
        } else if (step.startsWith(QLatin1String("at "))) {
            f.memo.select(arg.toInt(), arg.toInt());
        } else if (step.startsWith(QLatin1String("select "))) {
            f.memo.select(arg.section(QLatin1Char(' '), 0, 0).toInt(),
                arg.section(QLatin1Char(' '), 1, 1).toInt());
        } else {
            QTest::keySequence(&f.memo, QKeySequence(step));
        }
    }
}

} // namespace

class tst_PaneUndo : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void undoRedo_data();
    void undoRedo();
    void receivedBlockEndsUndo_data();
    void receivedBlockEndsUndo();
    void historyBounded();
};

void tst_PaneUndo::initTestCase() { listenAsTools(); }

void tst_PaneUndo::undoRedo_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QByteArray>("selected"); // the selection after the last step

    const QByteArray ok = "+OK abc";
    const QByteArray was = "+OK abc\r\n";
    using S = QStringList;
    QTest::newRow("typing, one edit")
        << ok << S { "at 7", "type xyz", "Ctrl+Z" } << was << QByteArray();
    QTest::newRow("typing, redone") << ok << S { "at 7", "type xyz", "Ctrl+Z", "Ctrl+Shift+Z" }
                                    << QByteArray("+OK abcxyz\r\n") << QByteArray();
    QTest::newRow("typing, redone by Ctrl+Y") << ok << S { "at 7", "type xyz", "Ctrl+Z", "Ctrl+Y" }
                                              << QByteArray("+OK abcxyz\r\n") << QByteArray();
    QTest::newRow("typing elsewhere, an edit of its own")
        << ok << S { "at 7", "type xy", "at 2", "type q", "Ctrl+Z" } << QByteArray("+OK abcxy\r\n")
        << QByteArray();
    QTest::newRow("typing, a move away and back, typing: two edits")
        << ok << S { "at 7", "type xy", "Left", "Right", "type z", "Ctrl+Z" }
        << QByteArray("+OK abcxy\r\n") << QByteArray();
    QTest::newRow("two edits, both undone")
        << ok << S { "at 7", "type xy", "at 2", "type q", "Ctrl+Z", "Ctrl+Z" } << was
        << QByteArray();
    QTest::newRow("nothing to undo") << ok << S { "Ctrl+Z", "Ctrl+Y" } << was << QByteArray();
    QTest::newRow("Backspaces, one edit")
        << ok << S { "at 7", "Backspace", "Backspace", "Backspace", "Ctrl+Z" } << was
        << QByteArray();
    QTest::newRow("Backspaces, redone")
        << ok << S { "at 7", "Backspace", "Backspace", "Ctrl+Z", "Ctrl+Y" }
        << QByteArray("+OK a\r\n") << QByteArray();
    QTest::newRow("Deletes, one edit")
        << ok << S { "at 4", "Del", "Del", "Ctrl+Z" } << was << QByteArray();
    QTest::newRow("typing after Backspaces, two edits")
        << ok << S { "at 7", "Backspace", "Backspace", "type yz", "Ctrl+Z" }
        << QByteArray("+OK a\r\n") << QByteArray();
    QTest::newRow("a deleted selection comes back selected")
        << ok << S { "select 0 3", "Del", "Ctrl+Z" } << was << QByteArray("+OK");
    QTest::newRow("typing over a selection")
        << ok << S { "select 0 3", "type -ERR", "Ctrl+Z" } << was << QByteArray("+OK");
    QTest::newRow("typing over a selection, redone")
        << ok << S { "select 0 3", "type -ERR", "Ctrl+Z", "Ctrl+Y" } << QByteArray("-ERR abc\r\n")
        << QByteArray();
    QTest::newRow("Ctrl+Backspace")
        << ok << S { "at 7", "Ctrl+Backspace", "Ctrl+Z" } << was << QByteArray();
    QTest::newRow("Ctrl+Delete") << ok << S { "at 0", "Ctrl+Del", "Ctrl+Z" } << was << QByteArray();
    QTest::newRow("a line break typed")
        << ok << S { "at 4", "Return", "Ctrl+Z" } << was << QByteArray();
    QTest::newRow("paste of two lines")
        << ok << S { "at 4", "paste Ж\nЯ", "Ctrl+Z" } << was << QByteArray();
    QTest::newRow("paste of two lines, redone")
        << ok << S { "at 4", "paste Ж\nЯ", "Ctrl+Z", "Ctrl+Y" }
        << QByteArray("+OK \xc6\r\n\xdf"
                      "abc\r\n")
        << QByteArray();
    QTest::newRow("a new edit ends redo")
        << ok << S { "at 7", "type x", "Ctrl+Z", "type y", "Ctrl+Y" } << QByteArray("+OK abcy\r\n")
        << QByteArray();
    QTest::newRow("several undone and redone")
        << ok << S { "at 7", "type xy", "at 0", "Del", "Ctrl+Z", "Ctrl+Z", "Ctrl+Y", "Ctrl+Y" }
        << QByteArray("OK abcxy\r\n") << QByteArray();
    // A lone CR pasted before a lone LF makes a line break with it; undone, both are lone again.
    QTest::newRow("a CR that met an LF")
        << QByteArray("a\nb") << S { "at 1", "paste \u240d", "Ctrl+Z" } << QByteArray("a\nb\r\n")
        << QByteArray();
    QTest::newRow("a CR that met an LF, redone")
        << QByteArray("a\nb") << S { "at 1", "paste \u240d", "Ctrl+Z", "Ctrl+Y" }
        << QByteArray("a\r\nb\r\n") << QByteArray();
    QTest::newRow("a deletion that joined a CR and an LF")
        << QByteArray("a\rX\nb") << S { "select 2 3", "Del", "Ctrl+Z" } << QByteArray("a\rX\nb\r\n")
        << QByteArray("X");
}

// Ctrl+Z takes back the user's edits, newest first, typing in a row and Backspaces or Deletes in
// a row each as one; Ctrl+Shift+Z and Ctrl+Y make them again.
void tst_PaneUndo::undoRedo()
{
    QFETCH(QByteArray, record);
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, after);
    QFETCH(QByteArray, selected);

    PaneFixture f;
    f.transcript.addLine(record);
    f.memo.setFocus();
    take(f, steps);
    QCOMPARE(f.transcript.bytes(), after);
    QCOMPARE(f.memo.selectedBytes(), selected);
    // The lines are those of the bytes, as if the record had come so.
    Transcript fresh;
    fresh.replaceLines(0, 1, after);
    QCOMPARE(f.transcript.lines(), fresh.lines());
    for (int i = 0; i < fresh.lines(); ++i)
        QCOMPARE(f.transcript.lineStart(i), fresh.lineStart(i));
}

void tst_PaneUndo::receivedBlockEndsUndo_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("change"); // block, line or clear
    QTest::addColumn<QByteArray>("after");

    using S = QStringList;
    QTest::newRow("typed, then a block")
        << S { "at 9", "type xy" } << "block" << QByteArray("+OK abc\r\nxy\r\n+OK new");
    // Redone here, the typing would join the block's first line.
    QTest::newRow("undone, then a block")
        << S { "at 9", "type xy", "Ctrl+Z" } << "block" << QByteArray("+OK abc\r\n+OK new\r\n");
    QTest::newRow("typed, then a line")
        << S { "at 7", "type xy" } << "line" << QByteArray("+OK abcxy\r\n+OK new\r\n");
    QTest::newRow("typed, then a clear")
        << S { "at 7", "type xy" } << "clear" << QByteArray("+OK new\r\n");
}

// What comes from the server is never undone: a received block (or any change not made in the
// pane) empties the history, so neither undo nor redo touches the record after it.
void tst_PaneUndo::receivedBlockEndsUndo()
{
    QFETCH(QStringList, before);
    QFETCH(QString, change);
    QFETCH(QByteArray, after);

    PaneFixture f;
    f.transcript.addLine("+OK abc");
    f.memo.setFocus();
    take(f, before);
    QVERIFY(f.memo.isUndoAvailable() || f.memo.isRedoAvailable());
    if (change == QLatin1String("block")) {
        f.transcript.appendBlock("+OK new");
    } else if (change == QLatin1String("line")) {
        f.transcript.addLine("+OK new");
    } else {
        f.transcript.clear();
        f.transcript.addLine("+OK new");
    }
    QVERIFY(!f.memo.isUndoAvailable());
    QVERIFY(!f.memo.isRedoAvailable());
    for (const char *key : { "Ctrl+Z", "Ctrl+Y", "Ctrl+Shift+Z" }) {
        QTest::keySequence(&f.memo, QKeySequence(QString::fromLatin1(key)));
        QCOMPARE(f.transcript.bytes(), after);
    }
}

// The history keeps the last 100 edits and at most 4 MiB of their bytes; an edit larger than
// that alone cannot be undone, and nothing before it either.
void tst_PaneUndo::historyBounded()
{
    PaneFixture f;
    f.transcript.addLine("+OK");
    f.memo.setFocus();
    for (int i = 0; i < 150; ++i) {
        f.memo.select(3 + i, 3 + i); // each an edit of its own
        QTest::keyClick(&f.memo, Qt::Key_A);
    }
    QCOMPARE(f.memo.undoHistory().edits(), TranscriptUndo::defaultMaxEdits);
    for (int i = 0; i < 150; ++i)
        QTest::keySequence(&f.memo, QKeySequence::Undo);
    QCOMPARE(f.transcript.bytes(), "+OK" + QByteArray(50, 'a') + "\r\n");

    // Six pastes of 1 MiB each (62 letters and a line break, 16384 times): the last four stay.
    const qsizetype start = f.transcript.size();
    QApplication::clipboard()->setText(
        QString(QString(62, QLatin1Char('b')) + '\n').repeated(16384));
    for (int i = 0; i < 6; ++i)
        f.memo.paste();
    QCOMPARE(f.transcript.size(), start + 6 * (qsizetype(1) << 20));
    QVERIFY(f.memo.undoHistory().bytes() <= TranscriptUndo::defaultMaxBytes);
    for (int i = 0; i < 6; ++i)
        f.memo.undo();
    QCOMPARE(f.transcript.size(), start + 2 * (qsizetype(1) << 20));
    QVERIFY(!f.memo.isUndoAvailable());
    f.memo.redo();
    QCOMPARE(f.transcript.size(), start + 3 * (qsizetype(1) << 20));

    // Deleting more than 4 MiB at once.
    for (int i = 0; i < 3; ++i)
        f.memo.redo();
    f.memo.selectAll();
    QTest::keyClick(&f.memo, Qt::Key_Delete);
    QCOMPARE(f.transcript.size(), 0);
    QVERIFY(!f.memo.isUndoAvailable());
    QVERIFY(!f.memo.isRedoAvailable());
    QCOMPARE(f.memo.undoHistory().bytes(), 0);
}

QTEST_MAIN(tst_PaneUndo)
#include "tst_pane_undo.moc"
