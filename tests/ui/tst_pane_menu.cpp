// The pane's context menu (its entries as Qt enables them, and the ways it opens) and the colours
// stand-ins are drawn in.

#include "pane_fixture.h"
#include "transcript_painter.h"
#include "tst_pane_habits.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <memory>

// A row sets the record, selection, clipboard and keys. It then gives the object names of the
// enabled entries in menu order, the entry to choose and the record's bytes afterwards. With no
// entry to choose, the bytes show what the keys alone did.
void tst_PaneHabits::menuEntriesEnabled_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QStringList>("keys"); // pressed before the menu opens
    QTest::addColumn<QStringList>("enabled");
    QTest::addColumn<QString>("trigger"); // the entry then chosen
    QTest::addColumn<QByteArray>("after");

    // The record gets a line break after this text, so it holds nine bytes, and position 7 is the
    // end of the text just before the break.
    const QByteArray ok = "+OK abc";
    const QString all = QStringLiteral("select-all");
    QTest::newRow("empty record") << QByteArray() << 0 << 0 << QString() << QStringList()
                                  << QStringList() << QString() << QByteArray();
    // Pasting is possible with nothing to select, so select-all stays disabled here. The pasted
    // letter is stored as one byte, 0xC6, its code in Windows-1251, and no line break is added.
    QTest::newRow("empty record, text to paste")
        << QByteArray() << 0 << 0 << QStringLiteral("Ж") << QStringList()
        << QStringList { "edit-paste" } << "edit-paste" << QByteArray("\xc6");
    // Choosing select-all must leave the bytes as they were.
    QTest::newRow("caret only") << ok << 2 << 2 << QString() << QStringList() << QStringList { all }
                                << all << QByteArray("+OK abc\r\n");
    // Anchor 0 and position 3 select "+OK", so " abc" and the line break remain.
    QTest::newRow("selection, deleted")
        << ok << 0 << 3 << QString() << QStringList()
        << QStringList { "edit-cut", "edit-copy", "edit-delete", all } << "edit-delete"
        << QByteArray(" abc\r\n");
    QTest::newRow("selection, cut") << ok << 0 << 3 << QString() << QStringList()
                                    << QStringList { "edit-cut", "edit-copy", "edit-delete", all }
                                    << "edit-cut" << QByteArray(" abc\r\n");
    QTest::newRow("typed, undone")
        << ok << 7 << 7 << QString() << QStringList { "X" } << QStringList { "edit-undo", all }
        << "edit-undo" << QByteArray("+OK abc\r\n");
    // The key sequence "X" carries no Shift and so types a small x. It goes in at position 7,
    // before the line break, which gives "+OK abcx".
    QTest::newRow("undone, redone")
        << ok << 7 << 7 << QString() << QStringList { "X", "Ctrl+Z" }
        << QStringList { "edit-redo", all } << "edit-redo" << QByteArray("+OK abcx\r\n");
    // Nothing is chosen from the menu in this row and the next. The shortcut itself must bring the
    // x back and leave undo enabled in place of redo.
    QTest::newRow("redone by Ctrl+Y")
        << ok << 7 << 7 << QString() << QStringList { "X", "Ctrl+Z", "Ctrl+Y" }
        << QStringList { "edit-undo", all } << QString() << QByteArray("+OK abcx\r\n");
    QTest::newRow("redone by Ctrl+Shift+Z")
        << ok << 7 << 7 << QString() << QStringList { "X", "Ctrl+Z", "Ctrl+Shift+Z" }
        << QStringList { "edit-undo", all } << QString() << QByteArray("+OK abcx\r\n");
}

// Each entry is enabled when Qt's own editable panes enable it, and does what it says.
void tst_PaneHabits::menuEntriesEnabled()
{
    QFETCH(QByteArray, record);
    QFETCH(int, anchor);
    QFETCH(int, position);
    QFETCH(QString, clipboard);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, enabled);
    QFETCH(QString, trigger);
    QFETCH(QByteArray, after);

    PaneFixture f;
    // An empty record is had by adding nothing, since addLine puts a line break after its text.
    if (!record.isEmpty())
        f.transcript.addLine(record);
    // The clipboard outlives a row, so it is set or emptied each time. Otherwise the "Ж" of an
    // earlier row would enable edit-paste in the rows after it.
    if (clipboard.isEmpty())
        QApplication::clipboard()->clear();
    else
        QApplication::clipboard()->setText(clipboard);
    f.memo.setFocus();
    f.memo.select(anchor, position);
    for (const QString &key : keys)
        QTest::keySequence(&f.memo, QKeySequence(key));

    // The menu is made only after the selection and the keys, so that its entries reflect the
    // state they left. The test owns it and deletes it on return.
    std::unique_ptr<QMenu> menu(f.memo.createContextMenu());
    QStringList on;
    for (const QAction *a : menu->actions()) {
        if (!a->isSeparator() && a->isEnabled())
            on << a->objectName();
    }
    // The names were gathered in menu order, so this checks the order of the enabled entries as
    // well as which they are.
    QCOMPARE(on, enabled);
    if (!trigger.isEmpty()) {
        auto *entry = menu->findChild<QAction *>(trigger);
        QVERIFY(entry);
        entry->trigger();
    }
    QCOMPARE(f.transcript.bytes(), after);
}

// For the two keyboard rows the value is also the text QKeySequence parses, so it has to be a
// valid key name.
void tst_PaneHabits::menuOpens_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("right button") << QStringLiteral("right button");
    QTest::newRow("Menu key") << QStringLiteral("Menu");
    QTest::newRow("Shift+F10") << QStringLiteral("Shift+F10");
}

