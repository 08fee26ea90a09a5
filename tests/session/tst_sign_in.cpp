/*
 * Drives the sign-in methods without a socket: a test starts one, takes its opening line and feeds
 * it server replies one at a time, comparing the step each reply yields. The exchange object keeps
 * its place between replies, so the opening comes first and the replies follow in order. Fixed
 * conversations are table rows; SCRAM, whose nonce changes on each run, is played by a small
 * server written into its test. The remaining tests cover the key derivation, the limit on
 * repeated challenges, input refused with an exception, and the names of the methods.
 */
#include "session_error.h"
#include "signin/salted_password.h"
#include "signin/sign_in.h"

#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QTest>

// The sign-in methods on their own, step by step, against the examples of their RFCs and
// documentation: the server says X, the client must answer Y.

using signin::Method;
using signin::Step;

namespace {

// One turn: what the server says, and what the client must make of it.
struct Turn {
    // Every argument has a default, so a row writes only what matters: { "+OK", SignedIn } expects
    // no line, no secret, no challenge and no report. It also makes the type default
    // constructible, which Qt's meta-type system asks for.
    Turn(QByteArray reply = {}, Step::Kind kind = Step::Kind::Send, QByteArray line = {},
        bool secret = false, QByteArray decoded = {}, QByteArray why = {})
        : reply(std::move(reply))
        , kind(kind)
        , line(std::move(line))
        , secret(secret)
        , decoded(std::move(decoded))
        , why(std::move(why))
    {
    }
    // Passed to onReply() as it stands, without a line ending.
    QByteArray reply;
    Step::Kind kind;
    QByteArray line; // sent next ("" for an empty line), for Send and Abandoned
    // Whether the line must be flagged as secret. In LOGIN the name goes out unflagged and the
    // password flagged.
    bool secret;
    QByteArray decoded; // the challenge as shown; null: none
    // Matched as a substring, so an empty value fits any report; exchange() checks separately that
    // a report is there at all.
    QByteArray why; // a part of the report, for Refused and Abandoned
};
using Turns = QList<Turn>;

constexpr auto Send = Step::Kind::Send;
constexpr auto SignedIn = Step::Kind::SignedIn;
constexpr auto Refused = Step::Kind::Refused;
constexpr auto Abandoned = Step::Kind::Abandoned;
constexpr auto Work = Step::Kind::Work;

// A step that asks for work gets it done, as the session does on its thread.
Step settled(signin::SignInMethod &exchange, Step step)
{
    // Only a Work step is run here; the other kinds are already final and pass through unchanged.
    if (step.kind != Work)
        return step;
    // A default-constructed stop token can never be asked to stop, so the work runs to its end on
    // this thread. Its result must go back to the exchange that issued the step, and resume()
    // gives the step that follows.
    return exchange.resume(step.work(std::stop_token()));
}

// The account and server side of a row. The default greeting holds no APOP stamp, so the APOP rows
// bring their own; only the RFC 7628 rows name a host and a port.
struct Who {
    Who(QByteArray user = {}, QByteArray secret = {}, QByteArray greeting = "+OK ready",
        QByteArray host = {}, quint16 port = 0)
        : user(std::move(user))
        , secret(std::move(secret))
        , greeting(std::move(greeting))
        , host(std::move(host))
        , port(port)
    {
    }
    QByteArray user;
    QByteArray secret;
    QByteArray greeting;
    QByteArray host;
    quint16 port;
};

// The braces fill signin::Credentials by position, so this order has to follow the order of its
// fields.
signin::Credentials credentials(const Who &who)
{
    return { who.user, who.secret, who.greeting, who.host, who.port };
}

// Shared by most exchange rows and by endlessChallenges(). The base64 texts expected there are
// built from these two values, so changing either breaks them.
const Who tim { "tim", "tanstaaftanstaaf" };

} // namespace

// Needed for the types to serve as test columns. The macro specialises a Qt template and so stands
// outside the unnamed namespace; QList<Turn> needs no line of its own, since Qt handles a list of
// a known type.
Q_DECLARE_METATYPE(Turn)
Q_DECLARE_METATYPE(Who)

