#include "session_error.h"
#include "signin/sign_in.h"

#include <QTest>

// The sign-in methods on their own, step by step, against the examples of their RFCs and
// documentation: the server says X, the client must answer Y.

using signin::Method;
using signin::Step;

namespace {

// One turn: what the server says, and what the client must make of it.
struct Turn {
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
    QByteArray reply;
    Step::Kind kind;
    QByteArray line; // sent next ("" for an empty line), for Send and Abandoned
    bool secret;
    QByteArray decoded; // the challenge as shown; null: none
    QByteArray why; // a part of the report, for Refused and Abandoned
};
using Turns = QList<Turn>;

constexpr auto Send = Step::Kind::Send;
constexpr auto SignedIn = Step::Kind::SignedIn;
constexpr auto Refused = Step::Kind::Refused;
constexpr auto Abandoned = Step::Kind::Abandoned;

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

signin::Credentials credentials(const Who &who)
{
    return { who.user, who.secret, who.greeting, who.host, who.port };
}

const Who tim { "tim", "tanstaaftanstaaf" };

} // namespace

Q_DECLARE_METATYPE(Turn)
Q_DECLARE_METATYPE(Who)

class tst_SignIn : public QObject {
    Q_OBJECT
private slots:
    void exchange_data();
    void exchange();
    void apopNeedsAStamp_data();
    void apopNeedsAStamp();
    void scram_data();
    void scram();
    void names();
};

void tst_SignIn::exchange_data()
{
    QTest::addColumn<Method>("method");
    QTest::addColumn<Who>("who");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<QByteArray>("opening");
    QTest::addColumn<bool>("openingSecret");
    QTest::addColumn<Turns>("turns");

    // RFC 1939 §7, the APOP example.
    const Who mrose { "mrose", "tanstaaf",
        "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>" };
    QTest::newRow("APOP, RFC 1939")
        << Method::Apop << mrose << false
        << QByteArray("APOP mrose c4c9334bac560ecc979e58001b3e22fb") << true
        << Turns { { "+OK maildrop has 1 message (369 octets)", SignedIn } };
    QTest::newRow("APOP refused") << Method::Apop << mrose << true
                                  << QByteArray("APOP mrose c4c9334bac560ecc979e58001b3e22fb")
                                  << true
                                  << Turns { { "-ERR permission denied", Refused, {}, false, {},
                                         "(APOP): «-ERR permission denied»" } };

    // RFC 4616 §4: "\0tim\0tanstaaftanstaaf".
    QTest::newRow("PLAIN, one line, RFC 4616")
        << Method::Plain << tim << true << QByteArray("AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm")
        << true << Turns { { "+OK Logged in.", SignedIn } };
    QTest::newRow("PLAIN, two steps")
        << Method::Plain << tim << false << QByteArray("AUTH PLAIN") << false
        << Turns { { "+ ", Send, "AHRpbQB0YW5zdGFhZnRhbnN0YWFm", true, "" },
               { "+OK Logged in.", SignedIn } };
    QTest::newRow("PLAIN, bare +")
        << Method::Plain << tim << false << QByteArray("AUTH PLAIN") << false
        << Turns { { "+", Send, "AHRpbQB0YW5zdGFhZnRhbnN0YWFm", true, "" },
               { "-ERR [AUTH] Authentication failed.", Refused, {}, false, {},
                   "(AUTH PLAIN): «-ERR [AUTH] Authentication "
                   "failed.»" } };
    QTest::newRow("PLAIN, asked again")
        << Method::Plain << tim << true << QByteArray("AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm")
        << true
        << Turns { { "+ Zm9v", Abandoned, "*", false, "foo", "PLAIN" },
               { "-ERR cancelled", Refused } };

    // Dovecot's challenges: "Username:", "Password:".
    QTest::newRow("LOGIN, two steps")
        << Method::Login << tim << false << QByteArray("AUTH LOGIN") << false
        << Turns { { "+ VXNlcm5hbWU6", Send, "dGlt", false, "Username:" },
               { "+ UGFzc3dvcmQ6", Send, "dGFuc3RhYWZ0YW5zdGFhZg==", true, "Password:" },
               { "+OK Logged in.", SignedIn } };
    QTest::newRow("LOGIN, one line")
        << Method::Login << tim << true << QByteArray("AUTH LOGIN dGlt") << false
        << Turns { { "+ UGFzc3dvcmQ6", Send, "dGFuc3RhYWZ0YW5zdGFhZg==", true, "Password:" },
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
    const QByteArray bearer = "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9"
                              "MTQzAWF1dGg9QmVhcmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZ"
                              "Mjl0Q2c9PQEB";
    QTest::newRow("OAUTHBEARER, one line, RFC 7628")
        << Method::OAuthBearer << rfc7628 << true << "AUTH OAUTHBEARER " + bearer << true
        << Turns { { "+OK", SignedIn } };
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

    // What the client cannot answer.
    QTest::newRow("a challenge that is not base64")
        << Method::Plain << tim << false << QByteArray("AUTH PLAIN") << false
        << Turns { { "+ not base64!", Abandoned, "*", false, {}, "не base64" } };
    QTest::newRow("a reply that is no POP3 status")
        << Method::Login << tim << false << QByteArray("AUTH LOGIN") << false
        << Turns { { "* what", Abandoned, "", false, {}, "«* what»" } };

    // USER/PASS: PASS whatever the server said.
    QTest::newRow("USER/PASS") << Method::UserPass << tim << true << QByteArray("USER tim") << false
                               << Turns { { "-ERR no such user", Send, "PASS tanstaaftanstaaf",
                                      true } };
}

void tst_SignIn::exchange()
{
    QFETCH(Method, method);
    QFETCH(Who, who);
    QFETCH(bool, oneLine);
    QFETCH(QByteArray, opening);
    QFETCH(bool, openingSecret);
    QFETCH(Turns, turns);

    const auto exchange = signin::start(method, credentials(who), oneLine);
    QCOMPARE(exchange->paced(), method == Method::UserPass);
    const signin::Line first = exchange->opening();
    QCOMPARE(first.text, opening);
    QCOMPARE(first.secret, openingSecret);
    for (const Turn &turn : turns) {
        const Step step = exchange->onReply(turn.reply);
        QCOMPARE(step.kind, turn.kind);
        QCOMPARE(step.line.text, turn.line);
        QCOMPARE(step.line.secret, turn.secret);
        QCOMPARE(step.decoded, turn.decoded);
        QCOMPARE(step.decoded.isNull(), turn.decoded.isNull());
        QVERIFY2(step.why.contains(QString::fromUtf8(turn.why)), qPrintable(step.why));
        QCOMPARE(step.why.isEmpty(), turn.kind == Send || turn.kind == SignedIn);
    }
}

void tst_SignIn::apopNeedsAStamp_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::newRow("no stamp") << QByteArray("+OK Dovecot ready.");
    QTest::newRow("angle brackets without @") << QByteArray("+OK ready <soon>");
    QTest::newRow("unclosed") << QByteArray("+OK ready <1896.697170952@dbc");
}

