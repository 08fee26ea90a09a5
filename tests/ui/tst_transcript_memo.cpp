#include "Main.h"
#include "rows_laid_out.h"
#include "texts.h"
#include "transcript.h"
#include "transcript_memo.h"

#include <QDir>
#include <QGlyphRun>
#include <QImage>
#include <QRawFont>
#include <QTest>
#include <QTextLayout>

namespace {

QByteArray allBytes()
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    return all;
}

struct Fixture {
    Transcript transcript;
    TranscriptMemo memo;
    Fixture()
    {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(11);
        memo.setFont(font);
        memo.resize(408, 300);
        memo.setTranscript(&transcript);
        memo.show();
    }
};

} // namespace

class tst_TranscriptMemo : public QObject {
    Q_OBJECT
private slots:
    void standIns_data();
    void standIns();
    void everyByteRoundTrips();
    void countsRowsAsShown_data();
    void countsRowsAsShown();
    void resizeRecounts();
    void changesWhileCounting_data();
    void changesWhileCounting();
    void typingJoinsTheRecord_data();
    void typingJoinsTheRecord();
    void followsClear();

    void standInsHaveGlyphsOfTheirOwn();
    void standInRowsInTheWindowFont_data();
    void standInRowsInTheWindowFont();
    void pictureOfNulCrLf();
};

void tst_TranscriptMemo::standIns_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain") << QByteArray("+OK ready") << QStringLiteral("+OK ready");
    QTest::newRow("Cyrillic") << QByteArray("\xCE\x4B!") << QStringLiteral("ОK!");
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QStringLiteral("a\u2400b");
    QTest::newRow("lone CR") << QByteArray("a\rb") << QStringLiteral("a\u240Db");
    QTest::newRow("lone LF") << QByteArray("a\nb") << QStringLiteral("a\u240Ab");
    QTest::newRow("tab shows as a tab") << QByteArray("a\tb") << QStringLiteral("a\tb");
    QTest::newRow("DEL") << QByteArray("\x7f") << QStringLiteral("\u2421");
    QTest::newRow("undefined 0x98") << QByteArray("\x98") << QStringLiteral("\uFFFD");
    QTest::newRow("euro 0x88") << QByteArray("\x88") << QStringLiteral("€");
}

void tst_TranscriptMemo::standIns()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, shown);
    QCOMPARE(TranscriptMemo::render(line), shown);
    QCOMPARE(TranscriptMemo::unrender(shown), line);
}

void tst_TranscriptMemo::everyByteRoundTrips()
{
    Fixture f;
    const QByteArray all = allBytes();
    f.transcript.appendBlock(all);
    f.transcript.appendBlock("\r\n" + all + "\r\r\n\n");
    const QString shown = f.memo.toPlainText();
    // One character on the screen for every byte, a line break for every CR LF pair.
    QCOMPARE(shown.size(), 256 + 1 + 1 + 256 + 2 + 1 + 1);
    QCOMPARE(TranscriptMemo::unrender(
                 QString(shown).replace(QLatin1Char('\n'), QChar::ParagraphSeparator)),
        f.transcript.bytes());
    // What the pane paints is that text, row by row.
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.memo.viewport()->repaint();
    QString painted;
    for (const auto &r : f.memo.paintedRows()) {
        if (!painted.isEmpty() && r.from == 0)
            painted += QLatin1Char('\n');
        painted
            += TranscriptMemo::render(f.transcript.lineView(r.line).sliced(r.from, r.to - r.from));
    }
    QCOMPARE(painted, shown);
    QCOMPARE(f.transcript.bytes(), all + "\r\n\r\n" + all + "\r\r\n\n\r\n");
}

void tst_TranscriptMemo::countsRowsAsShown_data()
{
    QTest::addColumn<QList<QByteArray>>("blocks");

    const QByteArray words = "The quick brown fox jumps over the lazy dog and keeps on running ";
    const QByteArray base64(76, 'W');
    using L = QList<QByteArray>;
    QTest::newRow("short lines") << L { "+OK POP3 ready\r\n", "+OK\r\n" };
    QTest::newRow("words wrap") << L { words + words + words + words };
    QTest::newRow("no spaces wrap anywhere") << L { base64 + base64 + base64 };
    QTest::newRow("many 76-byte lines") << L { (base64 + "\r\n").repeated(50) };
    QTest::newRow("trailing spaces") << L { "abc" + QByteArray(300, ' ') };
    QTest::newRow("Cyrillic words") << L { QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2 ").repeated(60) };
    QTest::newRow("stand-ins and tabs") << L { QByteArray("\0\r\n\t\x98", 5).repeated(70) };
    QTest::newRow("block split mid-line") << L { words.repeated(3), words.repeated(5) + "\r\n" };
    QTest::newRow("large blocks") << L { (base64 + "\r\n").repeated(900),
        (words + "\r\n").repeated(400) + words, QByteArray("\xcf\xf0\xe8 \0\r").repeated(9000) };
}

void tst_TranscriptMemo::countsRowsAsShown()
{
    QFETCH(QList<QByteArray>, blocks);
    Fixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    for (const QByteArray &b : blocks)
        f.transcript.appendBlock(b);
    QVERIFY(f.transcript.lineCount() >= blocks.size());
    QString why;
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo, &why));
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void tst_TranscriptMemo::resizeRecounts()
{
    Fixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.appendBlock(QByteArray("word ").repeated(200));
    const int wide = f.transcript.lineCount();
    f.memo.resize(200, 300);
    QTRY_VERIFY(f.transcript.lineCount() > wide);
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_TranscriptMemo::changesWhileCounting_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("resize") << QStringLiteral("resize");
    QTest::newRow("font") << QStringLiteral("font");
    QTest::newRow("line added") << QStringLiteral("line");
    QTest::newRow("typed") << QStringLiteral("typed");
    QTest::newRow("clear") << QStringLiteral("clear");
    QTest::newRow("another block") << QStringLiteral("block");
}

