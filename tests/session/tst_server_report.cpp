/*
 * Checks how replies become the server report. The session files each CAPA reply in ServerFacts
 * under the phase it is in (before TLS, after TLS, after sign-in), and server_report::build() sets
 * the three lists side by side, with explain() giving the words for a capability. In a row "есть"
 * means listed, "нет" not listed, and "?" that no list was read in that phase. Since a reply is
 * filed by the phase of the moment, the tests wait for each change of phase before they ask CAPA
 * again.
 */
#include "dovecot_server.h"
#include "server_report.h"
#include "session_harness.h"
#include "skip.h"
#include "tls_peer.h"

// The server report: what the session notes of its server (the greeting, each reply to CAPA
// with its moment, the TLS handshake) and the text made of it, against a real Dovecot with STLS,
// a scripted peer whose list changes under TLS, and a scripted server in clear.

namespace {

// The report's line that begins with `start` (after its indent), or "" when there is none.
QString reportLine(const QString &report, const QString &start)
{
    // The first match wins, so `start` must be long enough to tell rows apart, as "SASL LOGIN" is
    // from "SASL PLAIN". Spaces inside the line are kept, which is why callers that compare
    // columns use simplified().
    for (const QString &line : report.split(QLatin1Char('\n')))
        if (line.trimmed().startsWith(start))
            return line.trimmed();
    return {};
}

// A session over STLS to `port`, trusting `trusted`, that asks CAPA before STLS.
struct StartTlsClient {
    // Must stay above the session, which is built on it: members are destroyed in reverse order,
    // so the session goes first.
    FakeView view;
    std::unique_ptr<Pop3Session> session;

    // Only prepares the session. The caller still has to call connectToServer().
    StartTlsClient(const QByteArray &trusted, quint16 port)
    {
        Pop3Session::Options options;
        options.port = port;
        options.extraCaCertificates = { trusted };
        options.loginWaitSteps = 1;
        options.loginWaitStepMs = 10;
        session = std::make_unique<Pop3Session>(view, options);
        // The session then sends the first CAPA by itself, so tests wait for the BeforeTls list
        // without asking for it.
        session->setCapabilitiesBeforeStartTls(true);
        view.server = QStringLiteral("127.0.0.1");
        view.choice.security = Security::StartTls;
    }
    // Runs the event loop while it waits and returns false after 10 seconds. It tells only that a
    // list was read in that phase, not what it holds.
    bool waitForCapabilities(ServerFacts::Phase phase)
    {
        return QTest::qWaitFor(
            [&] { return session->serverFacts().capabilities(phase).seen; }, 10000);
    }
    // Built anew from the facts at each call, so text taken earlier doesn't follow later replies.
    QString report() const { return server_report::build(session->serverFacts()); }
};

} // namespace

class tst_ServerReport : public QObject {
    Q_OBJECT
private slots:
    void explain_data();
    void explain();
    void serverTextShownSafely_data();
    void serverTextShownSafely();
    void phaseFollowsSignIn_data();
    void phaseFollowsSignIn();
    void methodDroppedUnderTls();
    void dovecotWithStls();
};

