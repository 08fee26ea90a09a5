#include "Main.h"
#include "selection_bytes_dialog.h"
#include "transcript.h"
#include "transcript_editor.h"
#include "transcript_memo.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

namespace {

// A row as "offset|hex|text", offset in hex.
QString rowText(const SelectionBytes::Row &row)
{
    return QString::number(row.offset, 16).toUpper() + u'|' + row.hex + u'|' + row.text;
}

QStringList rowTexts(const SelectionBytes &bytes)
{
    QStringList rows;
    for (qint64 i = 0; i < bytes.rowCount(); ++i)
        rows += rowText(bytes.row(i));
    return rows;
}

QByteArray everyByte()
{
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes += char(b);
    return bytes;
}

// A record and the editor over it, without a pane: the dialog needs only the selection.
struct Record {
    Transcript transcript;
    TranscriptEditor editor;
    explicit Record(const QByteArrayList &lines)
    {
        for (const QByteArray &line : lines)
            transcript.addLine(line);
        editor.setTranscript(&transcript);
    }
};

} // namespace

class TestSelectionBytes : public QObject {
    Q_OBJECT
private slots:
    void rows_data();
    void rows();
    void followsTheSelection();
    void copyAsHex_data();
    void copyAsHex();
    void hundredMegabytesMakeOnlyTheRowsOnScreen();
    void entryInTheViewMenu();
};

void TestSelectionBytes::rows_data()
{
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<qsizetype>("from");
    QTest::addColumn<qsizetype>("to");
    QTest::addColumn<QStringList>("rows");

    // The record is "ab" CR LF, then the 256 byte values, then CR LF: the values start at 4. The
    // text column is Windows-1251; what does not print (control bytes, 0x98, which the code page
    // leaves undefined, the soft hyphen 0xAD) is '.', never the pane's stand-ins.
    const QStringList texts = {
        QStringLiteral("................"),
        QStringLiteral("................"),
        QStringLiteral(" !\"#$%&'()*+,-./"),
        QStringLiteral("0123456789:;<=>?"),
        QStringLiteral("@ABCDEFGHIJKLMNO"),
        QStringLiteral("PQRSTUVWXYZ[\\]^_"),
        QStringLiteral("`abcdefghijklmno"),
        QStringLiteral("pqrstuvwxyz{|}~."),
        QStringLiteral("ЂЃ‚ѓ„…†‡€‰Љ‹ЊЌЋЏ"),
        QStringLiteral("ђ‘’“”•–—.™љ›њќћџ"),
        QStringLiteral("\u00A0ЎўЈ¤Ґ¦§Ё©Є«¬.®Ї"),
        QStringLiteral("°±Ііґµ¶·ё№є»јЅѕї"),
        QStringLiteral("АБВГДЕЖЗИЙКЛМНОП"),
        QStringLiteral("РСТУФХЦЧШЩЪЫЬЭЮЯ"),
        QStringLiteral("абвгдежзийклмноп"),
        QStringLiteral("рстуфхцчшщъыьэюя"),
    };
    QStringList all;
    for (int r = 0; r < 16; ++r) {
        QStringList hex;
        for (int c = 0; c < 16; ++c)
            hex += QString::asprintf("%X%X", r, c);
        all += QString::number(4 + 16 * r, 16).toUpper() + u'|' + hex.join(u' ') + u'|' + texts[r];
    }
    QTest::newRow("every byte value")
        << QByteArrayList { "ab", everyByte() } << qsizetype(4) << qsizetype(260) << all;
    QTest::newRow("every byte value and the line break after")
        << QByteArrayList { "ab", everyByte() } << qsizetype(244) << qsizetype(262)
        << QStringList { QStringLiteral("F4|F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF|"
                                        "рстуфхцчшщъыьэюя"),
               QStringLiteral("104|0D 0A|..") };
    // USER a CR LF +OK CR LF: from "a" to "+" takes the pair whole, as its bytes.
    QTest::newRow("across a CR LF")
        << QByteArrayList { "USER a", "+OK" } << qsizetype(5) << qsizetype(9)
        << QStringList { QStringLiteral("5|61 0D 0A 2B|a..+") };
    // A lone CR and a NUL show in the pane as stand-ins; here as the bytes they are.
    QTest::newRow("lone CR and NUL")
        << QByteArrayList { QByteArray("x\ry\0z", 5) } << qsizetype(0) << qsizetype(5)
        << QStringList { QStringLiteral("0|78 0D 79 00 7A|x.y.z") };
}

void TestSelectionBytes::rows()
{
    QFETCH(QByteArrayList, lines);
    QFETCH(qsizetype, from);
    QFETCH(qsizetype, to);
    QFETCH(QStringList, rows);

    Record record(lines);
    // Selected backwards: the rows still run from the lower offset.
    record.editor.select(to, from);
    SelectionBytesDialog dialog(record.editor);
    QCOMPARE(rowTexts(dialog.bytes()), rows);
}