// A large block, then another change; the count must come out as the pane shows the result.
void tst_TranscriptMemo::changesWhileCounting()
{
    QFETCH(QString, change);
    Fixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    const QByteArray block = QByteArray("Lorem ipsum dolor sit amet, consectetur adipiscing elit, "
                                        "sed do eiusmod tempor incididunt ut labore\r\n")
                                 .repeated(3000);
    f.transcript.appendBlock(block);
    if (change == QLatin1String("resize")) {
        f.memo.resize(250, 300);
    } else if (change == QLatin1String("font")) {
        QFont font = f.memo.font();
        font.setPixelSize(14);
        f.memo.setFont(font);
    } else if (change == QLatin1String("line")) {
        f.transcript.addLine("+OK");
    } else if (change == QLatin1String("typed")) {
        f.memo.setFocus();
        QTest::keyClick(&f.memo, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(&f.memo, QStringLiteral("typed words"));
        QVERIFY(f.transcript.bytes().endsWith("\r\ntyped words"));
    } else if (change == QLatin1String("clear")) {
        f.transcript.clear();
        QCOMPARE(f.transcript.lineCount(), 0);
    } else {
        f.transcript.appendBlock(block);
    }
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_TranscriptMemo::typingJoinsTheRecord_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("keys"); // typed at the end; '\n' presses Enter, '\b' Backspace
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("text at the end")
        << QByteArray("+OK") << QStringLiteral("hi") << QByteArray("+OK\r\nhi");
    QTest::newRow("Enter is CR LF")
        << QByteArray("a") << QStringLiteral("b\nc") << QByteArray("a\r\nb\r\nc");
    QTest::newRow("Cyrillic typed")
        << QByteArray("a") << QStringLiteral("Жж") << QByteArray("a\r\n\xC6\xE6");
    QTest::newRow("outside the code page")
        << QByteArray("a") << QStringLiteral("中x") << QByteArray("a\r\n?x");
    QTest::newRow("Backspace joins lines")
        << QByteArray("a") << QStringLiteral("\bb") << QByteArray("ab");
    // Joining a lone CR with a lone LF makes a real line break.
    QTest::newRow("CR meets LF") << QByteArray("x\r\r\n\ny") << QStringLiteral("") << QByteArray();
}

void tst_TranscriptMemo::typingJoinsTheRecord()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, keys);
    QFETCH(QByteArray, after);

    Fixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine(before);
    f.memo.setFocus();
    if (after.isEmpty()) {
        // Delete the line break between "x␍" and "␊y".
        f.memo.select(f.transcript.lineEnd(0), f.transcript.lineEnd(0));
        QTest::keyClick(&f.memo, Qt::Key_Delete);
        QCOMPARE(f.transcript.bytes(), QByteArray("x\r\ny\r\n"));
        QCOMPARE(f.memo.toPlainText(), QStringLiteral("x\ny\n"));
        QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
        return;
    }
    QTest::keyClick(&f.memo, Qt::Key_End, Qt::ControlModifier);
    for (const QChar c : keys) {
        if (c == QLatin1Char('\n'))
            QTest::keyClick(&f.memo, Qt::Key_Return);
        else if (c == QLatin1Char('\b'))
            QTest::keyClick(&f.memo, Qt::Key_Backspace);
        else
            QTest::sendKeyEvent(QTest::Click, &f.memo, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    QCOMPARE(f.transcript.bytes(), after);
    QCOMPARE(TranscriptMemo::unrender(
                 f.memo.toPlainText().replace(QLatin1Char('\n'), QChar::ParagraphSeparator)),
        after);
    QCOMPARE(f.memo.cursorPosition(), after.size());
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

void tst_TranscriptMemo::followsClear()
{
    Fixture f;
    f.transcript.appendBlock("+OK\r\n");
    f.transcript.clear();
    QCOMPARE(f.memo.toPlainText(), QString());
    f.transcript.appendBlock("x");
    QCOMPARE(f.memo.toPlainText(), QStringLiteral("x\n"));
}

namespace {

// How one character of the pane is drawn: the font Qt picked for it (the pane's font or one it
// falls back to), the glyph in that font, and the glyph's picture at the pane's size.
struct Drawn {
    QString family;
    quint32 glyph = 0;
    QImage picture;
    QImage missing; // that font's missing-glyph box
};

Drawn drawn(const QString &text, const QFont &font)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    Drawn d;
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.size() != 1 || runs.first().glyphIndexes().size() != 1)
        return d;
    const QRawFont raw = runs.first().rawFont();
    d.family = raw.familyName();
    d.glyph = runs.first().glyphIndexes().first();
    d.picture = raw.alphaMapForGlyph(d.glyph, QRawFont::PixelAntialiasing);
    d.missing = raw.alphaMapForGlyph(0, QRawFont::PixelAntialiasing);
    return d;
}

bool hasInk(const QImage &picture)
{
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (qAlpha(picture.pixel(x, y)) != 0 || qGray(picture.pixel(x, y)) != 0)
                return true;
        }
    }
    return false;
}

} // namespace

