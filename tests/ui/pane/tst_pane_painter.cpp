// The pane's rows as painted: stand-ins in their colour and as framed names, against the
// background and the selection.

#include "Main.h"
#include "cp1251.h"
#include "pane_fixture.h"
#include "rows_laid_out.h"
#include "stand_in_label.h"
#include "tools_listening.h"
#include "transcript.h"
#include "transcript_layout.h"
#include "transcript_memo.h"
#include "transcript_painter.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <memory>

namespace {

// Where a picture of the pane has ink (anything darker than half way to black) within `area`:
// its bounding box, and how many pixels of each row and column of the box are inked.
struct Ink {
    QRect box;
    QList<int> perRow;
    QList<int> perColumn;
};

Ink inkIn(const QImage &picture, const QRect &area)
{
    Ink ink;
    const auto inked = [&](int x, int y) { return qGray(picture.pixel(x, y)) < 160; };
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (inked(x, y))
                ink.box |= QRect(x, y, 1, 1);
    for (int y = ink.box.top(); y <= ink.box.bottom() && !ink.box.isEmpty(); ++y) {
        int n = 0;
        for (int x = ink.box.left(); x <= ink.box.right(); ++x)
            n += inked(x, y);
        ink.perRow.append(n);
    }
    for (int x = ink.box.left(); x <= ink.box.right() && !ink.box.isEmpty(); ++x) {
        int n = 0;
        for (int y = ink.box.top(); y <= ink.box.bottom(); ++y)
            n += inked(x, y);
        ink.perColumn.append(n);
    }
    return ink;
}

} // namespace

namespace {

QPalette fusionPalette()
{
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion->standardPalette();
}

QPalette withColours(QPalette p, QColor base, QColor text, QColor highlight, QColor highlighted)
{
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, highlighted);
    return p;
}

} // namespace

class tst_PanePainter : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void standInsInTheirColour();
    void standInsAsFramedNames();
    void pictureOfNulCrLf();
    void standInContrast_data();
    void standInContrast();
    void selectedStandInPainted_data();
    void selectedStandInPainted();
};

void tst_PanePainter::initTestCase() { listenAsTools(); }

void tst_PanePainter::standInsInTheirColour()
{
    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.memo.setFont(TForm1::windowFont());
    f.transcript.addLine(QByteArray("HHHH\0\0\0\x7fHHHH", 12));
    f.memo.select(0, 0);
    f.memo.clearFocus();
    const QImage image = f.memo.viewport()->grab().toImage();
    const int top = 4;
    const int bottom = 4 + f.memo.rowHeight();
    // The columns the plain text and the stand-ins take.
    const int plainEnd = f.memo.positionRect(4).x();
    const int standInEnd = f.memo.positionRect(8).x();
    const int lastEnd = f.memo.positionRect(12).x();
    const QColor mark = standInColor(f.memo.palette(), false);
    const auto tinted = [&](int from, int to) {
        int n = 0;
        for (int y = top; y < bottom; ++y) {
            for (int x = from; x < to; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Tinted like the mark: red well above blue, as the mark is.
                if (c.red() - c.blue() > 60 && mark.red() - mark.blue() > 60)
                    ++n;
            }
        }
        return n;
    };
    QCOMPARE(tinted(4, plainEnd), 0);
    QVERIFY(tinted(plainEnd, standInEnd) > 20);
    QCOMPARE(tinted(standInEnd, lastEnd), 0);
    // Still one character per byte.
    QCOMPARE(f.memo.toPlainText().size(), 12 + 1);
}

// Every byte that shows as a stand-in (NUL, lone CR, lone LF, the other control bytes, DEL,
// 0x98) is painted in the window's font as its short name in a frame: the frame closed on all
// four sides, the letters inside it as tall as the text's capitals, and no two bytes alike.
void tst_PanePainter::standInsAsFramedNames()
{
    PaneFixture f;
    f.memo.setFont(TForm1::windowFont());
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    QList<int> standIns;
    for (int b = 0; b < 256; ++b)
        if (Cp1251Table::get().isStandIn(uchar(b)))
            standIns.append(b);
    QCOMPARE(standIns.size(), 0x20 - 1 + 2); // the control bytes but tab, 0x7f, 0x98

    QList<QImage> labels;
    for (const int b : std::as_const(standIns)) {
        f.transcript.clear();
        f.transcript.appendBlock(QByteArray("H") + char(b) + "H");
        // The caret out of the way, after the record.
        f.memo.select(f.transcript.size(), f.transcript.size());
        const QImage picture = f.memo.viewport()->grab().toImage();
        // The first row's band, from the first H to the second.
        const TranscriptLayout &layout = f.memo.rowLayout();
        const QRect band(0, 4, picture.width(), layout.rowHeight()); // below the pane's margin
        const int h = f.memo.positionRect(0).x();
        const int left = f.memo.positionRect(1).x();
        const int right = f.memo.positionRect(2).x();
        const QByteArray what
            = QByteArray::number(b, 16) + " as " + standin::name(uchar(b)).toLatin1();

        const Ink capital = inkIn(picture, QRect(h, band.y(), left - h, band.height()));
        const Ink ink = inkIn(picture, QRect(left, band.y(), right - left, band.height()));
        QVERIFY2(!capital.box.isEmpty() && !ink.box.isEmpty(), what);
        // The frame: full columns at both ends, full rows at top and bottom.
        const int tall = ink.box.height();
        const int wide = ink.box.width();
        QVERIFY2(ink.perColumn.first() == tall && ink.perColumn.last() == tall, what);
        QVERIFY2(ink.perRow.first() == wide && ink.perRow.last() == wide, what);
        QVERIFY2(tall > capital.box.height(), what);
        // The letters inside it, as tall as the capital H beside it.
        const Ink letters = inkIn(picture, ink.box.adjusted(1, 1, -1, -1));
        QVERIFY2(!letters.box.isEmpty(), what);
        // (Round letters may reach a pixel past the capitals' height, as in any text.)
        QVERIFY2(letters.box.height() >= capital.box.height()
                && letters.box.height() <= capital.box.height() + 1,
            what + ": letters " + QByteArray::number(letters.box.height()) + " px, capitals "
                + QByteArray::number(capital.box.height()) + " px");
        const QImage drawn = picture.copy(ink.box);
        for (qsizetype k = 0; k < labels.size(); ++k)
            QVERIFY2(
                labels[k] != drawn, what + " looks like " + QByteArray::number(standIns[k], 16));
        labels.append(drawn);
    }
}