class tst_SignIn : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs slots by name: it calls exchange_data() first, then exchange() once for each
    // row. A misspelt _data name would leave its test without rows.
    void exchange_data();
    void exchange();
    void apopNeedsAStamp_data();
    void apopNeedsAStamp();
    void scram_data();
    void scram();
    void endlessChallenges_data();
    void endlessChallenges();
    void saltedPassword_data();
    void saltedPassword();
    void userNameRefused();
    void names();
};

void tst_SignIn::exchange_data()
{
    // Rows are streamed in the order of these columns, and QFETCH finds a value by column name and
    // type, so both have to agree with exchange(). "oneLine" asks for the first answer on the
    // command line itself, where the method has such a form.
    QTest::addColumn<Method>("method");
    QTest::addColumn<Who>("who");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<QByteArray>("opening");
    QTest::addColumn<bool>("openingSecret");
    QTest::addColumn<Turns>("turns");

    // RFC 1939 §7, the APOP example.
    const Who mrose { "mrose", "tanstaaf",
        "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>" };
    // The digest depends on the stamp in the greeting and on the secret, so neither can change
    // without it. This row passes false for "oneLine" and the next passes true, with the same
    // opening: the flag makes no difference to APOP.
    QTest::newRow("APOP, RFC 1939")
        << Method::Apop << mrose << false
        << QByteArray("APOP mrose c4c9334bac560ecc979e58001b3e22fb") << true
        << Turns { { "+OK maildrop has 1 message (369 octets)", SignedIn } };
    // The report names the method in brackets and then quotes the server's line whole, with its
    // "-ERR".
    QTest::newRow("APOP refused") << Method::Apop << mrose << true
                                  << QByteArray("APOP mrose c4c9334bac560ecc979e58001b3e22fb")
                                  << true
                                  << Turns { { "-ERR permission denied", Refused, {}, false, {},
                                         "(APOP): «-ERR permission denied»" } };

    // RFC 4616 §4: "\0tim\0tanstaaftanstaaf".
    QTest::newRow("PLAIN, one line, RFC 4616")
        << Method::Plain << tim << true << QByteArray("AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm")
        << true << Turns { { "+OK Logged in.", SignedIn } };
    // The same answer as in the one-line row, but held back until the server asks. The secret flag
    // moves with it, from the opening to the turn. The "+ " counts as a challenge that is empty,
    // hence "" and not null.
    QTest::newRow("PLAIN, two steps")
        << Method::Plain << tim << false << QByteArray("AUTH PLAIN") << false
        << Turns { { "+ ", Send, "AHRpbQB0YW5zdGFhZnRhbnN0YWFm", true, "" },
               { "+OK Logged in.", SignedIn } };
    // A "+" with no space after it must be taken just like "+ ".
    QTest::newRow("PLAIN, bare +")
        << Method::Plain << tim << false << QByteArray("AUTH PLAIN") << false
        << Turns { { "+", Send, "AHRpbQB0YW5zdGFhZnRhbnN0YWFm", true, "" },
               { "-ERR [AUTH] Authentication failed.", Refused, {}, false, {},
                   "(AUTH PLAIN): «-ERR [AUTH] Authentication "
                   "failed.»" } };
    // The opening already carried the whole answer, so a further question, "foo" here, has none
    // and is cancelled with "*". The exchange is not over at that point: the server's reply to the
    // cancel is still read, and ends it as Refused.
    QTest::newRow("PLAIN, asked again")
        << Method::Plain << tim << true << QByteArray("AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm")
        << true
        << Turns { { "+ Zm9v", Abandoned, "*", false, "foo", "PLAIN" },
               { "-ERR cancelled", Refused } };

    // Dovecot's challenges: "Username:", "Password:".
    QTest::newRow("LOGIN, two steps")
        << Method::Login << tim << false << QByteArray("AUTH LOGIN") << false
        << Turns { { "+ VXNlcm5hbWU6", Send, "dGlt", false, "Username:" },
               { "+ UGFzc3dvcmQ6", Send, "dGFgk8VlBCX5JW6ceCQkCe==", true, "Password:" },
               { "+OK Logged in.", SignedIn } };
    // The name has moved into the opening, so the password prompt is the first challenge. The
    // opening stays unflagged because it holds the name alone.
    QTest::newRow("LOGIN, one line")
        << Method::Login << tim << true << QByteArray("AUTH LOGIN dGlt") << false
        << Turns { { "+ UGFzc3dvcmQ6", Send, "dGFgk8VlBCX5JW6ceCQkCe==", true, "Password:" },
               { "+OK Logged in.", SignedIn } };

    // RFC 2195 §2: the server speaks first, so there is no one-line form.
    QTest::newRow("CRAM-MD5, RFC 2195")
        << Method::CramMd5 << tim << true << QByteArray("AUTH CRAM-MD5") << false
        << Turns { { "+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+", Send,
                       "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw", true,
                       "<1896.697170952@postoffice.reston.mci.net>" },
               { "+OK", SignedIn } };

    // The documented form: user=... ^A auth=Bearer ... ^A ^A.
    const Who someuser { "someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg" };
    // Used by both rows below: after the command in the one-line form, and as the answer to "+ "
    // in the other. The two forms must carry identical bytes.
    const QByteArray xoauth2 = "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRm"
                               "dDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==";
    QTest::newRow("XOAUTH2, one line")
        << Method::XOAuth2 << someuser << true << "AUTH XOAUTH2 " + xoauth2 << true
        << Turns { { "+OK Logged in.", SignedIn } };
    // A bad token: the error comes as a challenge, answered by an empty line, then the refusal.
    QTest::newRow("XOAUTH2, two steps, refused")
        << Method::XOAuth2 << someuser << false << QByteArray("AUTH XOAUTH2") << false
        << Turns {
               { "+ ", Send, xoauth2, true, "" },
               { "+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ2"
                 "9vZ2xlLmNvbS8ifQ==",
                   Send, "", false,
                   R"({"status":"401","schemes":"Bearer","scope":"https://mail.google.com/"})" },
               { "-ERR [AUTH] Invalid credentials", Refused, {}, false, {},
                   R"(«-ERR [AUTH] Invalid credentials»; перед этим он сообщил: «{"status":"401",)" }
           };

    // RFC 7628 §4.1 and §4.3.
    const Who rfc7628 { "user@example.com", "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==", "+OK",
        "server.example.com", 143 };
    // Built from the user, token, host and port of rfc7628, and expected unchanged in both forms
    // below.
    const QByteArray bearer = "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9"
                              "MTQzAWF1dGg9QmVhcmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZ"
                              "Mjl0Q2c9PQEB";
    QTest::newRow("OAUTHBEARER, one line, RFC 7628")
        << Method::OAuthBearer << rfc7628 << true << "AUTH OAUTHBEARER " + bearer << true
        << Turns { { "+OK", SignedIn } };
    // The final "-ERR" says nothing by itself, yet the report must contain "invalid_token": the
    // method has to remember the error from the challenge until the refusal arrives. That
    // challenge is answered with "AQ==" here, where XOAUTH2 sends an empty line.
    QTest::newRow("OAUTHBEARER, two steps, refused, RFC 7628")
        << Method::OAuthBearer << rfc7628 << false << QByteArray("AUTH OAUTHBEARER") << false
        << Turns { { "+ ", Send, bearer, true, "" },
               { "+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIiwib3BlbmlkLW"
                 "NvbmZpZ3VyYXRpb24iOiJodHRwczovL2V4YW1wbGUuY29tLy53ZWxsLWtub3duL29wZW5pZC1jb25maWd"
                 "1"
                 "cmF0aW9uIn0=",
                   Send, "AQ==", false,
                   R"({"status":"invalid_token","scope":"example_scope",)"
                   R"("openid-configuration":"https://example.com/.well-known/openid-configuration"})" },
               { "-ERR", Refused, {}, false, {}, "invalid_token" } };

    // RFC 4422 appendix A: an empty authorization identity, so the certificate's is taken; the
    // one-line form sends it as "=" (RFC 5034 §4). Nothing in it is secret.
    QTest::newRow("EXTERNAL, one line")
        << Method::External << tim << true << QByteArray("AUTH EXTERNAL =") << false
        << Turns { { "+OK Logged in.", SignedIn } };
    // Once the server has asked, the empty identity is an empty line; the "=" of the row above
    // belongs to the command line only.
    QTest::newRow("EXTERNAL, two steps, refused")
        << Method::External << tim << false << QByteArray("AUTH EXTERNAL") << false
        << Turns { { "+ ", Send, "", false, "" },
               { "-ERR [AUTH] Authentication failed.", Refused, {}, false, {},
                   "(AUTH EXTERNAL): «-ERR [AUTH] Authentication failed.»" } };
    // Only an empty challenge has an answer in this method. "who?" is still decoded for display,
    // then cancelled.
    QTest::newRow("EXTERNAL, a challenge it cannot answer")
        << Method::External << tim << false << QByteArray("AUTH EXTERNAL") << false
        << Turns { { "+ d2hvPw==", Abandoned, "*", false, "who?", "не ждёт запросов" } };

    // NTLM's negotiate message carries the name and the domain, no secret; "DOMAIN\\user" puts
    // the domain in its own field (here "CORP" after "alice"), not in the name.
    const Who alice { "alice", "rabbit-hole-42" };
    // Both NTLM rows stop at the negotiate message: this one is refused straight after it, the
    // next ends once it is sent.
    QTest::newRow("NTLM, one line, refused")
        << Method::Ntlm << alice << true
        << QByteArray("AUTH NTLM TlRMTVNTUAABAAAAB7IAAAUABQAgAAAAAAAAACUAAABhbGljZQ==") << false
        << Turns { { "-ERR [AUTH] Authentication failed.", Refused, {}, false, {},
               "(AUTH NTLM): «-ERR [AUTH] Authentication failed.»" } };
    // The name is split at the backslash (one character, doubled for C++), so the message differs
    // from the one for plain "alice" above.
    QTest::newRow("NTLM, two steps, with a domain")
        << Method::Ntlm << Who { "CORP\\alice", "rabbit-hole-42" } << false
        << QByteArray("AUTH NTLM") << false
        << Turns { { "+ ", Send, "TlRMTVNTUAABAAAAB7IAAAUABQAgAAAABAAEACUAAABhbGljZUNPUlA=", false,
               "" } };

    // What the client cannot answer.
    QTest::newRow("a challenge that is not base64")
        << Method::Plain << tim << false << QByteArray("AUTH PLAIN") << false
        << Turns { { "+ not base64!", Abandoned, "*", false, {}, "не base64" } };
    // The reply starts with none of "+", "+OK" and "-ERR". The exchange is given up without the
    // "*" that cancels a challenge, and the report quotes the line.
    QTest::newRow("a reply that is no POP3 status")
        << Method::Login << tim << false << QByteArray("AUTH LOGIN") << false
        << Turns { { "* what", Abandoned, "", false, {}, "«* what»" } };

    // USER/PASS: PASS whatever the server said.
    QTest::newRow("USER/PASS") << Method::UserPass << tim << true << QByteArray("USER tim") << false
                               << Turns { { "-ERR no such user", Send, "PASS tanstaaftanstaaf",
                                      true } };
}

// Plays one row from start to end on a single exchange object. A failed comparison leaves the
// function at once, so the turns after it are not tried.
void tst_SignIn::exchange()
{
    QFETCH(Method, method);
    QFETCH(Who, who);
    QFETCH(bool, oneLine);
    QFETCH(QByteArray, opening);
    QFETCH(bool, openingSecret);
    QFETCH(Turns, turns);

    const auto exchange = signin::start(method, credentials(who), oneLine);
    // Has to be true for USER/PASS and false for every other method in the table.
    QCOMPARE(exchange->paced(), method == Method::UserPass);
    const signin::Line first = exchange->opening();
    QCOMPARE(first.text, opening);
    QCOMPARE(first.secret, openingSecret);
    for (const Turn &turn : turns) {
        // Not passed through settled(): no row here expects Work, so a method that asked for it
        // would fail on the kind.
        const Step step = exchange->onReply(turn.reply);
        QCOMPARE(step.kind, turn.kind);
        QCOMPARE(step.line.text, turn.line);
        QCOMPARE(step.line.secret, turn.secret);
        QCOMPARE(step.decoded, turn.decoded);
        // Comparing the arrays cannot tell null from empty, as Qt holds the two equal. The
        // difference matters: "+ " brings an empty challenge, while "+OK" or text that is not
        // base64 brings none.
        QCOMPARE(step.decoded.isNull(), turn.decoded.isNull());
        QVERIFY2(step.why.contains(QString::fromUtf8(turn.why)), qPrintable(step.why));
        // Refused and Abandoned must give a reason even where the row names no part of it, as with
        // "-ERR cancelled"; Send and SignedIn must give none.
        QCOMPARE(step.why.isEmpty(), turn.kind == Send || turn.kind == SignedIn);
    }
}

// Near misses for the stamp: absent, bracketed but without "@", and with "@" but never closed.
void tst_SignIn::apopNeedsAStamp_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::newRow("no stamp") << QByteArray("+OK Dovecot ready.");
    QTest::newRow("angle brackets without @") << QByteArray("+OK ready <soon>");
    QTest::newRow("unclosed") << QByteArray("+OK ready <1896.697170952@dbc");
}

// Checks the parser alone, then its effect: with no stamp there is nothing to compute the digest
// from, so starting APOP has to throw.
void tst_SignIn::apopNeedsAStamp()
{
    QFETCH(QByteArray, greeting);
    QCOMPARE(signin::apopStamp(greeting), QByteArray());
    try {
        signin::start(Method::Apop, credentials({ "mrose", "tanstaaf", greeting }), false);
        // Reached only if start() returned. QFAIL records the failure and returns from the test,
        // so the handler below does not see it.
        QFAIL("APOP started without a stamp");
    } catch (const SessionError &e) {
        QVERIFY2(e.message().contains(QStringLiteral("нет метки")), qPrintable(e.message()));
    }
}

// Two hashes, two forms and six faults make 24 rows, named like "SHA-1, one line, none".
void tst_SignIn::scram_data()
{
    QTest::addColumn<Method>("method");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<QString>("fault"); // what the server gets wrong
    // std::pair turns both literals into const char *, so the two elements share one type although
    // the strings differ in length.
    for (const auto &[method, name] : { std::pair { Method::ScramSha1, "SHA-1" },
             std::pair { Method::ScramSha256, "SHA-256" } }) {
        for (const bool oneLine : { true, false }) {
            const QByteArray form = oneLine ? "one line" : "two steps";
            for (const char *fault :
                { "none", "nonce", "signature", "no signature", "huge count", "no count" })
                QTest::addRow("%s, %s, %s", name, form.constData(), fault)
                    << method << oneLine << QString::fromLatin1(fault);
        }
    }
}

// The SCRAM client draws its nonce itself, so no fixed example fits; the server's side is
// computed here from RFC 5802 §3, with Qt's PBKDF2 as the check of the client's.
void tst_SignIn::scram()
{
    QFETCH(Method, method);
    QFETCH(bool, oneLine);
    QFETCH(QString, fault);
    // The same hash serves every server-side computation below, so it must match the method under
    // test.
    const auto hash
        = method == Method::ScramSha1 ? QCryptographicHash::Sha1 : QCryptographicHash::Sha256;

    const auto exchange = signin::start(method, credentials({ "user", "pencil" }), oneLine);
    const QByteArray command = "AUTH " + signin::saslName(method);
    const signin::Line opening = exchange->opening();
    QByteArray clientFirst;
    // The client's first message comes either behind the command or in answer to an empty
    // challenge. Both branches leave it decoded in clientFirst, and the rest of the test is the
    // same for both.
    if (oneLine) {
        QVERIFY(opening.text.startsWith(command + ' '));
        clientFirst = QByteArray::fromBase64(opening.text.mid(command.size() + 1));
    } else {
        QCOMPARE(opening.text, command);
        const Step step = exchange->onReply("+ ");
        QCOMPARE(step.kind, Send);
        clientFirst = QByteArray::fromBase64(step.line.text);
    }
    // RFC 5802 §7: no channel binding, the name, a nonce of printable characters but ','.
    QVERIFY(!opening.secret);
    QVERIFY2(clientFirst.startsWith("n,,n=user,r="), clientFirst.constData());
    // "n,,n=user,r=" is 12 characters long; what follows is the nonce, up to the end of the
    // message.
    const QByteArray nonce = clientFirst.mid(12);
    QVERIFY(nonce.size() >= 16);
    // Commas separate the fields of a SCRAM message, so one inside the nonce would cut it short.
    QVERIFY(!nonce.contains(','));

    // The server must extend the client's nonce. The "nonce" fault replaces the client's part, so
    // the combined value no longer starts with what the client sent.
    const QByteArray serverNonce
        = (fault == QLatin1String("nonce") ? "someone-else" : nonce) + "%hvYDpWUa2RaTCAfuxFIlj)h";
    const QByteArray salt = QByteArray::fromBase64("W22ZaJ0SNY7soEsUEjb6gQ==");
    QByteArray count = "4096";
    // The largest value of 32 unsigned bits. The report checked below must quote it in full, so it
    // may not wrap or be cut on the way.
    if (fault == QLatin1String("huge count"))
        count = "4294967295";
    // For "no count" the message ends after the salt, with no ",i=" field at all.
    const QByteArray serverFirst = "r=" + serverNonce + ",s=" + salt.toBase64()
        + (fault == QLatin1String("no count") ? "" : ",i=" + count);
    const Step second = exchange->onReply("+ " + serverFirst.toBase64());
    // Checked before the faults are told apart: the challenge is available for display even when
    // the client then refuses it.
    QCOMPARE(second.decoded, serverFirst);
    // endsWith("count") takes in both "huge count" and "no count".
    if (fault == QLatin1String("nonce") || fault.endsWith(QLatin1String("count"))) {
        // Refused before any work is spent on it.
        QCOMPARE(second.kind, Abandoned);
        QCOMPARE(second.line.text, QByteArray("*"));
        if (fault == QLatin1String("huge count"))
            QVERIFY2(
                second.why.contains(QStringLiteral("4294967295 итераций")), qPrintable(second.why));
        return;
    }
    // The salted password is work for another thread.
    QCOMPARE(second.kind, Work);
    // Nothing may go out yet: the answer depends on the key that the work produces.
    QVERIFY(second.line.text.isEmpty());
    const Step proof = settled(*exchange, second);
    QCOMPARE(proof.kind, Send);
    QVERIFY(proof.decoded.isNull()); // the challenge was shown when it came
    QVERIFY(proof.line.secret);
    const QByteArray clientFinal = QByteArray::fromBase64(proof.line.text);
    // Used twice: as the start of the client's last message, and as the final part of the text
    // that both sides sign.
    const QByteArray withoutProof = "c=biws,r=" + serverNonce;
    QVERIFY2(clientFinal.startsWith(withoutProof + ",p="), clientFinal.constData());

    // RFC 5802 §3: the proof the client sent, and the signature an honest server sends back.
    const QByteArray salted = QPasswordDigestor::deriveKeyPbkdf2(
        hash, "pencil", salt, 4096, hash == QCryptographicHash::Sha1 ? 20 : 32);
    // Takes the key first, the reverse of Qt's argument order, so that the lines below read like
    // the formulas.
    const auto hmac = [hash](const QByteArray &key, const QByteArray &text) {
        return QMessageAuthenticationCode::hash(text, key, hash);
    };
    // The signed text is the three messages joined by commas. mid(3) drops the leading "n,," of
    // the first one, and the last goes in without its proof, which could not sign itself.
    const QByteArray authMessage = clientFirst.mid(3) + ',' + serverFirst + ',' + withoutProof;
    const QByteArray clientKey = hmac(salted, "Client Key");
    // Keyed with the hash of the client key, not the key itself. XOR with this signature then
    // hides the client key, giving the proof; a server that stores the hash can undo the XOR and
    // check it.
    const QByteArray clientSignature = hmac(QCryptographicHash::hash(clientKey, hash), authMessage);
    QByteArray expectedProof = clientKey;
    for (qsizetype k = 0; k < expectedProof.size(); ++k)
        expectedProof[k] = char(expectedProof[k] ^ clientSignature[k]);
    // The extra 3 skips ",p=".
    QCOMPARE(clientFinal.mid(withoutProof.size() + 3), expectedProof.toBase64());
    // Same text, but a key derived under another label, so the client can tell that the server
    // knows the password too.
    const QByteArray serverSignature = hmac(hmac(salted, "Server Key"), authMessage);

    if (fault == QLatin1String("no signature")) {
        // RFC 5802: without the server's signature "+OK" proves nothing.
        const Step end = exchange->onReply("+OK Logged in.");
        QCOMPARE(end.kind, Refused);
        QVERIFY2(end.why.contains(QStringLiteral("не доказал")), qPrintable(end.why));
        return;
    }
    const QByteArray signature = fault == QLatin1String("signature")
        ? "AAAAAAAAAAAAAAAAAAAAAAAAAAA="
        : serverSignature.toBase64();
    // The signature is base64 inside the message, and the message is encoded once more for the
    // wire, as every challenge is.
    const Step third = exchange->onReply("+ " + ("v=" + signature).toBase64());
    if (fault == QLatin1String("signature")) {
        QCOMPARE(third.kind, Abandoned);
        QCOMPARE(third.line.text, QByteArray("*"));
        QVERIFY2(third.why.contains(
                     QStringLiteral("AUTH ") + QString::fromLatin1(signin::saslName(method))),
            qPrintable(third.why));
        return;
    }
    // A correct signature is acknowledged with an empty line; only the "+OK" after it completes
    // the sign-in.
    QCOMPARE(third.kind, Send);
    QCOMPARE(third.line.text, QByteArray());
    QCOMPARE(exchange->onReply("+OK Logged in.").kind, SignedIn);
}

// A server that answers every line with another challenge: once the mechanism is done, a
// couple of extra answers, then the cancel.
void tst_SignIn::endlessChallenges_data()
{
    // The challenge of a row is repeated word for word on each turn, so LOGIN, for one, keeps
    // being asked for the user name.
    QTest::addColumn<Method>("method");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<QByteArray>("challenge");
    const QByteArray cram = "+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
    QTest::newRow("CRAM-MD5") << Method::CramMd5 << false << cram;
    QTest::newRow("CRAM-MD5, empty challenges") << Method::CramMd5 << false << QByteArray("+ ");
    QTest::newRow("PLAIN, empty challenges") << Method::Plain << true << QByteArray("+ ");
    QTest::newRow("LOGIN") << Method::Login << false << QByteArray("+ VXNlcm5hbWU6");
    QTest::newRow("XOAUTH2") << Method::XOAuth2 << true << QByteArray("+ e30=");
    QTest::newRow("OAUTHBEARER") << Method::OAuthBearer << true << QByteArray("+ e30=");
}

void tst_SignIn::endlessChallenges()
{
    QFETCH(Method, method);
    QFETCH(bool, oneLine);
    QFETCH(QByteArray, challenge);

    const auto exchange = signin::start(method, credentials(tim), oneLine);
    // Called for its place in the order only; the text itself is checked in exchange().
    exchange->opening();
    int answers = 0;
    Step step;
    // The bound keeps a client that never gives up from hanging the test: after 20 turns the last
    // step would still be Send, and the check of its kind fails. The limit below is 4 answers for
    // LOGIN and 3 for the others, so a correct client stops by the fifth turn.
    for (int turn = 0; turn < 20; ++turn) {
        step = settled(*exchange, exchange->onReply(challenge));
        if (step.kind != Send)
            break;
        ++answers;
    }
    QCOMPARE(step.kind, Abandoned);
    QCOMPARE(step.line.text, QByteArray("*"));
    // The mechanism's own answers (LOGIN has two), and at most two more.
    QVERIFY2(
        answers <= 2 + (method == Method::Login ? 2 : 1), qPrintable(QString::number(answers)));
}

void tst_SignIn::saltedPassword_data()
{
    QTest::addColumn<QCryptographicHash::Algorithm>("hash");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<quint32>("iterations");
    QTest::addColumn<QByteArray>("expected"); // hex; empty: as Qt's own PBKDF2 says

    // RFC 6070's examples.
    QTest::newRow("RFC 6070, 1") << QCryptographicHash::Sha1 << QByteArray("password")
                                 << QByteArray("salt") << 1u
                                 << QByteArray("0c60c80f961f0e71f3a9b524af6012062fe037a6");
    QTest::newRow("RFC 6070, 4096")
        << QCryptographicHash::Sha1 << QByteArray("password") << QByteArray("salt") << 4096u
        << QByteArray("4b007901b765489abead49d926f721d065a429c1");
    // The salt is used as these literal characters, not decoded from base64. With no expected
    // value given, Qt's result decides.
    QTest::newRow("SHA-256, 4096") << QCryptographicHash::Sha256 << QByteArray("pencil")
                                   << QByteArray("W22ZaJ0SNY7soEsUEjb6gQ") << 4096u << QByteArray();
    // The password is bytes outside ASCII, which must enter the derivation unchanged.
    QTest::newRow("SHA-256, 1025") << QCryptographicHash::Sha256 << QByteArray("\xd0\xbf\xd0\xb0")
                                   << QByteArray("s") << 1025u << QByteArray();
}

void tst_SignIn::saltedPassword()
{
    QFETCH(QCryptographicHash::Algorithm, hash);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(quint32, iterations);
    QFETCH(QByteArray, expected);

    const QByteArray salted = signin::saltedPassword(hash, password, salt, iterations);
    // Qt's function is told the length to produce, so the full output of the hash is requested and
    // a result of another length fails as well.
    if (expected.isEmpty())
        QCOMPARE(salted,
            QPasswordDigestor::deriveKeyPbkdf2(
                hash, password, salt, int(iterations), QCryptographicHash::hashLength(hash)));
    else
        QCOMPARE(salted.toHex(), expected);

    // Asked to stop, it stops, and says so by an empty result.
    std::stop_source stop;
    // Requested before the call, so the outcome does not depend on timing. With MaxScramIterations
    // to go, a derivation that ignored the token would return a key and fail the comparison.
    stop.request_stop();
    QCOMPARE(
        signin::saltedPassword(hash, password, salt, signin::MaxScramIterations, stop.get_token()),
        QByteArray());
}

// A name the mechanism cannot take is reported in words before anything is sent.
void tst_SignIn::userNameRefused()
{
    // An empty name, and one with a control character in it. The second literal is split because
    // "\x01b" would be read as a single hex escape.
    const QByteArray names[] = { QByteArray(),
        QByteArray("a\x01"
                   "b") };
    for (const QByteArray &name : names) {
        for (const Method method : { Method::ScramSha1, Method::ScramSha256 }) {
            try {
                // Both calls are inside the try, so the refusal may come from start() or from
                // opening(); what counts is that no line is produced.
                const auto exchange = signin::start(method, credentials({ name, "pencil" }), true);
                const signin::Line line = exchange->opening();
                // The name is printed in hex, since one is empty and the other holds an
                // unprintable byte.
                QFAIL(qPrintable(
                    QStringLiteral("SCRAM began with the name %1: %2")
                        .arg(QString::fromLatin1(name.toHex()), QString::fromLatin1(line.text))));
            } catch (const SessionError &e) {
                QVERIFY2(e.message().contains(QStringLiteral("не начат")), qPrintable(e.message()));
            }
        }
    }
}

void tst_SignIn::names()
{
    // Fixes the titles and the order of AllMethods together, so adding, renaming or moving a
    // method means editing this list.
    QStringList titles;
    for (const Method method : signin::AllMethods)
        titles.append(signin::title(method));
    QCOMPARE(titles,
        (QStringList { "USER/PASS", "APOP", "AUTH PLAIN", "AUTH LOGIN", "AUTH CRAM-MD5",
            "AUTH SCRAM-SHA-1", "AUTH SCRAM-SHA-256", "AUTH XOAUTH2", "AUTH OAUTHBEARER",
            "AUTH EXTERNAL", "AUTH SCRAM-SHA-1-PLUS", "AUTH SCRAM-SHA-256-PLUS", "AUTH NTLM",
            "AUTH GSSAPI" }));
    for (const Method method : signin::AllMethods) {
        const QByteArray sasl = signin::saslName(method);
        // USER/PASS and APOP are commands of their own and have no SASL name; for the rest, the
        // title has to be "AUTH " plus that name.
        QCOMPARE(sasl.isEmpty(), method == Method::UserPass || method == Method::Apop);
        if (!sasl.isEmpty())
            QCOMPARE(signin::title(method), QStringLiteral("AUTH ") + QString::fromLatin1(sasl));
        // CRAM-MD5 is the one SASL method here without a one-line form, because its answer depends
        // on the server's challenge. LOGIN is allowed one, which carries just the name.
        QCOMPARE(
            signin::allowsInitialResponse(method), !sasl.isEmpty() && method != Method::CramMd5);
    }
}

// Runs the slots under a QCoreApplication, so no display is needed. The include after it brings in
// the moc output, required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_SignIn)
#include "tst_sign_in.moc"