// Every byte that shows as a stand-in (NUL, lone CR, lone LF, the other control bytes, DEL,
// 0x98) must be drawn with a glyph of its own in the font the window gives the pane, whichever
// font Qt falls back to for it: never the missing-glyph box, never the picture of another byte.
void tst_TranscriptMemo::standInsHaveGlyphsOfTheirOwn()
{
    TForm1 form;
    const QFont font = form.Memo1->font();
    QMap<int, Drawn> shown; // byte -> how it is drawn
    QList<int> standIns;
    for (int b = 0; b < 256; ++b) {
        const QByteArray byte(1, char(b));
        const QString text = TranscriptMemo::render(byte);
        // Blank characters (space, tab, no-break space, soft hyphen) have no picture to tell.
        if (text.at(0).isSpace() || text.at(0) == QChar(0xad))
            continue;
        shown.insert(b, drawn(text, font));
        if (text != texts::fromCp1251(byte))
            standIns.append(b);
    }
    QCOMPARE(standIns.size(), 0x20 - 1 + 2); // the control bytes but tab, 0x7f, 0x98

    for (const int b : std::as_const(standIns)) {
        const Drawn &d = shown[b];
        const QByteArray what = QByteArray::number(b, 16) + " in " + d.family.toUtf8();
        QVERIFY2(d.glyph != 0, what);
        QVERIFY2(hasInk(d.picture), what);
        QVERIFY2(d.picture != d.missing, what);
        for (auto other = shown.cbegin(); other != shown.cend(); ++other) {
            if (other.key() != b)
                QVERIFY2(other->picture != d.picture,
                    what + " looks like " + QByteArray::number(other.key(), 16));
        }
    }
}

void tst_TranscriptMemo::standInRowsInTheWindowFont_data()
{
    QTest::addColumn<QByteArray>("block");

    QByteArray standIns;
    for (int b = 0; b < 0x20; ++b)
        standIns += char(b);
    standIns += "\x7f\x98 ";
    QTest::newRow("every stand-in, wrapping") << standIns.repeated(20);
    QTest::newRow("words between stand-ins")
        << QByteArrayLiteral("+OK a\0b\rc\nd ").repeated(60) + "\r\n";
    QTest::newRow("large block") << (standIns + "word word\r\n").repeated(700);
}

// The row count stays exact for the stand-ins in the window's own font, whose fallback font
// draws them.
void tst_TranscriptMemo::standInRowsInTheWindowFont()
{
    QFETCH(QByteArray, block);
    Fixture f;
    f.memo.setFont(TForm1::windowFont());
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.appendBlock(block);
    f.transcript.appendBlock(block);
    QCOMPARE(f.transcript.lineCount(), rowsLaidOut(f.memo));
}

// A reply with a NUL byte, a lone CR and a lone LF as the window's pane shows it, written to
// pane-nul-cr-lf.png beside the test for a person to look at.
void tst_TranscriptMemo::pictureOfNulCrLf()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    Transcript &t = *form.Memo1->transcript();
    t.appendBlock(QByteArrayLiteral("+OK NUL:\0 CR:\r LF:\n end\r\n"));
    t.appendBlock(QByteArrayLiteral("-ERR \0\0 \r\r \n\n end\r\n"));
    const QString shown = form.Memo1->toPlainText();
    QVERIFY2(
        shown.contains(QStringLiteral("NUL:\u2400 CR:\u240d LF:\u240a end")), qPrintable(shown));
    QCOMPARE(t.lineCount(), rowsLaidOut(*form.Memo1));
    const QString path = QDir(QCoreApplication::applicationDirPath())
                             .absoluteFilePath(QStringLiteral("pane-nul-cr-lf.png"));
    QVERIFY(form.Memo1->grab().save(path));
    qInfo("picture of the pane: %s", qPrintable(path));
}

QTEST_MAIN(tst_TranscriptMemo)
#include "tst_transcript_memo.moc"