void tst_ServerReport::explain_data()
{
    QTest::addColumn<QByteArray>("capability");
    QTest::addColumn<QString>("words");
    QTest::newRow("CAPA") << QByteArray("CAPA") << QStringLiteral("команда CAPA: этот список");
    QTest::newRow("TOP") << QByteArray("TOP")
                         << QStringLiteral("команда TOP: заголовки и начало письма");
    // Typed in lower case: keywords are matched whatever their case, and the words show the name
    // in capitals.
    QTest::newRow("UIDL") << QByteArray("uidl")
                          << QStringLiteral("команда UIDL: постоянные имена писем");
    QTest::newRow("USER") << QByteArray("USER") << QStringLiteral("вход командами USER и PASS");
    // The method's name, too, is put in capitals.
    QTest::newRow("SASL method") << QByteArray("SASL scram-sha-256")
                                 << QStringLiteral("вход командой AUTH способом SCRAM-SHA-256");
    QTest::newRow("SASL alone") << QByteArray("SASL")
                                << QStringLiteral("вход командой AUTH (SASL), способы не названы");
    QTest::newRow("RESP-CODES") << QByteArray("RESP-CODES")
                                << QStringLiteral("причина отказа кодом в квадратных скобках");
    QTest::newRow("AUTH-RESP-CODE")
        << QByteArray("AUTH-RESP-CODE") << QStringLiteral("код [AUTH] при отказе во входе");
    QTest::newRow("PIPELINING") << QByteArray("PIPELINING")
                                << QStringLiteral("команды можно слать, не дожидаясь ответов");
    QTest::newRow("LOGIN-DELAY") << QByteArray("LOGIN-DELAY 900")
                                 << QStringLiteral("входить не чаще раза в 900 с");
    // USER after the value adds that it differs between users and is known only after sign-in. The
    // number before it is still explained.
    QTest::newRow("LOGIN-DELAY USER")
        << QByteArray("LOGIN-DELAY 300 USER")
        << QStringLiteral("входить не чаще раза в 300 с; у каждого пользователя своё, узнать "
                          "после входа");
    QTest::newRow("EXPIRE days") << QByteArray("EXPIRE 30")
                                 << QStringLiteral("письма хранятся 30 дн. после прочтения");
    QTest::newRow("EXPIRE NEVER") << QByteArray("EXPIRE NEVER")
                                  << QStringLiteral("сервер сам письма не удаляет");
    // Zero has wording of its own, deletion at the end of the session, instead of "0 days".
    QTest::newRow("EXPIRE 0 USER") << QByteArray("EXPIRE 0 USER")
                                   << QStringLiteral("прочитанные письма удаляются в конце "
                                                     "сеанса; у каждого пользователя своё, "
                                                     "узнать после входа");
    // The words don't repeat the argument.
    QTest::newRow("IMPLEMENTATION")
        << QByteArray("IMPLEMENTATION Shlemazle-Plotz-v302") << QStringLiteral("программа сервера");
    QTest::newRow("STLS") << QByteArray("STLS") << QStringLiteral("переход на TLS командой STLS");
    QTest::newRow("UTF8") << QByteArray("UTF8") << QStringLiteral("письма в UTF-8 (команда UTF8)");
    // Here USER doesn't mean a value for each user, as it does after EXPIRE and LOGIN-DELAY, but
    // that the name and password may be in UTF-8 too.
    QTest::newRow("UTF8 USER") << QByteArray(
        "UTF8 USER") << QStringLiteral("письма в UTF-8 (команда UTF8), имя и пароль тоже");
    // An unknown capability gets no words, not a guess.
    QTest::newRow("unknown") << QByteArray("X-SHINY 3") << QString();
}

void tst_ServerReport::explain()
{
    QFETCH(QByteArray, capability);
    QFETCH(QString, words);
    QCOMPARE(server_report::explain(capability), words);
}

void tst_ServerReport::serverTextShownSafely_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QString>("shown");
    // Each control byte is written out as a backslash, "x" and two capital hex digits, 7F
    // included. The printable "[2J" after the escape byte stays as it is.
    QTest::newRow("control bytes")
        << QByteArray("+OK a\x01z\x1B[2J\x7F") << QStringLiteral("+OK a\\x01z\\x1B[2J\\x7F");
    // The report is plain text, so tags aren't escaped and "&amp;" isn't turned into "&".
    QTest::newRow("markup stays text")
        << QByteArray("+OK <b>bold</b> &amp;") << QStringLiteral("+OK <b>bold</b> &amp;");
    // Bytes above 7F are read as Windows-1251: six bytes give the six letters of the word.
    QTest::newRow("Windows-1251") << QByteArray("+OK \xCF\xF0\xE8\xE2\xE5\xF2")
                                  << QStringLiteral("+OK Привет");
}

// The greeting arrives through the session: a control byte the server sends cannot break
// the report's lines or reach a widget as anything but text.
void tst_ServerReport::serverTextShownSafely()
{
    QFETCH(QByteArray, greeting);
    QFETCH(QString, shown);
    SessionHarness h;
    QVERIFY(h.connectAndGreet(greeting + "\r\n"));
    // The greeting is kept without its CR LF.
    QTRY_COMPARE(h.session->serverFacts().greeting(), greeting);
    const QString report = server_report::build(h.session->serverFacts());
    QCOMPARE(reportLine(report, QStringLiteral("Приветствие:")),
        QStringLiteral("Приветствие: ") + shown);
}

void tst_ServerReport::phaseFollowsSignIn_data()
{
    // Picks who signs in: the session's own login(), or commands sent one by one as if typed.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArray>("passReply");
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("Login, USER and PASS")
        << QStringLiteral("login") << QByteArray("+OK in\r\n") << true;
    // The only refused row: the phase must not move, and the second CAPA reply is filed with the
    // first.
    QTest::newRow("Login refused") << QStringLiteral("login") << QByteArray("-ERR no\r\n") << false;
    QTest::newRow("PASS typed by hand")
        << QStringLiteral("hand") << QByteArray("+OK in\r\n") << true;
    QTest::newRow("APOP typed by hand")
        << QStringLiteral("apop") << QByteArray("+OK in\r\n") << true;
}

