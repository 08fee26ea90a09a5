/*
 * Checks what the session's operations send to the server and write into the transcript, and what
 * they do to the view. Every case builds its own SessionHarness, which joins a scripted server, a
 * fake view and a Pop3Session. The usual path is to connect, clear the transcript, set the view's
 * fields, call the operation and compare the server's bytes and the transcript. The login cases
 * also cover the wait between USER and PASS, during which events go on being handled; others cover
 * sends without a usable connection and the filling of the message list.
 */
#include "session_harness.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

using Control = SessionView::Control;

namespace {

// CR LF follows every line, the last included, and an empty string becomes an empty line: an empty
// string and LIST give CR LF, LIST, CR LF.
QByteArray lines(std::initializer_list<QByteArray> list)
{
    QByteArray out;
    for (const QByteArray &l : list)
        out += l + "\r\n";
    return out;
}

} // namespace

class tst_Commands : public QObject {
    Q_OBJECT
private slots:
    void onTheWireAndInTheTranscript_data();
    void onTheWireAndInTheTranscript();
    void loginWorkedExample();
    void loginWaitRunsWhatArrives();
    void loginAgainDuringTheWait();
    void sendingWhileNotConnected_data();
    void sendingWhileNotConnected();
    void failedSendEndsTheOperation();
    void messageNumbers_data();
    void messageNumbers();
};

void tst_Commands::onTheWireAndInTheTranscript_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QByteArray>("selector");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("transcript");

    const QByteArray &S = fixed::sending;
    const QByteArray &R = fixed::replies;
    QTest::newRow("header 3") << "top" << QByteArray("3") << QByteArray("Top 3 10\r\n")
                              << lines({ "", S, "Top 3 10", R });
    // An empty selector does not stop the command. Its place stays blank: Top goes out with two
    // spaces, RETR and DELE with one at the end.
    QTest::newRow("header, empty")
        << "top" << QByteArray() << QByteArray("Top  10\r\n") << lines({ "", S, "Top  10", R });
    QTest::newRow("text 3") << "retrieve" << QByteArray("3") << QByteArray("RETR 3\r\n")
                            << lines({ "", S, "RETR 3", R });
    QTest::newRow("text, empty") << "retrieve" << QByteArray() << QByteArray("RETR \r\n")
                                 << lines({ "", S, "RETR ", R });
    // Unlike the header and text commands, delete writes no line announcing the server's replies.
    QTest::newRow("delete 3") << "remove" << QByteArray("3") << QByteArray("DELE 3\r\n")
                              << lines({ "", S, "DELE 3" });
    QTest::newRow("delete, empty")
        << "remove" << QByteArray() << QByteArray("DELE \r\n") << lines({ "", S, "DELE " });
    // Typed text goes out as typed: nothing trimmed, checked or escaped.
    QTest::newRow("text, typed with spaces")
        << "retrieve" << QByteArray(" 1 x\xE6 ") << QByteArray("RETR  1 x\xE6 \r\n")
        << lines({ "", S, "RETR  1 x\xE6 ", R });
    // The 2 in the selector is not sent, and the operation empties the field. List and logout also
    // write no empty line first.
    QTest::newRow("list") << "list" << QByteArray("2") << QByteArray("LIST\r\n")
                          << lines({ S, "LIST", R });
    QTest::newRow("logout") << "quit" << QByteArray() << QByteArray("QUIT\r\n")
                            << lines({ S, "QUIT", R });
}