void TestSelectionBytes::followsTheSelection()
{
    Record record({ "+OK ready", "LIST" });
    SelectionBytesDialog dialog(record.editor);
    QVERIFY(dialog.bytes().isEmpty());
    QVERIFY(!dialog.copyButton()->isEnabled());

    record.editor.select(0, 3);
    QCOMPARE(rowTexts(dialog.bytes()), QStringList { QStringLiteral("0|2B 4F 4B|+OK") });
    QVERIFY(dialog.copyButton()->isEnabled());

    // A block arriving after the selection leaves it as it was.
    record.editor.select(4, 9);
    record.transcript.appendBlock("+OK 2 messages");
    QCOMPARE(rowTexts(dialog.bytes()), QStringList { QStringLiteral("4|72 65 61 64 79|ready") });

    // An edit inside the selection: the rows show the bytes the record holds after it.
    record.editor.insertText(QStringLiteral("Z"));
    record.editor.select(4, 5);
    QCOMPARE(rowTexts(dialog.bytes()), QStringList { QStringLiteral("4|5A|Z") });

    // A cleared record leaves nothing to show, and nothing pointing past its end.
    record.editor.select(0, record.transcript.size());
    record.transcript.clear();
    QVERIFY(dialog.bytes().isEmpty());
    QVERIFY(!dialog.copyButton()->isEnabled());

    // The record filled again, as an opened transcript fills it.
    record.transcript.addLine("-ERR");
    record.editor.select(1, 4);
    QCOMPARE(rowTexts(dialog.bytes()), QStringList { QStringLiteral("1|45 52 52|ERR") });

    // The editor without a record.
    record.editor.setTranscript(nullptr);
    record.editor.select(0, 0);
    QVERIFY(dialog.bytes().isEmpty());
}

void TestSelectionBytes::copyAsHex_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("copied");

    QTest::newRow("across a CR LF") << QByteArray("a") << QStringLiteral("61 0D 0A\n");
    QTest::newRow("two rows") << QByteArray("0123456789ABCDEFG")
                              << QStringLiteral("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46\n"
                                                "47 0D 0A\n");
    QTest::newRow("every byte value") << everyByte() << [] {
        QString all;
        for (int r = 0; r < 16; ++r) {
            QStringList hex;
            for (int c = 0; c < 16; ++c)
                hex += QString::asprintf("%X%X", r, c);
            all += hex.join(u' ') + u'\n';
        }
        return all + QStringLiteral("0D 0A\n");
    }();
}

void TestSelectionBytes::copyAsHex()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, copied);

    Record record({ line });
    record.editor.selectAll();
    SelectionBytesDialog dialog(record.editor);
    QApplication::clipboard()->clear();
    dialog.copyButton()->click();
    QCOMPARE(QApplication::clipboard()->text(), copied);
}

void TestSelectionBytes::hundredMegabytesMakeOnlyTheRowsOnScreen()
{
    constexpr qsizetype size = qsizetype(100) * 1024 * 1024;
    QByteArray big(size, Qt::Uninitialized);
    char *data = big.data();
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char('A' + i % 26);
    Record record({ big });
    big.clear();
    record.editor.select(0, size);

    SelectionBytesDialog dialog(record.editor);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    SelectionBytesView *view = dialog.view();
    QCOMPARE(dialog.bytes().rowCount(), qint64(size / 16));
    // The dialog holds the record and the offsets, not a copy of the bytes.
    QCOMPARE(dialog.bytes().record(), &record.transcript);

    view->viewport()->repaint();
    const std::vector<qint64> &painted = view->paintedRows();
    QVERIFY(!painted.empty());
    QVERIFY(qint64(painted.size()) <= view->rowsPerPage() + 1);
    QCOMPARE(painted.front(), qint64(0));
    QCOMPARE(rowText(dialog.bytes().row(0)),
        QStringLiteral("0|41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50|ABCDEFGHIJKLMNOP"));

    // At the end: the last rows, and still only those.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    view->viewport()->repaint();
    QVERIFY(qint64(view->paintedRows().size()) <= view->rowsPerPage() + 1);
    QCOMPARE(view->paintedRows().back(), qint64(size / 16 - 1));
    // 100 MiB is 4,032,984 times 26 letters and 16 more: the last row is A to P again.
    QCOMPARE(rowText(dialog.bytes().row(size / 16 - 1)),
        QString::number(size - 16, 16).toUpper()
            + QStringLiteral("|41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50|ABCDEFGHIJKLMNOP"));

    // Copying as hex stops above its bound, says so and leaves the clipboard as it was.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    QVERIFY(!dialog.copyAsHex());
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    QVERIFY(dialog.statusLabel()->text().contains(QString::number(size)));
    record.editor.select(0, SelectionBytesDialog::CopyLimit);
    QVERIFY(dialog.copyAsHex());
    QCOMPARE(QApplication::clipboard()->text().size(), SelectionBytesDialog::CopyLimit * 3);
}

void TestSelectionBytes::entryInTheViewMenu()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QMenu *view = form.findChild<QMenu *>(QStringLiteral("menuView"));
    QVERIFY(view);
    QVERIFY(view->actions().contains(form.actionSelectionBytes));
    QCOMPARE(form.actionSelectionBytes->text(), QStringLiteral("Байты выделения..."));

    form.session().transcript().addLine("+OK POP3 ready");
    form.Memo1->select(0, 3);
    QVERIFY(!form.selectionBytesDialog());
    form.actionSelectionBytes->trigger();
    SelectionBytesDialog *dialog = form.selectionBytesDialog();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(rowTexts(dialog->bytes()), QStringList { QStringLiteral("0|2B 4F 4B|+OK") });

    // The pane's selection, as the user changes it, reaches the open dialog; the record the
    // pane shows is not changed by looking at it.
    form.Memo1->select(4, 8);
    QCOMPARE(rowTexts(dialog->bytes()), QStringList { QStringLiteral("4|50 4F 50 33|POP3") });
    QCOMPARE(form.session().transcript().bytes(), QByteArray("+OK POP3 ready\r\n"));

    // Chosen again: the same window.
    form.actionSelectionBytes->trigger();
    QCOMPARE(form.selectionBytesDialog(), dialog);
}

QTEST_MAIN(TestSelectionBytes)
#include "tst_selection_bytes.moc"