// A reply to CAPA is kept under the moment it came: before sign-in, and after a sign-in the
// server accepted. The greeting's APOP stamp is in the report.
void tst_ServerReport::phaseFollowsSignIn()
{
    QFETCH(QString, how);
    QFETCH(QByteArray, passReply);
    QFETCH(bool, signedIn);
    SessionHarness h;
    // The server's own state. The replier changes it on PASS or APOP and chooses the CAPA list by
    // it, so each phase has a list of its own to recognise.
    bool afterSignIn = false;
    h.server.setReplier([&](const QByteArray &line) -> QByteArray {
        if (line == "CAPA")
            return afterSignIn ? "+OK\r\nTOP\r\nEXPIRE 30\r\n.\r\n"
                               : "+OK\r\nTOP\r\nUSER\r\nEXPIRE 30 USER\r\n..odd\r\n.\r\n";
        if (line.startsWith("PASS") || line.startsWith("APOP")) {
            afterSignIn = passReply.startsWith("+OK");
            return passReply;
        }
        return "+OK\r\n";
    });
    QVERIFY(h.connectAndGreet("+OK ready <1896.697170952@dbc.mtview.ca.us>\r\n"));
    h.session->capabilities();
    // The first list must be filed before signing in starts, or it could land in the later phase.
    QTRY_VERIFY(h.session->serverFacts().capabilities(ServerFacts::Phase::BeforeTls).seen);
    if (how == u"login") {
        h.session->login("secret");
    } else if (how == u"hand") {
        h.session->sendCommand("USER bob", false);
        h.session->sendCommand("PASS secret", true);
    } else {
        h.session->sendCommand("APOP bob c4c9334bac560ecc979e58001b3e22fb", false);
    }
    QVERIFY(h.server.waitForReceived(how == u"apop" ? "APOP " : "PASS "));
    // The next CAPA waits until the answer to the sign-in has been read, since that answer decides
    // the phase.
    QTRY_VERIFY(h.transcript().bytes().contains(passReply));
    h.session->capabilities();
    const auto later = signedIn ? ServerFacts::Phase::AfterSignIn : ServerFacts::Phase::BeforeTls;
    // Both replies to CAPA have been read.
    QTRY_COMPARE(h.transcript().bytes().count("\r\n.\r\n"), 2);
    // "..odd" loses its stuffed dot and is kept as ".odd". In the refused row two equal replies
    // fall into one phase and must still give four lines, not eight: the later reply replaces the
    // earlier.
    const QList<QByteArray> expected = signedIn
        ? QList<QByteArray> { "TOP", "EXPIRE 30" }
        : QList<QByteArray> { "TOP", "USER", "EXPIRE 30 USER", ".odd" };
    QCOMPARE(h.session->serverFacts().capabilities(later).lines, expected);
    QCOMPARE(h.session->serverFacts().phase(), later);
    const QString report = server_report::build(h.session->serverFacts());
    QCOMPARE(reportLine(report, QStringLiteral("Метка APOP:")),
        QStringLiteral("Метка APOP: <1896.697170952@dbc.mtview.ca.us>"));
    if (signedIn) {
        // The list after sign-in doesn't overwrite the one from before it.
        QCOMPARE(h.session->serverFacts().capabilities(ServerFacts::Phase::BeforeTls).lines,
            (QList<QByteArray> { "TOP", "USER", "EXPIRE 30 USER", ".odd" }));
        // Side by side: present before sign-in only, and a value told after sign-in.
        QCOMPARE(reportLine(report, QStringLiteral("USER")).simplified(),
            QStringLiteral("USER есть ? нет вход командами USER и PASS"));
        // A capability with a value shows the value in place of "есть": "30 USER" before sign-in,
        // "?" for TLS, which this session never had, and "30" after. The words explain the earlier
        // value, hence the part about each user.
        QCOMPARE(reportLine(report, QStringLiteral("EXPIRE")).simplified(),
            QStringLiteral("EXPIRE 30 USER ? 30 письма хранятся 30 дн. после прочтения; у "
                           "каждого пользователя своё, узнать после входа"));
    }
    QVERIFY(!report.contains(QStringLiteral("secret")));
}

