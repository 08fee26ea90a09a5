// The pane as accessibility tools see it: its text, caret and selection, what they are told of
// edits, and their own edits.

#include "big_list.h"
#include "pane_fixture.h"
#include "tools_listening.h"
#include "transcript.h"
#include "transcript_memo.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>

#include <memory>

// Checks the pane's accessibility interface against the record it shows; its offsets count
// characters, with each CR LF of the bytes as one "\n". Initialisation switches accessibility on,
// then builds the big record, which the text queries and the painted-row check share without
// editing it; the other tests make a small pane of their own. Query answers are compared with
// offsets worked out from a marker in the bytes, rows with what the pane painted, and keyboard
// edits with the events that record() gathers in `told`. The tools' own edits are checked the
// other way round, in the transcript's bytes.
class tst_PaneAccessible : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void accessibleText();
    void textQueries_data();
    void textQueries();
    void linesAreRowsAsPainted();
    void editsAreTold_data();
    void editsAreTold();
    void toolsEdit();

private:
    // Built once, as it holds 300000 lines. Tests may scroll it but must not edit it: they take
    // offsets from its `record`, which would then no longer match the transcript.
    std::unique_ptr<BigList> m_big;
};

void tst_PaneAccessible::initTestCase()
{
    listenAsTools();
    m_big = std::make_unique<BigList>();
}

void tst_PaneAccessible::accessibleText()
{
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine("+OK \xcf\xf0\xe8");
    // The length is given because the literal holds a NUL, where a QByteArray made from the bare
    // pointer would end.
    f.transcript.addLine(QByteArray("a\0b", 3));
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&f.memo);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::EditableText);
    QVERIFY(iface->state().editable);
    QAccessibleTextInterface *text = iface->textInterface();
    QVERIFY(text);
    // Twelve characters for fourteen bytes: seven in the first line, its line break, three in the
    // second with the NUL shown as U+2400, and the last line break.
    const QString shown = QStringLiteral("+OK При\na\u2400b\n");
    QCOMPARE(text->characterCount(), shown.size());
    QCOMPARE(text->text(0, text->characterCount()), shown);
    // The end offset is exclusive: 5 to 10 gives the five characters at 5 to 9, across the line
    // break.
    QCOMPARE(text->text(5, 10), shown.mid(5, 5));

    // The caret as the pane moves it, and the pane's caret as a tool moves it.
    f.memo.setFocus();
    QTest::keySequence(&f.memo, QKeySequence(QStringLiteral("Ctrl+End")));
    QCOMPARE(text->cursorPosition(), shown.size());
    text->setCursorPosition(9);
    QCOMPARE(f.memo.cursorPosition(), 10); // "+OK При" CR LF "a\0"
    // Characters 4 to 10 are bytes 4 to 11, since the CR LF between them is one character but two
    // bytes. The six selected characters therefore come back as seven bytes.
    text->setSelection(0, 4, 10);
    QCOMPARE(f.memo.selectedBytes(), QByteArray("\xcf\xf0\xe8\r\na\0", 7));
    int start = 0;
    int end = 0;
    text->selection(0, &start, &end);
    QCOMPARE(start, 4);
    QCOMPARE(end, 10);
    QCOMPARE(text->selectionCount(), 1);
    QVERIFY(text->characterRect(text->cursorPosition()).isValid());
}