void tst_SignIn::apopNeedsAStamp()
{
    QFETCH(QByteArray, greeting);
    QCOMPARE(signin::apopStamp(greeting), QByteArray());
    try {
        signin::start(Method::Apop, credentials({ "mrose", "tanstaaf", greeting }), false);
        QFAIL("APOP started without a stamp");
    } catch (const SessionError &e) {
        QVERIFY2(e.message().contains(QStringLiteral("нет метки")), qPrintable(e.message()));
    }
}

void tst_SignIn::scram_data()
{
    QTest::addColumn<Method>("method");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<QString>("fault"); // what the server gets wrong
    for (const auto &[method, name] : { std::pair { Method::ScramSha1, "SHA-1" },
             std::pair { Method::ScramSha256, "SHA-256" } }) {
        for (const bool oneLine : { true, false }) {
            const QByteArray form = oneLine ? "one line" : "two steps";
            QTest::addRow("%s, %s, foreign nonce", name, form.constData())
                << method << oneLine << "nonce";
            QTest::addRow("%s, %s, wrong server signature", name, form.constData())
                << method << oneLine << "signature";
        }
    }
}

// The SCRAM client draws its nonce itself, so no fixed example fits; these rows check the
// client's side of the exchange and its checks of the server (Dovecot proves the arithmetic).
void tst_SignIn::scram()
{
    QFETCH(Method, method);
    QFETCH(bool, oneLine);
    QFETCH(QString, fault);

    const auto exchange = signin::start(method, credentials({ "user", "pencil" }), oneLine);
    const QByteArray command = "AUTH " + signin::saslName(method);
    const signin::Line opening = exchange->opening();
    QByteArray clientFirst;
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
    const QByteArray nonce = clientFirst.mid(12);
    QVERIFY(nonce.size() >= 16);
    QVERIFY(!nonce.contains(','));

    const QByteArray serverNonce = fault == QLatin1String("nonce") ? "someone-else" : nonce;
    const QByteArray serverFirst
        = "r=" + serverNonce + "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
    const Step second = exchange->onReply("+ " + serverFirst.toBase64());
    QCOMPARE(second.decoded, serverFirst);
    if (fault == QLatin1String("nonce")) {
        QCOMPARE(second.kind, Abandoned);
        QCOMPARE(second.line.text, QByteArray("*"));
        return;
    }
    QCOMPARE(second.kind, Send);
    QVERIFY(second.line.secret); // the proof
    const QByteArray clientFinal = QByteArray::fromBase64(second.line.text);
    QVERIFY2(
        clientFinal.startsWith("c=biws,r=" + serverNonce + "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p="),
        clientFinal.constData());

    const Step third
        = exchange->onReply("+ " + QByteArray("v=AAAAAAAAAAAAAAAAAAAAAAAAAAA=").toBase64());
    QCOMPARE(third.kind, Abandoned);
    QCOMPARE(third.line.text, QByteArray("*"));
    QVERIFY2(
        third.why.contains(QStringLiteral("AUTH ") + QString::fromLatin1(signin::saslName(method))),
        qPrintable(third.why));
}

void tst_SignIn::names()
{
    QStringList titles;
    for (const Method method : signin::AllMethods)
        titles.append(signin::title(method));
    QCOMPARE(titles,
        (QStringList { "USER/PASS", "APOP", "AUTH PLAIN", "AUTH LOGIN", "AUTH CRAM-MD5",
            "AUTH SCRAM-SHA-1", "AUTH SCRAM-SHA-256", "AUTH XOAUTH2", "AUTH OAUTHBEARER" }));
    for (const Method method : signin::AllMethods) {
        const QByteArray sasl = signin::saslName(method);
        QCOMPARE(sasl.isEmpty(), method == Method::UserPass || method == Method::Apop);
        if (!sasl.isEmpty())
            QCOMPARE(signin::title(method), QStringLiteral("AUTH ") + QString::fromLatin1(sasl));
        QCOMPARE(
            signin::allowsInitialResponse(method), !sasl.isEmpty() && method != Method::CramMd5);
    }
}

QTEST_GUILESS_MAIN(tst_SignIn)
#include "tst_sign_in.moc"