// RFC 2449 lets a server list other capabilities under TLS: a SASL method it offered in clear
// and no longer offers is marked, one still offered is not.
void tst_ServerReport::methodDroppedUnderTls()
{
    TlsPeer peer;
    QVERIFY(peer.listen());
    peer.startInClear("+OK ready\r\n");
    StartTlsClient c(peer.certificate(), peer.port());
    c.session->connectToServer();
    QVERIFY(peer.waitForReceived("CAPA\r\n"));
    peer.sendInClear("+OK\r\nTOP\r\nSASL PLAIN LOGIN\r\nSTLS\r\n.\r\n");
    // STLS must come after CAPA, so the list in clear is complete before the connection changes.
    QVERIFY(peer.waitForReceived("CAPA\r\nSTLS\r\n"));
    // The "+OK" has to leave in clear before the peer turns to TLS, as the client begins its
    // handshake on reading it.
    peer.sendInClear("+OK begin TLS\r\n");
    peer.startTls();
    QVERIFY(peer.waitForEstablished());
    // Each side finishes the handshake on its own, so the peer being ready doesn't mean the
    // session has noted its facts.
    QTRY_VERIFY(c.session->serverFacts().tls().has_value());
    // After TLS the test asks CAPA itself.
    c.session->capabilities();
    QVERIFY(peer.waitForReceived("STLS\r\nCAPA\r\n"));
    peer.send("+OK\r\nTOP\r\nSASL PLAIN\r\n.\r\n");
    QVERIFY(c.waitForCapabilities(ServerFacts::Phase::AfterTls));

    const QString report = c.report();
    // One "SASL PLAIN LOGIN" line is split into a row for each method. LOGIN reads yes, no and
    // "?", as nobody signed in, and the drop from yes to no brings the mark.
    QCOMPARE(reportLine(report, QStringLiteral("SASL LOGIN")).simplified(),
        QStringLiteral("SASL LOGIN есть нет ? ПРОПАЛА ПОСЛЕ TLS; вход командой AUTH способом "
                       "LOGIN"));
    QCOMPARE(reportLine(report, QStringLiteral("SASL PLAIN")).simplified(),
        QStringLiteral("SASL PLAIN есть есть ? вход командой AUTH способом PLAIN"));
    // The minor version is left open, because it depends on what the two sides agree on.
    QVERIFY(
        reportLine(report, QStringLiteral("Версия:")).startsWith(QStringLiteral("Версия: TLSv1.")));
    // Passes because the client was given the peer's own certificate to trust.
    QCOMPARE(reportLine(report, QStringLiteral("Проверка:")), QStringLiteral("Проверка: пройдена"));
}

// Dovecot over STLS: the lists before TLS, after TLS and after sign-in, as the real server
// gives them.
void tst_ServerReport::dovecotWithStls()
{
    // Without a usable Dovecot the macro takes the reason, and nothing below is run.
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
    DovecotServer dovecot;
    const QString failure
        = dovecot.start({ "Subject: one\r\n\r\nHello\r\n" }, DovecotServer::Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    StartTlsClient c(dovecot.caCertificate(), dovecot.port());
    c.session->connectToServer();
    // This list can only be read in clear, so it is awaited before the encryption that follows it.
    QVERIFY(c.waitForCapabilities(ServerFacts::Phase::BeforeTls));
    QTRY_VERIFY_WITH_TIMEOUT(c.session->socket().isEncrypted(), 10000);
    c.session->capabilities();
    QVERIFY(c.waitForCapabilities(ServerFacts::Phase::AfterTls));
    c.view.user = dovecot.user().toLatin1();
    c.session->login(dovecot.password().toLatin1());
    // Waits for the session to note the sign-in. A CAPA sent sooner could be answered, and filed,
    // while the phase is still AfterTls.
    QTRY_COMPARE(c.session->serverFacts().phase(), ServerFacts::Phase::AfterSignIn);
    c.session->capabilities();
    QVERIFY(c.waitForCapabilities(ServerFacts::Phase::AfterSignIn));

    const ServerFacts &facts = c.session->serverFacts();
    // Dovecot offers STLS in clear only, and the list after sign-in has no sign-in methods.
    QVERIFY(facts.capabilities(ServerFacts::Phase::BeforeTls).lines.contains("STLS"));
    QVERIFY(!facts.capabilities(ServerFacts::Phase::AfterTls).lines.contains("STLS"));
    QVERIFY(!facts.capabilities(ServerFacts::Phase::AfterSignIn).lines.contains("USER"));
    const QString report = c.report();
    // STLS itself gets the mark too, since the report compares the lists and makes no exception
    // for it.
    QVERIFY2(
        reportLine(report, QStringLiteral("STLS")).contains(QStringLiteral("ПРОПАЛА ПОСЛЕ TLS")),
        qPrintable(report));
    QVERIFY2(reportLine(report, QStringLiteral("Приветствие:")).contains(QStringLiteral("ready")),
        qPrintable(report));
    // The address may stand in the certificate's subject or among its alternative names; either is
    // enough.
    QVERIFY2(reportLine(report, QStringLiteral("Сертификат сервера:"))
                 .contains(QStringLiteral("127.0.0.1"))
            || reportLine(report, QStringLiteral("Альтернативные имена:"))
                   .contains(QStringLiteral("127.0.0.1")),
        qPrintable(report));
    // The password went through login(), and no part of the report may hold it.
    QVERIFY(!report.contains(dovecot.password()));
}

QTEST_GUILESS_MAIN(tst_ServerReport)
#include "tst_server_report.moc"