// A reply with a NUL byte, a lone CR and a lone LF as the window's pane shows it, written to
// pane-nul-cr-lf.png beside the test for a person to look at.
void tst_PanePainter::pictureOfNulCrLf()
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

void tst_PanePainter::standInContrast_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<QColor>("unselected"); // where known: the orange of old

    const QPalette fusion = fusionPalette();
    QTest::newRow("Fusion") << fusion << QColor(0xc0, 0x50, 0x00);
    QTest::newRow("application's") << QApplication::palette() << QColor();
    QTest::newRow("dark") << withColours(
        fusion, QColor(42, 42, 42), Qt::white, QColor(42, 130, 218), Qt::white)
                          << QColor();
    QTest::newRow("mid grey") << withColours(
        fusion, QColor(0x76, 0x76, 0x76), Qt::black, QColor(0x80, 0x80, 0x80), Qt::white)
                              << QColor();
    QTest::newRow("black, white selection")
        << withColours(fusion, Qt::black, Qt::white, Qt::white, Qt::black) << QColor();
    QTest::newRow("selection in the orange itself") << withColours(fusion, Qt::white, Qt::black,
        QColor(0xc0, 0x50, 0x00), Qt::white) << QColor(0xc0, 0x50, 0x00);
}

// Stand-ins stand out at least 4.5:1 from what they are drawn on, selected or not, and stay an
// orange, told apart from the text around them.
void tst_PanePainter::standInContrast()
{
    QFETCH(QPalette, palette);
    QFETCH(QColor, unselected);

    // The measure itself, on figures WCAG's own examples give.
    QCOMPARE(contrastRatio(Qt::black, Qt::white), 21.0);
    QCOMPARE(qRound(contrastRatio(QColor(0x76, 0x76, 0x76), Qt::white) * 100), 454);
    // What the selection used to look like: the orange on Fusion's blue, 1.3:1.
    QCOMPARE(qRound(contrastRatio(QColor(0xc0, 0x50, 0x00), QColor(0x30, 0x8c, 0xc6)) * 100), 130);

    for (const bool selected : { false, true }) {
        const QColor background = palette.color(selected ? QPalette::Highlight : QPalette::Base);
        const QColor text = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        const QColor c = standInColor(palette, selected);
        const qreal ratio = contrastRatio(c, background);
        QVERIFY2(ratio >= 4.5,
            qPrintable(QStringLiteral("%1 on %2: %3").arg(c.name(), background.name()).arg(ratio)));
        QVERIFY(c != text);
        QVERIFY2(qAbs(c.hslHue() - 25) <= 3, qPrintable(c.name()));
    }
    if (unselected.isValid())
        QCOMPARE(standInColor(palette, false), unselected);
}

void tst_PanePainter::selectedStandInPainted_data() { standInContrast_data(); }

// The painted pixels of selected stand-ins are in the colour chosen for them, and none in the
// colour of unselected ones.
void tst_PanePainter::selectedStandInPainted()
{
    QFETCH(QPalette, palette);

    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.memo.setPalette(palette);
    // Large and without smoothing, so that the glyphs' pixels are the pen's colour.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(24);
    font.setStyleStrategy(QFont::NoAntialias);
    f.memo.setFont(font);
    f.transcript.addLine(QByteArray("HH\0\x01\x02HH", 7));
    f.memo.select(0, 7);
    f.memo.clearFocus();
    const QImage image = f.memo.viewport()->grab().toImage();
    const QPalette painted = f.memo.palette();
    const QRgb chosen = standInColor(painted, true).rgb();
    const QRgb unselected = standInColor(painted, false).rgb();
    const QRgb highlight = painted.color(QPalette::Highlight).rgb();
    int inChosen = 0;
    int inUnselected = 0;
    int other = 0;
    const int top = f.memo.positionRect(2).top();
    for (int y = top; y < top + f.memo.rowHeight(); ++y) {
        for (int x = f.memo.positionRect(2).x(); x < f.memo.positionRect(5).x(); ++x) {
            const QRgb c = image.pixel(x, y);
            if (c == chosen)
                ++inChosen;
            else if (c == highlight)
                continue;
            else if (c == unselected)
                ++inUnselected;
            else
                ++other;
        }
    }
    QVERIFY2(inChosen > 20, qPrintable(QString::number(inChosen)));
    QCOMPARE(inUnselected, 0);
    QCOMPARE(other, 0);
}

QTEST_MAIN(tst_PanePainter)
#include "tst_pane_painter.moc"
