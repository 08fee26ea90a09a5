#include "cp1251.h"

#include <QTest>

// One table serves the session's texts (what the user types goes on the wire) and the pane's
// text as shown; only the pane's side may turn a stand-in or a line break into bytes.
class tst_Cp1251 : public QObject {
    Q_OBJECT
private slots:
    void encodes_data();
    void encodes();
    void everyByteBothWays();
    // One line of the record as the pane renders it, and back.
    void standIns_data();
    void standIns();
};

void tst_Cp1251::encodes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("encoded"); // as the session encodes typed text
    QTest::addColumn<QByteArray>("unrendered"); // as the pane takes it back

    QTest::newRow("Latin") << QStringLiteral("USER a") << QByteArray("USER a")
                           << QByteArray("USER a");
    QTest::newRow("Cyrillic") << QStringLiteral("Привет, №1 «ё»")
                              << QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2, \xb9"
                                            "1 \xab\xb8\xbb")
                              << QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2, \xb9"
                                            "1 \xab\xb8\xbb");
    QTest::newRow("outside the code page")
        << QStringLiteral("a中\U0001F600b") << QByteArray("a??b") << QByteArray("a??b");
    QTest::newRow("stand-ins are bytes only as shown")
        << QStringLiteral("x\u2400\u240d\u240a\u2421\ufffdy") << QByteArray("x?????y")
        << QByteArray("x\0\r\n\x7f\x98y", 7);
    QTest::newRow("line separators are CR LF only as shown")
        << QStringLiteral("a\u2029b\u2028c") << QByteArray("a?b?c") << QByteArray("a\r\nb\r\nc");
    QTest::newRow("control characters are their bytes") << QStringLiteral(
        "a\u0000\r\n\tb") << QByteArray("a\0\r\n\tb", 6) << QByteArray("a\0\r\n\tb", 6);
}

void tst_Cp1251::encodes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, unrendered);
    QCOMPARE(Cp1251Table::get().encode(text), encoded);
    QCOMPARE(Cp1251Table::get().unrender(text), unrendered);
}

// Every byte is one character both ways, decoded and as shown; where the two differ, the byte
// shows as a stand-in.
void tst_Cp1251::everyByteBothWays()
{
    const Cp1251Table &t = Cp1251Table::get();
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    const QString decoded = t.decode(all);
    const QString shown = t.render(all);
    QCOMPARE(decoded.size(), 256);
    QCOMPARE(shown.size(), 256);
    QCOMPARE(t.encode(decoded), all);
    QCOMPARE(t.unrender(shown), all);
    QList<int> standIns;
    for (int b = 0; b < 256; ++b) {
        QCOMPARE(t.isStandIn(uchar(b)), shown[b] != decoded[b]);
        if (t.isStandIn(uchar(b)))
            standIns.append(b);
    }
    QList<int> expected;
    for (int b = 0; b < 0x20; ++b) {
        if (b != '\t')
            expected.append(b);
    }
    expected << 0x7f << 0x98;
    QCOMPARE(standIns, expected);
}

void tst_Cp1251::standIns_data()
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

void tst_Cp1251::standIns()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, shown);
    QCOMPARE(cp1251::render(line), shown);
    QCOMPARE(cp1251::unrender(shown), line);
}

QTEST_GUILESS_MAIN(tst_Cp1251)
#include "tst_cp1251.moc"
