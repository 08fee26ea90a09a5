#include "dovecot_server.h"
#include "fake_view.h"
#include "pop3_session.h"
#include "skip.h"

#include <QTest>

using Control = SessionView::Control;

namespace {

QByteArray message(int number, int bodyLines)
{
    QByteArray m = "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: message "
        + QByteArray::number(number) + "\r\n\r\n";
    for (int i = 1; i <= bodyLines; ++i)
        m += "body line " + QByteArray::number(i) + " of message " + QByteArray::number(number)
            + "\r\n";
    return m;
}

// The session as the window has it, against the real server on port 110.
struct Client {
    FakeView view;
    Pop3Session session;
    explicit Client(const DovecotServer &server)
        : session(view, options())
    {
        view.server = QStringLiteral("127.0.0.1");
        view.user = server.user().toLatin1();
        view.pass = server.password().toLatin1();
    }
    static Pop3Session::Options options()
    {
        Pop3Session::Options o; // port 110, as in the program
        o.loginWaitSteps = 2;
        o.loginWaitStepMs = 100;
        return o;
    }
    QByteArray record() { return session.transcript().bytes(); }
    bool waitFor(const QByteArray &bytes, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return record().contains(bytes); }, ms);
    }
    // Connect, the greeting, Login and the server's welcome.
    bool connectAndLogIn()
    {
        session.connectToServer();
        if (!waitFor("+OK"))
            return false;
        session.login(view.pass);
        return waitFor("+OK Logged in.");
    }
};

} // namespace

class tst_E2eSession : public QObject {
    Q_OBJECT
private slots:
    void init();
    void greeting();
    void wholeSession();
    void noQuitDeletesNothing();
};

void tst_E2eSession::init()
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
}

void tst_E2eSession::greeting()
{
    DovecotServer server;
    const QString failure = server.start({ message(1, 3) });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    Client c(server);
    QCOMPARE(c.session.socket().port(), quint16(0));
    c.session.connectToServer();
    QCOMPARE(c.session.socket().port(), quint16(110));
    QVERIFY2(c.waitFor("+OK"), c.record().constData());
    // The two lines of connect, the greeting line and the empty line after its block.
    const QList<QByteArray> lines = Transcript::splitLines(c.record());
    QCOMPARE(lines.size(), 5);
    QVERIFY2(lines[2].startsWith("+OK ") && lines[2].endsWith("ready."), lines[2].constData());
    QCOMPARE(lines[3], QByteArray());
    QCOMPARE(c.session.LineCount(), 4);
}

void tst_E2eSession::wholeSession()
{
    DovecotServer server;
    const QString failure = server.start({ message(1, 30), message(2, 5) });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(server.messageFiles().size(), 2);

    Client c(server);
    QVERIFY2(c.connectAndLogIn(), c.record().constData());
    QVERIFY(!c.record().contains(c.view.pass));
    QVERIFY(c.view.enabled.value(Control::List));

    c.session.list();
    // The reply alone is left: status, two scan lines with the sizes as sent (CR LF line ends),
    // the terminator, and the empty line after the block.
    QVERIFY(QTest::qWaitFor([&] { return c.record().endsWith(".\r\n\r\n"); }, 10000));
    QCOMPARE(c.record(),
        "+OK 2 messages:\r\n1 " + QByteArray::number(message(1, 30).size()) + "\r\n2 "
            + QByteArray::number(message(2, 5).size()) + "\r\n.\r\n\r\n");
    QCOMPARE(c.session.LineCount(), 5);
    c.session.fillMessageNumbers();
    QCOMPARE(c.view.items, (QList<QByteArray> { "1", "2", "3", "4" }));
    QCOMPARE(c.view.selector, QByteArray("1"));
    QVERIFY(c.view.enabled.value(Control::Top));

    c.session.top();
    QVERIFY(c.waitFor("body line 10 of message 1\r\n"));
    QVERIFY(QTest::qWaitFor([&] { return c.record().endsWith(".\r\n\r\n"); }, 10000));
    QVERIFY(!c.record().contains("body line 11 of message 1"));

    const qsizetype retr = c.record().size();
    c.session.retrieve();
    QVERIFY(c.waitFor("body line 30 of message 1\r\n"));
    // The whole message came after RETR, its header included (TOP showed it already).
    const QByteArray retrieved = c.record().mid(retr);
    QVERIFY2(retrieved.contains("\r\nRETR 1\r\n"), retrieved.constData());
    QVERIFY2(retrieved.contains("Subject: message 1\r\n"), retrieved.constData());
    QVERIFY(retrieved.indexOf("Subject: message 1") > retrieved.indexOf("RETR 1"));

    c.session.remove();
    QVERIFY(c.waitFor("+OK Marked to be deleted."));
    QCOMPARE(server.messageFiles().size(), 2); // DELE only marks; QUIT commits

    c.session.quit();
    QVERIFY(c.waitFor("+OK Logging out"));
    QTRY_VERIFY(!c.session.socket().isActive()); // the server closes after QUIT
    QTRY_COMPARE(server.messageFiles().size(), 1);
    QVERIFY(c.view.reports.isEmpty());

    // The message left is message 2.
    Client again(server);
    QVERIFY2(again.connectAndLogIn(), again.record().constData());
    again.view.selector = "1";
    again.session.retrieve();
    QVERIFY(again.waitFor("Subject: message 2"));
}

void tst_E2eSession::noQuitDeletesNothing()
{
    DovecotServer server;
    const QString failure = server.start({ message(1, 3), message(2, 3) });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    {
        Client c(server);
        QVERIFY2(c.connectAndLogIn(), c.record().constData());
        c.view.selector = "1";
        c.session.remove();
        QVERIFY(c.waitFor("+OK Marked to be deleted."));
    } // the program ends: the connection closes without QUIT
    // A later session still sees both messages.
    Client later(server);
    QVERIFY2(later.connectAndLogIn(), later.record().constData());
    later.session.list();
    QVERIFY(QTest::qWaitFor([&] { return later.record().endsWith(".\r\n\r\n"); }, 10000));
    QVERIFY2(later.record().startsWith("+OK 2 messages"), later.record().constData());
    QCOMPARE(server.messageFiles().size(), 2);
}

QTEST_GUILESS_MAIN(tst_E2eSession)
#include "tst_e2e_session.moc"