// A row asks about the character `delta` places on from the marker, while `startDelta` counts from
// the marker itself, not from the place asked about. Where the expected text is empty,
// textQueries() does not compare the offsets, so the 0 given there has no effect.
void tst_PaneAccessible::textQueries_data()
{
    QTest::addColumn<QByteArray>("marker"); // where in the record; empty for its end
    QTest::addColumn<int>("delta"); // characters on from the marker
    QTest::addColumn<int>("boundary");
    QTest::addColumn<QString>("side"); // at, before or after
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("startDelta"); // where the answer starts, from the marker

    const int c = QAccessible::CharBoundary;
    const int w = QAccessible::WordBoundary;
    const int s = QAccessible::SentenceBoundary;
    const int l = QAccessible::LineBoundary;
    const int p = QAccessible::ParagraphBoundary;
    const QByteArray first = "+OK";
    const QString status = QStringLiteral("+OK 300000 messages (1234567890 octets)");
    // Punctuation is a word of its own: "+" ends before "OK", which starts at 1.
    QTest::newRow("word at 0") << first << 0 << w << "at"
                               << "+" << 0;
    QTest::newRow("word after 0") << first << 0 << w << "after"
                                  << "OK" << 1;
    QTest::newRow("word before 0") << first << 0 << w << "before"
                                   << "" << 0;
    QTest::newRow("char at 0") << first << 0 << c << "at"
                               << "+" << 0;
    // A sentence stops short of the line break, while a line and a paragraph take it in. The
    // status line has 39 characters, so with its break the next line starts at 40.
    QTest::newRow("sentence at 0") << first << 0 << s << "at" << status << 0;
    QTest::newRow("line at 0") << first << 0 << l << "at" << status + '\n' << 0;
    QTest::newRow("paragraph at 0") << first << 0 << p << "at" << status + '\n' << 0;
    QTest::newRow("line after 0") << first << 0 << l << "after"
                                  << "1 1001\n"
                                  << 40;

    // The marker starts with the line break before the line, so 0 is that break, 1 to 6 are the
    // digits of "150000", 7 is the space and 14 is the line's own break. Offset 4 thus falls
    // inside the first number.
    const QByteArray middle = "\r\n150000 151000";
    QTest::newRow("word in the middle") << middle << 4 << w << "at"
                                        << "150000" << 1;
    QTest::newRow("word after it") << middle << 4 << w << "after"
                                   << " " << 7;
    // A line break counts as a word too, so the word before the first digit is the break at 0, not
    // the number that ends the line above.
    QTest::newRow("line break before a word") << middle << 1 << w << "before"
                                              << "\n"
                                              << 0;
    QTest::newRow("char in the middle") << middle << 4 << c << "at"
                                        << "0" << 4;
    QTest::newRow("the line break") << middle << 0 << c << "at"
                                    << "\n"
                                    << 0;
    QTest::newRow("line in the middle") << middle << 4 << l << "at"
                                        << "150000 151000\n"
                                        << 1;
    // The line above has 13 characters and its break, which is the marker's first character: it
    // runs from -13 up to and including 0.
    QTest::newRow("line before") << middle << 4 << l << "before"
                                 << "149999 150999\n"
                                 << -13;
    // A paragraph is a whole line of the record, however many rows it wraps into, so the long line
    // comes back in one piece. A line boundary would give only its first row.
    QTest::newRow("paragraph after") << middle << 4 << p << "after" << QString(longLine) + '\n'
                                     << 15;

    // The space after a sentence belongs to it: the first one has 21 characters and a space, so
    // the second starts at 22.
    const QByteArray sentences = "Sentence one";
    QTest::newRow("sentence at") << sentences << 3 << s << "at"
                                 << "Sentence one is here. " << 0;
    QTest::newRow("sentence after") << sentences << 3 << s << "after"
                                    << "Is this two? " << 22;

    // An empty marker stands for the end of the record, one past its last character. The dot is
    // then at -2 and its line break at -1, and nothing is to be found at or after 0.
    const QByteArray end;
    QTest::newRow("char at the end") << end << 0 << c << "at"
                                     << "" << 0;
    QTest::newRow("char before the end") << end << 0 << c << "before"
                                         << "\n"
                                         << -1;
    QTest::newRow("line at the end") << end << 0 << l << "at"
                                     << "" << 0;
    QTest::newRow("line before the end") << end << 0 << l << "before"
                                         << ".\n"
                                         << -2;
    QTest::newRow("word at the dot") << end << -2 << w << "at"
                                     << "." << -2;
    QTest::newRow("word after the dot") << end << -2 << w << "after"
                                        << "\n"
                                        << -1;
    QTest::newRow("nothing after the end") << end << 0 << w << "after"
                                           << "" << 0;
}

