// The sign-in tests' real parts checked on their own: the OAuth2 provider with the browser that
// signs in at it, Dovecot checking tokens at the provider, and the keyring on a private bus.
// Tokens are compared, never printed.
#include "dovecot_server.h"
#include "oauth_browser.h"
#include "oauth_provider.h"
#include "secret_service.h"
#include "skip.h"

#include <qt6keychain/keychain.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

namespace {

// Both halves of PKCE come from it: authorizationUrl() sends its hash, redeem() the verifier
// itself. Its 59 characters are within the 43 to 128 that RFC 7636 allows.
const QString Verifier
    = QStringLiteral("a-code-verifier-of-the-tests-that-is-long-enough-0123456789");

// The S256 transform of RFC 7636: the 32 bytes of the hash become 43 characters of base64url, with
// the one padding character left off.
QString challenge(const QString &verifier)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Stands in for the program's loopback listener: answers every request with a page.
class Listener : public QTcpServer {
public:
    Listener()
    {
        // Port 0 lets the system pick a free one, so redirectUri() is meaningful only after this
        // call.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // The socket stays a child of the server, so it goes away with the listener at the
            // latest.
            QTcpSocket *socket = nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (!socket->readAll().contains("\r\n\r\n"))
                    return;
                // Content-Length matches the two bytes of "ok". disconnectFromHost() closes only
                // after the written bytes have gone out.
                socket->write("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
                socket->disconnectFromHost();
            });
        });
    }
    QString redirectUri() const { return QStringLiteral("http://127.0.0.1:%1/").arg(serverPort()); }
};

// The defaults make a request with valid PKCE, so a caller names just the fields it wants to
// differ. redirectUri and scope have no default and must be set.
struct Authorization {
    QString redirectUri;
    // The :: is needed because the member of the same name hides the function here.
    QString challenge = ::challenge(Verifier);
    QString method = QStringLiteral("S256");
    QString scope;
};

QUrl authorizationUrl(const OAuthProvider &provider, const Authorization &request)
{
    QUrl url = provider.authorizationEndpoint();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("client_id"), provider.clientId());
    query.addQueryItem(QStringLiteral("redirect_uri"), request.redirectUri);
    query.addQueryItem(QStringLiteral("scope"), request.scope);
    // A fixed value, which providerRules() expects to find unchanged in the redirect.
    query.addQueryItem(QStringLiteral("state"), QStringLiteral("state-1"));
    // Asks for the consent page even if the user has agreed before, so the row that denies does
    // not depend on the rows before it.
    query.addQueryItem(QStringLiteral("prompt"), QStringLiteral("consent"));
    // An empty challenge leaves out both PKCE parameters, whatever the method says; the "no PKCE"
    // row uses this.
    if (!request.challenge.isEmpty()) {
        query.addQueryItem(QStringLiteral("code_challenge"), request.challenge);
        query.addQueryItem(QStringLiteral("code_challenge_method"), request.method);
    }
    url.setQuery(query);
    return url;
}

// Redeems `code` at the token endpoint; the answer's fields.
QJsonObject redeem(const OAuthProvider &provider, const QString &code, const QString &redirectUri)
{
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("authorization_code"));
    form.addQueryItem(QStringLiteral("code"), code);
    form.addQueryItem(QStringLiteral("client_id"), provider.clientId());
    // Must hash to the challenge sent with the authorization request, so this can redeem only
    // codes asked for with challenge(Verifier).
    form.addQueryItem(QStringLiteral("code_verifier"), Verifier);
    form.addQueryItem(
        QStringLiteral("redirect_uri"), QString::fromLatin1(QUrl::toPercentEncoding(redirectUri)));
    // Owns the reply, so the reply is freed with it on the timeout path as well.
    QNetworkAccessManager network;
    QNetworkRequest request(provider.tokenEndpoint());
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkReply *reply = network.post(request, form.toString(QUrl::FullyEncoded).toUtf8());
    // The reply finishes while the event loop runs in wait(), so creating the spy after post()
    // misses nothing.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(10000))
        return {};
    reply->deleteLater();
    // The HTTP status is not looked at: an error answer in JSON comes back as its fields, and
    // anything else as an empty object. Callers notice either by the missing token.
    return QJsonDocument::fromJson(reply->readAll()).object();
}