void tst_Commands::onTheWireAndInTheTranscript()
{
    QFETCH(QString, operation);
    QFETCH(QByteArray, selector);
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, transcript);

    SessionHarness h;
    h.server.setCloseOnQuit(false);
    QVERIFY(h.connectAndGreet());
    h.session->clearTranscript();
    h.view.selector = selector;
    // One item is put in beforehand to show which operations empty the list: list does, the others
    // leave it.
    h.view.items = { "1" };
    // Called from the session's own thread, the functor runs at once, so the transcript can be
    // compared straight afterwards without waiting.
    QMetaObject::invokeMethod(h.session.get(), [&] {
        if (operation == QLatin1String("top"))
            h.session->top();
        else if (operation == QLatin1String("retrieve"))
            h.session->retrieve();
        else if (operation == QLatin1String("remove"))
            h.session->remove();
        else if (operation == QLatin1String("list"))
            h.session->list();
        else if (operation == QLatin1String("quit"))
            h.session->quit();
    });
    QCOMPARE(h.transcript().bytes(), transcript);
    QVERIFY(h.server.waitForReceived(wire));
    QCOMPARE(h.server.received(), wire);
    if (operation == QLatin1String("list")) {
        // The marker stays at LIST until the first block of the reply comes in; here the server
        // has sent none.
        QCOMPARE(h.session->ListMarker(), QByteArray("LIST"));
        QVERIFY(h.view.items.isEmpty());
        QVERIFY(h.view.selector.isEmpty());
    } else {
        QCOMPARE(h.view.selector, selector); // commands read the selector, never change it
        QCOMPARE(h.view.items, QList<QByteArray> { "1" });
    }
    QVERIFY(h.view.reports.isEmpty());
}

void tst_Commands::loginWorkedExample()
{
    // A server that answers every command at once, in one block ending in CR LF.
    SessionHarness h;
    // The first four characters are the command word: USER alice is answered with +OK USER.
    h.server.setReplier([](const QByteArray &line) { return "+OK " + line.left(4) + "\r\n"; });
    QVERIFY(h.connectAndGreet("+OK hello\r\n"));
    h.view.user = "alice";
    h.view.pass = "s3cret";
    h.session->login(h.view.pass);
    // The session adds a CR LF of its own after a received block, so the reply ends in two.
    QTRY_VERIFY(h.transcript().bytes().endsWith("+OK PASS\r\n\r\n"));
    // The password is shown as eight asterisks, not as many as it has characters: s3cret has six,
    // and pw in the next case has two.
    QCOMPARE(h.transcript().bytes(),
        lines({ fixed::initialising, fixed::initialised, "+OK hello", "", "", fixed::sending,
            "USER alice", "+OK USER", "", "", fixed::sending, "PASS ********", fixed::replies,
            "+OK PASS", "" }));
    QCOMPARE(h.server.received(), QByteArray("USER alice\r\nPASS s3cret\r\n"));
    QVERIFY(h.view.enabled.value(Control::List));
    QVERIFY(h.view.enabled.value(Control::Selector));
    QVERIFY(!h.transcript().bytes().contains("s3cret"));
}

void tst_Commands::loginWaitRunsWhatArrives()
{
    // Ten steps of 100 ms: time enough on a loaded machine for the click and its reply, which
    // take a few turns of the loop.
    SessionHarness h(10, 100);
    h.server.setReplier(&ScriptedServer::pop3Replier);
    h.server.setCloseOnQuit(false);
    QVERIFY(h.connectAndGreet());
    h.session->clearTranscript();
    h.view.user = "";
    h.view.pass = "pw";
    h.view.selector = "2";
    // A click during the wait, once the reply to USER is in, runs nested, to its end, before
    // the wait goes on.
    bool clicked = false;
    // The reply to RETR raises readyRead too, with the USER text still in the transcript, so
    // clicked keeps this from firing again. The zero timer hands the click to the event loop that
    // runs during login(), and does not run it inside this handler.
    connect(&h.session->socket(), &ClientSocket::readyRead, h.session.get(), [&] {
        if (!clicked && h.transcript().bytes().contains("USER \r\n+OK")) {
            clicked = true;
            QTimer::singleShot(0, h.session.get(), [&] { h.session->retrieve(); });
        }
    });
    QElapsedTimer elapsed;
    elapsed.start();
    h.session->login(h.view.pass);
    // Ten steps of 100 ms make 1000 ms; the nested retrieve() must not cut the wait short.
    QVERIFY(elapsed.elapsed() >= 1000);
    QVERIFY(clicked);

    // Positions in the transcript give the order of events: USER, its reply, RETR, its reply,
    // PASS. A missing text gives -1, which fails the check that user is not negative or that the
    // positions increase.
    const QByteArray t = h.transcript().bytes();
    const qsizetype user = t.indexOf("USER \r\n");
    const qsizetype userReply = t.indexOf("+OK", user);
    const qsizetype retr = t.indexOf("RETR 2\r\n");
    const qsizetype pass = t.indexOf("PASS ********\r\n");
    QVERIFY(user >= 0 && userReply > user && retr > userReply && pass > retr);
    // The reply to RETR came in during the wait, before PASS was sent.
    const qsizetype retrReply = t.indexOf(ScriptedServer::pop3Replier("RETR 2"), retr);
    QVERIFY2(retrReply > retr && retrReply < pass, t.constData());
    QVERIFY(h.server.waitForReceived("PASS pw\r\n"));
    QCOMPARE(h.server.received(), QByteArray("USER \r\nRETR 2\r\nPASS pw\r\n"));
}