// Each answer reads only the line it concerns: on a record of megabytes it is right and comes
// at once. Reading the whole record for each would take far longer than the bound.
void tst_PaneAccessible::textQueries()
{
    QFETCH(QByteArray, marker);
    QFETCH(int, delta);
    QFETCH(int, boundary);
    QFETCH(QString, side);
    QFETCH(QString, expected);
    QFETCH(int, startDelta);

    BigList &f = *m_big;
    // The marker is sought in the bytes, and the first match counts; characterAt() then turns its
    // place into the character offset that the interface takes.
    const qsizetype byte = marker.isEmpty() ? f.record.size() : f.record.indexOf(marker);
    QVERIFY(byte >= 0);
    const int offset = f.characterAt(byte) + delta;
    QAccessibleTextInterface *text
        = QAccessible::queryAccessibleInterface(&f.memo)->textInterface();
    QVERIFY(text);

    const auto type = QAccessible::TextBoundaryType(boundary);
    int start = -1;
    int end = -1;
    QString answer;
    QElapsedTimer timer;
    timer.start();
    if (side == QLatin1String("at"))
        answer = text->textAtOffset(offset, type, &start, &end);
    else if (side == QLatin1String("before"))
        answer = text->textBeforeOffset(offset, type, &start, &end);
    else
        answer = text->textAfterOffset(offset, type, &start, &end);
    // Read before the comparisons, so that the bound covers the query alone.
    const qint64 took = timer.elapsed();

    QCOMPARE(answer, expected);
    QVERIFY2(took < 50, qPrintable(QStringLiteral("%1 ms").arg(took)));
    if (!expected.isEmpty()) {
        // For "line before", with the marker at M, the query is made at M + 4 and the answer must
        // run from M - 13 to M + 1. Reading that range back through text() shows that the offsets
        // and the answer agree.
        QCOMPARE(start, f.characterAt(byte) + startDelta);
        QCOMPARE(end, start + expected.size());
        QCOMPARE(text->text(start, end), expected);
    }
    // This bound also covers the fixture's characterAt(), which counts the line breaks of the
    // whole record within the same 50 ms.
    timer.start();
    QCOMPARE(text->characterCount(), f.characterAt(f.record.size()));
    QVERIFY(timer.elapsed() < 50);
}

// A line for a tool is a row on the screen: the rows of the long line as the pane paints them,
// its line break with its last row.
void tst_PaneAccessible::linesAreRowsAsPainted()
{
    BigList &f = *m_big;
    QAccessibleTextInterface *text
        = QAccessible::queryAccessibleInterface(&f.memo)->textInterface();
    const qsizetype lineStart = f.record.indexOf(longLine);
    const int line = f.transcript.lineAt(lineStart);
    // The scroll bar counts rows, so this puts the long line's first row at the top. All its rows
    // must fit on one page, as only painted rows are collected and the last of them is taken for
    // the line's end.
    f.memo.verticalScrollBar()->setValue(int(f.memo.rowLayout().rowOf(lineStart)));
    QPixmap picture(f.memo.viewport()->size());
    f.memo.viewport()->render(&picture);
    QStringList painted;
    for (const PaintedRow &r : f.memo.paintedRows()) {
        if (r.line == line)
            painted << QString::fromLatin1(longLine.sliced(r.from, r.to - r.from));
    }
    // More than two rows, so that there is at least one between the first and the last.
    QVERIFY(painted.size() > 2);
    painted.last() += QLatin1Char('\n');

    // Hides the list of events of the same name: these are the answers to the queries.
    QStringList told;
    int start = f.characterAt(lineStart);
    int end = 0;
    for (int i = 0; i < painted.size(); ++i) {
        // Each query is made one character into a row and overwrites `start` and `end`; the end it
        // returns is where the next row must start. A gap or an overlap between rows would
        // therefore show up in the texts.
        told << text->textAtOffset(start + 1, QAccessible::LineBoundary, &start, &end);
        start = end;
    }
    QCOMPARE(told, painted);
}

