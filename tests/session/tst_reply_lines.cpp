#include "reply_lines.h"

#include <QTest>

// Which reply each line from the server belongs to: the commands sent, the bytes the server
// sends, and the lines of the replies the session reads, under their tags. A command whose reply
// shape is taken wrongly hands every later reply to the wrong command.

namespace {

// Something that happens on the connection: a command goes out (its reply awaited under `tag`),
// or bytes come in.
struct Event {
    enum Kind { Sent, Received } kind;
    QByteArray bytes;
    int tag = 0;
};
using Events = QList<Event>;

Event sent(const QByteArray &command, int tag = 0) { return { Event::Sent, command, tag }; }
Event received(const QByteArray &bytes) { return { Event::Received, bytes, 0 }; }

// A line handed back, written "tag:text" with a '$' after a reply's last line.
QStringList run(const Events &events, bool byteByByte)
{
    ReplyLines replies;
    QStringList out;
    for (const Event &event : events) {
        if (event.kind == Event::Sent) {
            replies.await(ReplyLines::shapeOf(event.bytes), event.tag);
            continue;
        }
        QList<QByteArrayView> blocks;
        if (byteByByte)
            for (qsizetype i = 0; i < event.bytes.size(); ++i)
                blocks.append(QByteArrayView(event.bytes).sliced(i, 1));
        else
            blocks.append(event.bytes);
        for (const QByteArrayView block : blocks)
            for (const ReplyLines::Line &line : replies.take(block))
                out.append(QStringLiteral("%1:%2%3").arg(line.tag).arg(
                    QString::fromLatin1(line.text), line.last ? "$" : ""));
    }
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Event)

class tst_ReplyLines : public QObject {
    Q_OBJECT
private slots:
    void shapes_data();
    void shapes();
    void lines_data();
    void lines();
};

void tst_ReplyLines::shapes_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("multiLine");
    // RFC 1939 §5 and §7, RFC 2449 §5: with an argument LIST and UIDL answer in one line.
    QTest::newRow("LIST") << QByteArray("LIST") << true;
    QTest::newRow("LIST 1") << QByteArray("LIST 1") << false;
    QTest::newRow("list, lower case") << QByteArray("list") << true;
    QTest::newRow("UIDL") << QByteArray("UIDL") << true;
    QTest::newRow("UIDL 1") << QByteArray("UIDL 1") << false;
    QTest::newRow("RETR 1") << QByteArray("RETR 1") << true;
    QTest::newRow("Top 1 10") << QByteArray("Top 1 10") << true;
    QTest::newRow("CAPA") << QByteArray("CAPA") << true;
    QTest::newRow("STAT") << QByteArray("STAT") << false;
    QTest::newRow("DELE 1") << QByteArray("DELE 1") << false;
    QTest::newRow("AUTH PLAIN") << QByteArray("AUTH PLAIN") << false;
    QTest::newRow("a continuation line") << QByteArray("AHRpbQB0YW5z") << false;
}

void tst_ReplyLines::shapes()
{
    QFETCH(QByteArray, command);
    QFETCH(bool, multiLine);
    QCOMPARE(ReplyLines::shapeOf(command) == ReplyLines::Shape::MultiLine, multiLine);
}

void tst_ReplyLines::lines_data()
{
    QTest::addColumn<Events>("events");
    QTest::addColumn<QStringList>("lines");

    const QByteArray capa = "+OK\r\nSASL PLAIN\r\n.\r\n";
    const QStringList capaLines { "2:+OK", "2:SASL PLAIN", "2:.$" };
    QTest::newRow("LIST 1, then CAPA")
        << Events { sent("LIST 1"), sent("CAPA", 2), received("+OK 1 120\r\n" + capa) }
        << capaLines;
    QTest::newRow("UIDL 1, then CAPA")
        << Events { sent("UIDL 1"), sent("CAPA", 2), received("+OK 1 whqtswO00WBw418f\r\n" + capa) }
        << capaLines;
    QTest::newRow("LIST, then CAPA") << Events { sent("LIST"), sent("CAPA", 2),
        received("+OK 2\r\n1 120\r\n2 200\r\n.\r\n" + capa) }
                                     << capaLines;
    // A body may hold lines that look like replies: only the lone "." ends it.
    QTest::newRow("TOP, then a sign-in") << Events { sent("Top 1 10"), sent("AUTH PLAIN", 3),
        received("+OK\r\n+ not mine\r\n-ERR nor this\r\n..\r\n.\r\n+ \r\n") }
                                         << QStringList { "3:+ $" };
    QTest::newRow("RETR refused in one line, then a sign-in")
        << Events { sent("RETR 9"), sent("AUTH PLAIN", 3),
               received("-ERR no such message\r\n+OK Logged in.\r\n") }
        << QStringList { "3:+OK Logged in.$" };
    QTest::newRow("the greeting, then a sign-in") << Events { sent({}, 1), sent("AUTH PLAIN", 3),
        received("+OK ready\r\n+ \r\n") } << QStringList { "1:+OK ready$", "3:+ $" };
    // Each sign-in line has its own reply; a reply nobody awaits is dropped.
    QTest::newRow("a sign-in step by step") << Events { sent("AUTH PLAIN", 4), received("+ \r\n"),
        sent("AHRpbQ==", 4), received("+OK\r\n+OK nobody asked\r\n") }
                                            << QStringList { "4:+ $", "4:+OK$" };
    // A line the server began on its own stays its own, however late it ends: the next
    // command's reply is the line after it.
    QTest::newRow("a line begun with nothing awaited") << Events { received("+OK unasked, "),
        sent("AUTH PLAIN", 3), received("still unasked\r\n+ \r\n") }
                                                       << QStringList { "3:+ $" };
    QTest::newRow("a line begun with nothing awaited, ended alone")
        << Events { received("* unasked"), sent("CAPA", 2), received("\r\n" + capa) } << capaLines;
    QTest::newRow("bare LF and a lone CR kept in the line")
        << Events { sent("CAPA", 2), received("+OK\nTOP\r\nUSER\rX\r\n.\n") }
        << QStringList { "2:+OK", "2:TOP", "2:USER\rX", "2:.$" };
}

void tst_ReplyLines::lines()
{
    QFETCH(Events, events);
    QFETCH(QStringList, lines);
    QCOMPARE(run(events, false), lines);
    // However the bytes are cut into blocks.
    QCOMPARE(run(events, true), lines);
}

QTEST_GUILESS_MAIN(tst_ReplyLines)
#include "tst_reply_lines.moc"