void tst_Commands::loginAgainDuringTheWait()
{
    // The wait is two steps of 100 ms, so the timer at 50 ms starts the second login inside it.
    // That one runs nested: it sends USER, waits and sends PASS before the first goes on, hence
    // USER, USER, PASS, PASS.
    SessionHarness h(2, 100);
    QVERIFY(h.connectAndGreet());
    h.view.user = "u";
    h.view.pass = "p";
    bool nested = false;
    QTimer::singleShot(50, h.session.get(), [&] {
        nested = true;
        h.session->login(h.view.pass);
    });
    h.session->login(h.view.pass);
    QVERIFY(nested);
    QVERIFY(h.server.waitForReceived("PASS p\r\nPASS p\r\n"));
    QCOMPARE(h.server.received(), QByteArray("USER u\r\nUSER u\r\nPASS p\r\nPASS p\r\n"));
}

void tst_Commands::sendingWhileNotConnected_data()
{
    // After the send the session connects for real, takes in the greeting and sends NOOP: a
    // RETR the socket had kept back and sent once connected would arrive before it or with it.
    QTest::addColumn<QString>("when");
    QTest::newRow("before connect") << "before";
    QTest::newRow("while connecting") << "connecting";
    QTest::newRow("after a failed attempt") << "failed";
    QTest::newRow("after the server closed") << "closed";
}

void tst_Commands::sendingWhileNotConnected()
{
    QFETCH(QString, when);
    // Any Qt warning fails the case, such as the one QIODevice gives for a write to a device that
    // is not open.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    SessionHarness h;
    h.server.setGreeting("+OK ready\r\n");
    if (when == QLatin1String("connecting")) {
        // The event loop has not run since open(), so the connection is not made yet; it completes
        // later, during the wait for the greeting.
        h.session->socket().setHost(QStringLiteral("localhost"));
        h.session->socket().setPort(h.server.port());
        h.session->socket().open();
        QVERIFY(!h.session->socket().isActive());
    } else if (when == QLatin1String("failed")) {
        // An empty server name makes the attempt fail inside the call.
        h.view.server.clear();
        h.session->connectToServer();
    } else if (when == QLatin1String("closed")) {
        QVERIFY(h.connectAndGreet());
        h.server.closeClient();
        QTRY_VERIFY(!h.session->socket().isActive());
    }
    h.session->clearTranscript();
    h.view.selector = "1";
    // The command is written into the transcript as if connected, and no report says that it was
    // not sent.
    h.session->retrieve();
    QCOMPARE(h.transcript().bytes(), lines({ "", fixed::sending, "RETR 1", fixed::replies }));
    QVERIFY(h.view.reports.isEmpty());

    ClientSocket &socket = h.session->socket();
    // In the connecting row the attempt is already under way and is left to finish.
    if (when != QLatin1String("connecting")) {
        h.view.server = QStringLiteral("127.0.0.1");
        h.session->connectToServer();
    }
    QTRY_VERIFY(h.transcript().bytes().contains("+OK ready\r\n"));
    QVERIFY(socket.isActive());
    socket.sendText("NOOP\r\n");
    QVERIFY(h.server.waitForReceived("NOOP\r\n"));
    QCOMPARE(h.server.receivedAll(), QByteArray("NOOP\r\n"));
    QVERIFY(h.view.reports.isEmpty());
}

