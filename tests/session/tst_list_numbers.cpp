/*
 * Feeds canned replies to a ListNumbers and checks the runs of consecutive numbers it collects and
 * whether it has seen the reply end. Every data row holds one reply with the runs and end state
 * expected. The test body replays that reply in three piece sizes, each on a fresh object, calling
 * start() before the first take().
 */
#include "list_numbers.h"

#include <QTest>

// The numbers a reply to LIST lists, read from its bytes however they are cut into reads.

using Runs = QList<ListNumbers::Run>;

class tst_ListNumbers : public QObject {
    Q_OBJECT
private slots:
    void numbers_data();
    void numbers();
};

void tst_ListNumbers::numbers_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<Runs>("runs");
    QTest::addColumn<bool>("done");
    QTest::newRow("consecutive, one run")
        << QByteArray("+OK 3 messages (600 octets)\r\n1 100\r\n2 200\r\n3 300\r\n.\r\n")
        << Runs { { 1, 3 } } << true;
    QTest::newRow("gaps after DELE") << QByteArray("+OK\r\n2 10\r\n3 10\r\n7 10\r\n.\r\n")
                                     << Runs { { 2, 3 }, { 7, 7 } } << true;
    QTest::newRow("bare LF line ends")
        << QByteArray("+OK\n1 10\n2 10\n.\n") << Runs { { 1, 2 } } << true;
    QTest::newRow("empty mailbox") << QByteArray("+OK 0 messages\r\n.\r\n") << Runs {} << true;
    QTest::newRow("refused") << QByteArray("-ERR not now\r\n1 10\r\n.\r\n") << Runs {} << true;
    // Only 1 and 4 count: "12x" and the indented 3 are rejected, a number without a size is
    // accepted, and ".. 9" does not end the reply.
    QTest::newRow("lines that are no scan listing")
        << QByteArray("+OK\r\n1 10\r\nx 10\r\n12x 5\r\n 3 10\r\n\r\n4\r\n.. 9\r\n.\r\n")
        << Runs { { 1, 1 }, { 4, 4 } } << true;
    // 2147483647 is the largest 32-bit int; larger values must be dropped, not wrapped.
    QTest::newRow("zero and past int's range") << QByteArray(
        "+OK\r\n0 10\r\n2147483647 10\r\n2147483648 10\r\n99999999999999999999 1\r\n.\r\n")
                                               << Runs { { 2147483647, 2147483647 } } << true;
    QTest::newRow("what follows the end is not read")
        << QByteArray("+OK\r\n1 10\r\n.\r\n+OK\r\n5 10\r\n") << Runs { { 1, 1 } } << true;
    // "2 1" has no line end yet, so 2 is not counted.
    QTest::newRow("not ended yet")
        << QByteArray("+OK\r\n1 10\r\n2 1") << Runs { { 1, 1 } } << false;
}

void tst_ListNumbers::numbers()
{
    QFETCH(QByteArray, reply);
    QFETCH(Runs, runs);
    QFETCH(bool, done);
    // Whole, a byte at a time and three at a time: the same numbers.
    for (const qsizetype piece : { reply.size(), qsizetype(1), qsizetype(3) }) {
        ListNumbers numbers;
        numbers.start();
        // The last piece may be shorter, and sliced() must stay within the reply.
        for (qsizetype at = 0; at < reply.size(); at += piece)
            numbers.take(QByteArrayView(reply).sliced(at, std::min(piece, reply.size() - at)));
        QCOMPARE(numbers.runs(), runs);
        QCOMPARE(numbers.done(), done);
    }
}

QTEST_GUILESS_MAIN(tst_ListNumbers)
#include "tst_list_numbers.moc"