// Anchor and position are bytes, the offsets in the events characters. The record is "+OK АБВ" CR
// LF "def" CR LF, so the letters are at 4 to 6 in both, the break is bytes 7 and 8 but character
// 7, and "d" is byte 9 but character 8, as the typing row shows.
void tst_PaneAccessible::editsAreTold_data()
{
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("position");
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QStringList>("events");

    QTest::newRow("Backspace") << 6 << 6 << QKeySequence(Qt::Key_Backspace)
                               << QStringList { "removed 5 Б" };
    QTest::newRow("Delete at a line end")
        << 7 << 7 << QKeySequence(Qt::Key_Delete) << QStringList { "removed 7 \n" };
    QTest::newRow("Delete a selection") << 4 << 9 << QKeySequence(Qt::Key_Delete)
                                        << QStringList { "removed 4 АБВ\n", "selection 4 4" };
    QTest::newRow("Shift+Right") << 2 << 2 << QKeySequence(QStringLiteral("Shift+Right"))
                                 << QStringList { "selection 2 3" };
    QTest::newRow("Shift+Left back")
        << 2 << 3 << QKeySequence(QStringLiteral("Shift+Left")) << QStringList { "selection 2 2" };
    // record() keeps only removals, insertions and selection changes, so the empty list says
    // nothing about other events, such as a caret move.
    QTest::newRow("Right, no selection") << 2 << 2 << QKeySequence(Qt::Key_Right) << QStringList {};
    QTest::newRow("typing") << 9 << 9 << QKeySequence(Qt::Key_X) << QStringList { "inserted 8 x" };
}

// Deletions and selection changes reach the tools as events, with the text and offsets.
void tst_PaneAccessible::editsAreTold()
{
    QFETCH(int, anchor);
    QFETCH(int, position);
    QFETCH(QKeySequence, keys);
    QFETCH(QStringList, events);

    PaneFixture f;
    f.transcript.addLine("+OK \xc0\xc1\xc2");
    f.transcript.addLine("def");
    f.memo.setFocus();
    f.memo.select(anchor, position);
    // Cleared only after the record is filled and the selection made, so that events from the
    // setup are not compared with those of the key.
    told.clear();
    QTest::keySequence(&f.memo, keys);
    QCOMPARE(told, events);
}

// A tool edits the text through the editable text interface, in characters.
void tst_PaneAccessible::toolsEdit()
{
    PaneFixture f;
    f.transcript.addLine("+OK abc");
    f.transcript.addLine("def");
    QAccessibleEditableTextInterface *edit
        = QAccessible::queryAccessibleInterface(&f.memo)->editableTextInterface();
    QVERIFY(edit);
    // Takes out "ab", the end being exclusive. What is left of the line is five characters and its
    // break, so the "d" of the next line is character 6 but byte 7.
    edit->deleteText(4, 6);
    QCOMPARE(f.transcript.bytes(), QByteArray("+OK c\r\ndef\r\n"));
    // The inserted text is converted on its way in: the letter becomes its one Windows-1251 byte
    // and "\n" becomes CR LF.
    edit->insertText(6, QStringLiteral("Ж\n"));
    QCOMPARE(f.transcript.bytes(), QByteArray("+OK c\r\n\xc6\r\ndef\r\n"));
    // The new text may differ in length from what it replaces: three characters give way to four.
    edit->replaceText(0, 3, QStringLiteral("-ERR"));
    QCOMPARE(f.transcript.bytes(), QByteArray("-ERR c\r\n\xc6\r\ndef\r\n"));
}

QTEST_MAIN(tst_PaneAccessible)
#include "tst_pane_accessible.moc"