void tst_Commands::failedSendEndsTheOperation()
{
    SessionHarness h(1, 10);
    QVERIFY(h.connectAndGreet());
    h.session->clearTranscript();
    // The connection is up, but nothing more can be sent on it.
    QVERIFY(::shutdown(h.session->socket().descriptor(), SHUT_WR) == 0);
    h.view.user = "u";
    h.session->login(h.view.pass);
    // No wait is needed: the failure is reported before login() returns.
    QCOMPARE(h.view.reports.size(), 1);
    QVERIFY2(h.view.reports[0].contains(QStringLiteral("Ошибка передачи")),
        qPrintable(h.view.reports[0]));
    // Everything after the failed send is left out: no wait, no PASS, nothing enabled.
    QCOMPARE(h.transcript().bytes(), lines({ "", fixed::sending, "USER u" }));
    QVERIFY(!h.view.enabled.value(Control::List));
    QVERIFY(!h.session->socket().isActive());
}

// The items come from the line count, not from the reply's contents: they run from 1 to the count
// less one. A block that ends in CR LF adds an empty line to the count. The four-line reply in one
// block counts 5 and gives 1 to 4; split into two blocks it counts 6 and gives 1 to 5.
void tst_Commands::messageNumbers_data()
{
    QTest::addColumn<QList<QByteArray>>("blocks"); // received after LIST
    QTest::addColumn<int>("runs");
    QTest::addColumn<int>("lineCount");
    QTest::addColumn<QList<QByteArray>>("items");

    using L = QList<QByteArray>;
    QTest::newRow("nothing received") << L {} << 1 << 0 << L {};
    QTest::newRow("line count 1") << L { "x" } << 1 << 1 << L {};
    QTest::newRow("two messages, one block")
        << L { "+OK 2\r\n1 10\r\n2 20\r\n.\r\n" } << 1 << 5 << L { "1", "2", "3", "4" };
    QTest::newRow("two messages, two blocks")
        << L { "+OK 2\r\n", "1 10\r\n2 20\r\n.\r\n" } << 1 << 6 << L { "1", "2", "3", "4", "5" };
    // A second fill appends to the items of the first and does not replace them.
    QTest::newRow("twice without a new LIST")
        << L { "+OK 1\r\n1 10\r\n.\r\n" } << 2 << 4 << L { "1", "2", "3", "1", "2", "3" };
}

void tst_Commands::messageNumbers()
{
    QFETCH(QList<QByteArray>, blocks);
    QFETCH(int, runs);
    QFETCH(int, lineCount);
    QFETCH(QList<QByteArray>, items);

    SessionHarness h;
    // The row without blocks does not connect at all, since connecting writes lines that would be
    // counted.
    if (!blocks.isEmpty()) {
        QVERIFY(h.connectAndGreet());
        h.session->list();
        QVERIFY(h.server.waitForReceived("LIST\r\n"));
        for (const QByteArray &b : blocks) {
            h.server.send(b);
            // Each block is taken in before the next is sent; otherwise two could arrive in one
            // read and be counted as one block.
            QTRY_VERIFY(h.session->ListMarker() == "LIST_begin"
                && h.transcript().bytes().endsWith(b + "\r\n"));
        }
    }
    QCOMPARE(h.session->LineCount(), lineCount);
    h.view.selector = "typed";
    // Everything starts enabled, so that a fill that forgets to disable shows.
    for (const Control c : { Control::Selector, Control::Top, Control::Mail, Control::Delete })
        h.view.enabled[c] = true;
    for (int i = 0; i < runs; ++i)
        h.session->fillMessageNumbers();

    // One line is enough to enable the controls, although it gives no items.
    const bool on = lineCount > 0;
    QCOMPARE(h.view.items, items);
    for (const Control c : { Control::Selector, Control::Top, Control::Mail, Control::Delete })
        QCOMPARE(h.view.enabled.value(c), on);
    // The first item is selected; with no items the typed text stays.
    QCOMPARE(h.view.selector, items.isEmpty() ? QByteArray("typed") : items.first());
}

QTEST_GUILESS_MAIN(tst_Commands)
#include "tst_commands.moc"
