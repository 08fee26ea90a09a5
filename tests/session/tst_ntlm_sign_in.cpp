/*
 * Runs one table of NTLM sign-ins, each row with a new server and a new session. The session's
 * lines go through the harness to NtlmServer::reply(), and the outcome is then read from three
 * sides: the user the server took, the view's controls and reports, and the transcript. An empty
 * "accepted" column marks a refusal and turns all three expectations round. The server must be
 * started before the replier is set, and the transcript must be cleared before login().
 */
#include "cp1251.h"
#include "ntlm_server.h"
#include "session_harness.h"

#include <QCoreApplication>
#include <QFile>

// Login by NTLM against a server that checks the messages with Cyrus SASL's NTLM: the right
// password signs in and LIST follows, a wrong one is refused in words; the negotiate message is
// shown, every message after it is masked.

using Control = SessionView::Control;

namespace {

const QByteArray Password = "rabbit-hole-42";

} // namespace

class tst_NtlmSignIn : public QObject {
    Q_OBJECT
private slots:
    void signIn_data();
    void signIn();
};

void tst_NtlmSignIn::signIn_data()
{
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<QByteArray>("user"); // as typed
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("accepted"); // the user the server signed in; "" when refused
    // Lines the transcript holds, in order; "..." at the end: a line that begins so.
    QTest::addColumn<QList<QByteArray>>("shown");

    using B = QList<QByteArray>;
    const QByteArray &S = fixed::sending;
    const QByteArray &R = fixed::replies;
    const QByteArray &D = fixed::decoded;
    const QByteArray ok = "+OK Logged in.";
    const QByteArray refused = "-ERR [AUTH] Authentication failed.";
    QTest::newRow("one line") << true << QByteArray("alice") << Password << QByteArray("alice")
                              << B { S, "AUTH NTLM TlRMTVNTUAAB...", R, "+ TlRMTVNTUAAC...",
                                     D + "NTLMSSP...", S, "********", R, ok };
    // With oneLine false the command goes out bare. The server's "+ " carries nothing, so the
    // decoded line stands alone, and the negotiate message follows as a line of its own.
    QTest::newRow("two steps") << false << QByteArray("alice") << Password << QByteArray("alice")
                               << B { S, "AUTH NTLM", R, "+ ", D, S, "TlRMTVNTUAAB...", R,
                                      "+ TlRMTVNTUAAC...", D + "NTLMSSP...", S, "********", R, ok };
    // The domain is typed before the backslash, yet the server must report plain "alice".
    QTest::newRow("with a domain")
        << true << QByteArray("CORP\\alice") << Password << QByteArray("alice")
        << B { S, "AUTH NTLM TlRMTVNTUAAB...", R, "+ TlRMTVNTUAAC...", D + "NTLMSSP...", S,
               "********", R, ok };
    QTest::newRow("wrong password")
        << true << QByteArray("alice") << QByteArray("not-the-password") << QByteArray()
        << B { S, "AUTH NTLM TlRMTVNTUAAB...", R, "+ TlRMTVNTUAAC...", D + "NTLMSSP...", S,
               "********", R, refused };
}

void tst_NtlmSignIn::signIn()
{
    QFETCH(bool, oneLine);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, accepted);
    QFETCH(QList<QByteArray>, shown);

    // Declared before the harness, so it is destroyed after it: the replier holds a reference to
    // it.
    NtlmServer ntlm;
    const QString failure = ntlm.start("alice", Password);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    SessionHarness h;
    h.server.setReplier([&ntlm](const QByteArray &line) { return ntlm.reply(line); });
    QVERIFY(h.connectAndGreet());
    h.session->clearTranscript();
    h.view.user = user;
    h.view.pass = password;
    h.view.signIn = { signin::Method::Ntlm, oneLine };
    h.session->login(h.view.pass);
    // Both conditions are needed: the search below wants whole lines, so the last block must be
    // closed by its empty line too.
    QTRY_VERIFY_WITH_TIMEOUT(
        !h.session->signingIn() && h.transcript().bytes().endsWith("\r\n\r\n"), 10000);
    QCOMPARE(ntlm.signedIn(), accepted);
    QCOMPARE(h.view.enabled.value(Control::List), !accepted.isEmpty());
    // A successful sign-in must report nothing at all.
    QCOMPARE(h.view.reports,
        accepted.isEmpty() ? QStringList { QStringLiteral(
            "Сервер отказал во входе (AUTH NTLM): «-ERR [AUTH] Authentication failed.».") }
                           : QStringList());

    const QByteArray record = h.transcript().bytes();
    // Beside the test binary, as UTF-8, for a person to read.
    QFile kept(QCoreApplication::applicationDirPath() + QStringLiteral("/ntlm-")
        + QLatin1String(QTest::currentDataTag()).toString().replace(u' ', u'-')
        + QStringLiteral(".txt"));
    // A file that can't be opened doesn't fail the test.
    if (kept.open(QIODevice::WriteOnly))
        kept.write(cp1251::decode(record).toUtf8());
    qsizetype at = 0;
    for (const QByteArray &line : shown) {
        // The search restarts one byte past the match, at the LF, so the CR LF that ends one line
        // can also begin the next. In "\r\nA\r\nB\r\n" A is found at 0 and B, searched from 1, at
        // 3.
        at = line.endsWith("...") ? record.indexOf("\r\n" + line.chopped(3), at)
                                  : record.indexOf("\r\n" + line + "\r\n", at);
        QVERIFY2(at >= 0, (line + " not in order in:\n" + record).constData());
        ++at;
    }
    // Checks the row's own password, so the refused one must stay out of the transcript as well.
    QVERIFY(!record.contains(password));

    if (accepted.isEmpty())
        return;
    // Signing in has to leave a session that works: LIST must run to its lone dot.
    h.session->list();
    QTRY_VERIFY(h.transcript().bytes().endsWith(".\r\n\r\n"));
}

QTEST_GUILESS_MAIN(tst_NtlmSignIn)
#include "tst_ntlm_sign_in.moc"