// A bare POP3 client for the AUTH exchanges.
class Pop3 : public QTcpSocket {
public:
    QByteArray line()
    {
        // Blocks on the socket instead of running the event loop. An empty result means that the
        // time ran out or the connection ended before a full line came; a real line keeps its line
        // end.
        while (!canReadLine()) {
            if (!waitForReadyRead(10000))
                return {};
        }
        return readLine();
    }
    // For single-line replies only: the rest of a multi-line one would be read as the answer to
    // the next command.
    QByteArray command(const QByteArray &text)
    {
        write(text + "\r\n");
        return line();
    }
};

} // namespace

class TestOAuthFixtures : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void providerRules_data();
    void providerRules();
    void tokensRefreshAndIntrospect();
    void dovecotAsksTheProvider_data();
    void dovecotAsksTheProvider();
    void keyringKeepsSecrets();

private:
    // Signs in with the browser and redeems the code; the token endpoint's answer.
    QJsonObject signIn();

    // Started once and shared by all tests. Each test that needs a token signs in for itself,
    // since tokensRefreshAndIntrospect() revokes the one it got.
    OAuthProvider m_provider;
    SecretService m_keyring;
};

void TestOAuthFixtures::initTestCase()
{
    // The keyring first: it sets the session bus address before anything uses one.
    QString failure = m_keyring.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    failure = m_provider.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

QJsonObject TestOAuthFixtures::signIn()
{
    // Has to live until the browser has finished, because the redirect with the code is sent to
    // it.
    Listener listener;
    OAuthBrowser browser(m_provider.user(), m_provider.password());
    QSignalSpy finished(&browser, &OAuthBrowser::finished);
    browser.open(authorizationUrl(
        m_provider, { .redirectUri = listener.redirectUri(), .scope = m_provider.scope() }));
    // The signal's first argument is the error text, empty on success. A failed sign-in gives an
    // empty object, which callers see as an empty token.
    if (!finished.wait(20000) || !finished.first().first().toString().isEmpty())
        return {};
    const QUrlQuery query(browser.redirect());
    // OAuth2 requires the redirect URI here to be the same as in the authorization request.
    return redeem(m_provider, query.queryItemValue(QStringLiteral("code")), listener.redirectUri());
}

void TestOAuthFixtures::providerRules_data()
{
    QTest::addColumn<QString>("redirectHost");
    QTest::addColumn<QString>("challenge");
    QTest::addColumn<QString>("method");
    QTest::addColumn<OAuthBrowser::Consent>("consent");
    // The provider's error: in the redirect's query, or on its error page (redirect refused).
    QTest::addColumn<QString>("error");

    // Named before the rows because most of them need a valid challenge; each other row departs
    // from "allowed" in one respect.
    const QString good = challenge(Verifier);
    QTest::newRow("allowed") << "127.0.0.1" << good << "S256" << OAuthBrowser::Consent::Allow << "";
    QTest::newRow("denied") << "127.0.0.1" << good << "S256" << OAuthBrowser::Consent::Deny
                            << "access_denied";
    QTest::newRow("no PKCE") << "127.0.0.1"
                             << ""
                             << "" << OAuthBrowser::Consent::Allow << "invalid_request";
    // With the plain method the challenge is the verifier itself, so the request is consistent and
    // only the method can be the reason for refusing it.
    QTest::newRow("plain PKCE") << "127.0.0.1" << Verifier << "plain"
                                << OAuthBrowser::Consent::Allow << "invalid_request";
    // The name usually leads to the same machine, but the provider must accept the literal address
    // only.
    QTest::newRow("redirect not to the loopback address")
        << "localhost" << good << "S256" << OAuthBrowser::Consent::Allow << "invalid_redirect_uri";
}

void TestOAuthFixtures::providerRules()
{
    QFETCH(QString, redirectHost);
    QFETCH(QString, challenge);
    QFETCH(QString, method);
    QFETCH(OAuthBrowser::Consent, consent);
    QFETCH(QString, error);

    Listener listener;
    // The port is that of the running listener in every row, so the host is the only part of the
    // URI that varies.
    const QString redirectUri
        = QStringLiteral("http://%1:%2/").arg(redirectHost).arg(listener.serverPort());
    OAuthBrowser browser(m_provider.user(), m_provider.password());
    browser.setConsent(consent);
    QSignalSpy finished(&browser, &OAuthBrowser::finished);
    browser.open(authorizationUrl(m_provider,
        { .redirectUri = redirectUri,
            .challenge = challenge,
            .method = method,
            .scope = m_provider.scope() }));
    QVERIFY(finished.wait(20000));
    const QString failure = finished.first().first().toString();
    // A provider must not redirect to a URI it refuses, so the error shows up as the browser's
    // failure and the listener is never reached: its status stays 0. The checks further down need
    // a redirect, hence the early return.
    if (error == u"invalid_redirect_uri") {
        QVERIFY2(failure.contains(error), qPrintable(failure));
        QCOMPARE(browser.listenerStatus(), 0);
        return;
    }
    // Denied consent and bad PKCE are no failures of the browser: it is still redirected, with the
    // error in the query.
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(browser.listenerStatus(), 200);
    const QUrlQuery query(browser.redirect());
    QCOMPARE(query.queryItemValue(QStringLiteral("state")), QStringLiteral("state-1"));
    // queryItemValue() is empty for an absent item, so the "allowed" row also checks that there is
    // no error. The next line makes sure a code comes exactly when there is none.
    QCOMPARE(query.queryItemValue(QStringLiteral("error")), error);
    QCOMPARE(query.hasQueryItem(QStringLiteral("code")), error.isEmpty());
}

void TestOAuthFixtures::tokensRefreshAndIntrospect()
{
    const QJsonObject tokens = signIn();
    const QByteArray access = tokens.value(QStringLiteral("access_token")).toString().toLatin1();
    const QByteArray refresh = tokens.value(QStringLiteral("refresh_token")).toString().toLatin1();
    QVERIFY(!access.isEmpty());
    QVERIFY(!refresh.isEmpty());
    QCOMPARE(tokens.value(QStringLiteral("token_type")).toString(), QStringLiteral("Bearer"));
    QCOMPARE(tokens.value(QStringLiteral("expires_in")).toInt(), 3600);

    bool active = false;
    QString failure = m_provider.introspect(access, &active);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(active);
    // An unknown token is not a failed call: the provider answers that it is inactive. `active` is
    // still true from the call before, so the false below must come from this answer.
    failure = m_provider.introspect("not-a-token", &active);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(!active);

    // Revoking the refresh token ends the grant: its access token goes with it.
    failure = m_provider.revoke(refresh);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    failure = m_provider.introspect(refresh, &active);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(!active);
}

void TestOAuthFixtures::dovecotAsksTheProvider_data()
{
    QTest::addColumn<QByteArray>("mechanism");
    QTest::addColumn<bool>("realToken");

    // Each mechanism runs with both kinds of token, so an accepted login cannot come from a server
    // that accepts just anything.
    QTest::newRow("XOAUTH2, the provider's token") << QByteArray("XOAUTH2") << true;
    QTest::newRow("XOAUTH2, a made-up token") << QByteArray("XOAUTH2") << false;
    QTest::newRow("OAUTHBEARER, the provider's token") << QByteArray("OAUTHBEARER") << true;
    QTest::newRow("OAUTHBEARER, a made-up token") << QByteArray("OAUTHBEARER") << false;
}

void TestOAuthFixtures::dovecotAsksTheProvider()
{
    QFETCH(QByteArray, mechanism);
    QFETCH(bool, realToken);
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));

    DovecotServer dovecot;
    // Has to be set before start().
    dovecot.setOAuth2Introspection(m_provider.introspectionUrl());
    const QString failure = dovecot.start({ "Subject: one\r\n\r\nHello\r\n" });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The token belongs to the provider's user while the login below names Dovecot's, so the two
    // must be the same.
    QCOMPARE(dovecot.user(), m_provider.user());

    const QByteArray token = realToken
        ? signIn().value(QStringLiteral("access_token")).toString().toLatin1()
        : QByteArray("made-up-token-0123456789abcdefghijklmnopq");
    // Empty if signIn() failed; stopping here keeps that apart from a refusal by Dovecot.
    QVERIFY(!token.isEmpty());
    // In the strings built from it, \1 is the byte 0x01 that ends each field, and two in a row end
    // the message.
    const QByteArray user = dovecot.user().toUtf8();
    // RFC 7628 section 3.1 and the XOAUTH2 form.
    const QByteArray initial = mechanism == "XOAUTH2"
        ? "user=" + user + "\1auth=Bearer " + token + "\1\1"
        : "n,a=" + user + ",\1host=127.0.0.1\1port=110\1auth=Bearer " + token + "\1\1";

    Pop3 pop3;
    pop3.connectToHost(QHostAddress::LocalHost, dovecot.port());
    // Takes the greeting out of the way, so that the next line read is the answer to AUTH.
    QVERIFY(pop3.line().startsWith("+OK"));
    QByteArray reply = pop3.command("AUTH " + mechanism + " " + initial.toBase64());
    // On a refused token the server first says why (a JSON status) and waits for an empty line.
    if (reply.startsWith("+ "))
        reply = pop3.command("");
    QVERIFY2(reply.startsWith(realToken ? "+OK" : "-ERR"), reply.constData());
    // One message is what start() was given, so the login has opened the right mailbox and not
    // merely succeeded.
    if (realToken)
        QVERIFY(pop3.command("STAT").startsWith("+OK 1 "));
}