// The right button opens the menu where it was clicked; the Menu key and Shift+F10 at the caret.
void tst_PaneHabits::menuOpens()
{
    QFETCH(QString, how);

    PaneFixture f;
    // The test needs a real window on the screen: windowHandle() is null before one is created,
    // and global positions are compared below.
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.transcript.addLine("+OK abc");
    f.transcript.addLine("+OK def");
    f.memo.activateWindow();
    f.memo.setFocus();
    QTRY_VERIFY(f.memo.hasFocus());
    // The first line takes nine bytes with its break, so 12 is three characters into the second
    // line, after its "+OK". The caret is thus away from the pane's top left corner.
    f.memo.select(12, 12);
    QVERIFY(!QApplication::activePopupWidget());
    // The point lies off the centre, so a menu merely centred on the pane would fail the position
    // check.
    const QPoint click = f.memo.viewport()->rect().center() + QPoint(30, 40);
    // The right button through the window, as the platform sends it.
    if (how == QLatin1String("right button"))
        QTest::mouseClick(f.memo.windowHandle(), Qt::RightButton, Qt::NoModifier,
            f.memo.viewport()->mapTo(f.memo.window(), click));
    else
        QTest::keySequence(&f.memo, QKeySequence(how));
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QCOMPARE(menu->parentWidget(), &f.memo);
    QVERIFY(menu->findChild<QAction *>(QStringLiteral("edit-undo")));
    // From the keyboard the menu's top left corner goes to the foot of the caret, which leaves the
    // caret's row in view above it.
    const QPoint at = how == QLatin1String("right button")
        ? f.memo.viewport()->mapToGlobal(click)
        : f.memo.viewport()->mapToGlobal(f.memo.cursorRect().bottomLeft());
    QCOMPARE(menu->pos(), at);
    // The popup has to be gone before the next row, which begins by checking that none is open.
    menu->close();
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QCOMPARE(f.transcript.bytes(), QByteArray("+OK abc\r\n+OK def\r\n"));
}

namespace {

// The style object is needed just to read its palette. The palette is returned by value and
// outlives it, whatever style the application itself runs in.
QPalette fusionPalette()
{
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion->standardPalette();
}

// The palette is a copy, so the caller's stays as it was. setColor without a group sets the
// active, inactive and disabled colours alike, so the result doesn't depend on the window being
// active.
QPalette withColours(QPalette p, QColor base, QColor text, QColor highlight, QColor highlighted)
{
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, highlighted);
    return p;
}

} // namespace

// These rows also serve selectedStandInPainted, so a palette added here is tested both by
// calculation and in painted pixels. An invalid colour means that just the general rules are
// checked.
void tst_PaneHabits::standInContrast_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<QColor>("unselected"); // where known: the orange of old

    const QPalette fusion = fusionPalette();
    QTest::newRow("Fusion") << fusion << QColor(0xc0, 0x50, 0x00);
    QTest::newRow("application's") << QApplication::palette() << QColor();
    QTest::newRow("dark") << withColours(
        fusion, QColor(42, 42, 42), Qt::white, QColor(42, 130, 218), Qt::white)
                          << QColor();
    // Mid greys leave the least room: on 0x76 white reaches about 4.54:1 and black 4.62:1, so an
    // orange that passes must be nearly white or nearly black. On 0x80 white gives just 3.95:1,
    // which leaves dark oranges.
    QTest::newRow("mid grey") << withColours(
        fusion, QColor(0x76, 0x76, 0x76), Qt::black, QColor(0x80, 0x80, 0x80), Qt::white)
                              << QColor();
    QTest::newRow("black, white selection")
        << withColours(fusion, Qt::black, Qt::white, Qt::white, Qt::black) << QColor();
    // The usual orange would be invisible on this selection, at 1:1, while on the white base it
    // still has to be used.
    QTest::newRow("selection in the orange itself") << withColours(fusion, Qt::white, Qt::black,
        QColor(0xc0, 0x50, 0x00), Qt::white) << QColor(0xc0, 0x50, 0x00);
}

// Stand-ins stand out at least 4.5:1 from what they are drawn on, selected or not, and stay an
// orange, told apart from the text around them.
void tst_PaneHabits::standInContrast()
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
        // The orange c05000 has hue 60 * 0x50 / 0xc0 = 25 degrees, and 22 to 28 pass. A grey,
        // black or white has hue -1 and fails, so contrast can't be won by giving up the colour.
        QVERIFY2(qAbs(c.hslHue() - 25) <= 3, qPrintable(c.name()));
    }
    if (unselected.isValid())
        QCOMPARE(standInColor(palette, false), unselected);
}

void tst_PaneHabits::selectedStandInPainted_data() { standInContrast_data(); }

// The painted pixels of selected stand-ins are in the colour chosen for them, and none in the
// colour of unselected ones.
void tst_PaneHabits::selectedStandInPainted()
{
    QFETCH(QPalette, palette);

    PaneFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.memo));
    f.memo.setPalette(palette);
    // Large and without smoothing, so that the glyphs' pixels are the pen's colour.
    QFont font(QStringLiteral("DejaVu Sans"));
    // The glyphs must be big enough to yield the more than 20 pixels asked for below.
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
    // The scan covers one row from the left edge of position 2 to that of position 5. The letters
    // on both sides stay out, as their pixels would count as other colours.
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
    // This proves that glyphs were painted at all; the two zero counts below would also hold for
    // an empty selection.
    QVERIFY2(inChosen > 20, qPrintable(QString::number(inChosen)));
    QCOMPARE(inUnselected, 0);
    QCOMPARE(other, 0);
}
