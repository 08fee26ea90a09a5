// The pane's editor without a widget: the column Up and Down keep to, which every other move and
// every edit forgets, and the caret and the undo history when the record changes under them.

#include "transcript.h"
#include "transcript_editor.h"

#include <QTest>

class tst_TranscriptEditor : public QObject {
    Q_OBJECT
private slots:
    void steps_data();
    void steps();
};

void tst_TranscriptEditor::steps_data()
{
    // Steps: "vertical P X" moves to P keeping to the column X, "move P" as a key does, "click P"
    // as the pointer does, "select A P", "type TEXT", "backspace", "undo", "receive BYTES" (a
    // change not made by the editor, at the record's end).
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("caret");
    QTest::addColumn<qreal>("goalX");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("canUndo");

    const QByteArray r = "abc\r\ndef";
    using L = QStringList;
    QTest::newRow("a vertical move keeps its column")
        << r << L { "vertical 7 12.5" } << 7 << 7 << 12.5 << r << false;
    QTest::newRow("another vertical move keeps the new one")
        << r << L { "vertical 7 12.5", "vertical 1 3" } << 1 << 1 << 3.0 << r << false;
    QTest::newRow("a key move forgets it")
        << r << L { "vertical 7 12.5", "move 6" } << 6 << 6 << -1.0 << r << false;
    QTest::newRow("a click forgets it")
        << r << L { "vertical 7 12.5", "click 1" } << 1 << 1 << -1.0 << r << false;
    QTest::newRow("a selection forgets it")
        << r << L { "vertical 7 12.5", "select 0 2" } << 0 << 2 << -1.0 << r << false;
    QTest::newRow("typing forgets it") << r << L { "vertical 7 12.5", "type x" } << 8 << 8 << -1.0
                                       << QByteArray("abc\r\ndexf") << true;
    QTest::newRow("a deletion forgets it") << r << L { "vertical 7 12.5", "backspace" } << 6 << 6
                                           << -1.0 << QByteArray("abc\r\ndf") << true;
    QTest::newRow("an undo forgets it")
        << r << L { "type x", "vertical 2 3", "undo" } << 0 << 0 << -1.0 << r << false;
    QTest::newRow("a caret inside CR LF goes after it")
        << r << L { "select 4 4" } << 5 << 5 << -1.0 << r << false;

    QTest::newRow("a caret at the end follows a received block")
        << r << L { "move 8", "receive xy" } << 10 << 10 << -1.0 << r + "xy" << false;
    QTest::newRow("a caret elsewhere stays")
        << r << L { "move 1", "receive xy" } << 1 << 1 << -1.0 << r + "xy" << false;
    QTest::newRow("a selection to the end grows with it")
        << r << L { "select 5 8", "receive xy" } << 5 << 10 << -1.0 << r + "xy" << false;
    QTest::newRow("a received block ends undo")
        << r << L { "type x", "receive y" } << 1 << 1 << -1.0 << "x" + r + "y" << false;
}

void tst_TranscriptEditor::steps()
{
    QFETCH(QByteArray, record);
    QFETCH(QStringList, steps);
    QFETCH(int, anchor);
    QFETCH(int, caret);
    QFETCH(qreal, goalX);
    QFETCH(QByteArray, after);
    QFETCH(bool, canUndo);

    Transcript transcript;
    transcript.replaceBytes(0, transcript.size(), record);
    TranscriptEditor editor;
    editor.setTranscript(&transcript);
    for (const QString &step : steps) {
        const QStringList w = step.split(QLatin1Char(' '));
        const auto n = [&](int i) { return w.at(i).toLongLong(); };
        if (w[0] == QLatin1String("vertical"))
            editor.moveVertically(n(1), false, w.at(2).toDouble());
        else if (w[0] == QLatin1String("move"))
            editor.moveTo(n(1), false);
        else if (w[0] == QLatin1String("click"))
            editor.setCursor(n(1), false);
        else if (w[0] == QLatin1String("select"))
            editor.select(n(1), n(2));
        else if (w[0] == QLatin1String("type"))
            editor.insertText(w.at(1), TranscriptUndo::Kind::Typing);
        else if (w[0] == QLatin1String("backspace"))
            editor.deleteBackward();
        else if (w[0] == QLatin1String("undo"))
            editor.undo();
        else if (w[0] == QLatin1String("receive"))
            transcript.replaceBytes(transcript.size(), transcript.size(), w.at(1).toLatin1());
        else
            QFAIL(qPrintable(step));
    }
    QCOMPARE(editor.anchorPosition(), anchor);
    QCOMPARE(editor.cursorPosition(), caret);
    QCOMPARE(editor.goalX(), goalX);
    QCOMPARE(transcript.bytes(), after);
    QCOMPARE(editor.isUndoAvailable(), canUndo);
}

QTEST_GUILESS_MAIN(tst_TranscriptEditor)
#include "tst_transcript_editor.moc"