namespace {

// Runs a keyring job to its end; its error.
QKeychain::Error run(QKeychain::Job &job)
{
    // The jobs live on the caller's stack and are read after they finish, so they must not delete
    // themselves.
    job.setAutoDelete(false);
    QSignalSpy finished(&job, &QKeychain::Job::finished);
    job.start();
    // A timeout is reported as an error that no caller expects, so it fails the test there.
    if (!finished.wait(10000))
        return QKeychain::OtherError;
    return job.error();
}

} // namespace

void TestOAuthFixtures::keyringKeepsSecrets()
{
    const QString service = QStringLiteral("pop3desk fixture test");
    // New in every run, so finding it in a file can only be due to this run.
    const QString secret
        = QStringLiteral("secret-%1").arg(QRandomGenerator::global()->generate64(), 0, 36);

    // A job performs one operation, so every step has its own object with the same service and
    // key.
    QKeychain::WritePasswordJob write(service);
    write.setKey(QStringLiteral("alice"));
    write.setTextData(secret);
    QCOMPARE(run(write), QKeychain::NoError);

    QKeychain::ReadPasswordJob read(service);
    read.setKey(QStringLiteral("alice"));
    QCOMPARE(run(read), QKeychain::NoError);
    // Not QCOMPARE, which would print both values on failure.
    QVERIFY(read.textData() == secret);

    // The keyring keeps it encrypted: no file of the daemon holds it as it is.
    for (QDirIterator it(m_keyring.directory(), QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();) {
        QFile file(it.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The failure message names the file and leaves out its content, which would include the
        // secret.
        QVERIFY2(!file.readAll().contains(secret.toLatin1()), qPrintable(file.fileName()));
    }

    QKeychain::DeletePasswordJob remove(service);
    remove.setKey(QStringLiteral("alice"));
    QCOMPARE(run(remove), QKeychain::NoError);
    QKeychain::ReadPasswordJob readAgain(service);
    readAgain.setKey(QStringLiteral("alice"));
    // The entry must be gone, not just emptied: reading an empty one would give NoError.
    QCOMPARE(run(readAgain), QKeychain::EntryNotFound);
}

QTEST_GUILESS_MAIN(TestOAuthFixtures)
#include "tst_oauth_fixtures.moc"
