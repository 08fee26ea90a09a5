// The OAuth2 sign-in against a real provider and the real Secret Service: the whole flow, the
// token refreshed from the keyring in a later run, and what the user is told when it fails.
// Tokens are compared, never printed: a failing check says which, not what.
#include "loopback_reply_handler.h"
#include "oauth_harness.h"
#include "oauth_test_home.h"
#include "pkce.h"
#include "secret_service.h"

#include <QTcpSocket>
#include <QTemporaryDir>

using namespace std::chrono_literals;

// Runs the account through SignInRun, where each new object stands for a new start of the program
// with nothing in memory. All tests share one home and one keyring. Those that stop the provider
// or change how it answers start one of their own, so that m_provider goes on serving the rest.
class TestOAuthAccount : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pkceS256();
    void signInThenAnotherRun();
    void expiredTokenRefreshed_data();
    void expiredTokenRefreshed();
    void signInFailures_data();
    void signInFailures();
    void listenerIgnoresOthers_data();
    void listenerIgnoresOthers();
    void listenerDropsIdleConnections();
    void tokenReplyLabelledTextPlain();
    void endpointInClearRefused_data();
    void endpointInClearRefused();
    void refreshFailures_data();
    void refreshFailures();
    void forgetRemovesTheToken();
    void clientSecretKeptAndTokenRevoked();

private:
    // Declared first, so destroyed last: members go in reverse order, and the directory is removed
    // after the provider and the keyring objects are gone.
    QTemporaryDir m_home; // the program's own files: configuration, cache, data
    SecretService m_keyring;
    OAuthProvider m_provider;
};

void TestOAuthAccount::initTestCase()
{
    // The helper returns the reason for a failure, or an empty string. A failed check here makes
    // Qt Test skip every test function, so none runs against a half-started setup.
    const QString failure = startOAuthWithKeyring(m_home, m_keyring, m_provider);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestOAuthAccount::pkceS256()
{
    // RFC 7636 appendix B.
    QCOMPARE(Pkce::s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
        QByteArray("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    // A generated verifier is random, so its properties are checked instead of its value: 43
    // characters, the shortest RFC 7636 allows, a different one at each call, and a challenge that
    // s256() gives for that same verifier.
    const Pkce first = Pkce::generate();
    const Pkce second = Pkce::generate();
    QCOMPARE(first.verifier.size(), 43);
    QVERIFY(first.verifier != second.verifier);
    QCOMPARE(first.challenge, Pkce::s256(first.verifier));
}

void TestOAuthAccount::signInThenAnotherRun()
{
    QList<QByteArray> secrets;
    // The capture begins before the first run is created and ends after the second is gone, so
    // whatever either of them writes, at construction or destruction too, is searched for tokens.
    CapturedOutput output;
    {
        SignInRun first(m_provider);
        QStringList steps;
        connect(&first.account, &OAuthAccount::progress, this,
            [&steps](const QString &step) { steps.append(step); });
        // Taken before the sign-in to bound the expiry from below. If the sign-in starts at
        // 12:00:00, the token comes at 12:00:02 and the check runs at 12:00:03, the expiry is
        // 13:00:02, between 13:00:00 and 13:00:03.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        // signIn() gives an optional: a timeout is nullopt, which equals neither true nor false. A
        // sign-in that hangs therefore fails this check, and also the checks elsewhere that expect
        // false.
        QCOMPARE(first.signIn(), true);
        QCOMPARE(first.browser.opened(), 1);
        QCOMPARE(first.browser.listenerStatus(), 200);
        QVERIFY(first.account.hasUsableToken());
        QVERIFY(first.account.expiry() >= before.addSecs(3600));
        QVERIFY(first.account.expiry() <= QDateTime::currentDateTimeUtc().addSecs(3600));
        QVERIFY(steps.first().contains(QStringLiteral("Открываю браузер")));
        QVERIFY(steps.last().startsWith(QStringLiteral("Вход выполнен")));

        // The authorization request carried PKCE S256, a state of its own and the loopback
        // redirect; the provider enforces the first and the last.
        const QUrl redirect = first.browser.redirect();
        QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(redirect.path(), QStringLiteral("/"));
        // One answer, then the listener is closed.
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
        QVERIFY(!late.waitForConnected(5000));
        // waitForConnected() is false on a timeout too. The refusal shows that nothing listens on
        // the port any more, not merely that the answer was slow.
        QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);

        const QByteArray access = first.account.accessToken().toLatin1();
        // Starts as the opposite of what is expected, so the check passes only if introspect() has
        // really set it. Where a token should be dead, the flag starts as true.
        bool active = false;
        QString failure = m_provider.introspect(access, &active);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(active);
        const std::optional<QString> stored = keyringEntry(first.account);
        QVERIFY(stored && !stored->isEmpty());
        // The keyring must hold the refresh token. An access token stored there by mistake would
        // also be non-empty, and would pass the check above.
        QVERIFY(*stored != first.account.accessToken());
        // The order matters: the next run compares its access token with secrets[0] and its
        // refresh token with secrets[1]. It then appends its own two, so four tokens are searched
        // for at the end.
        secrets = { access, stored->toLatin1() };
    }
    {
        // The next run finds nothing in memory: the keyring's refresh token brings a new
        // access token, and the provider's rotation a new refresh token.
        SignInRun second(m_provider);
        QCOMPARE(second.prepareToken(), true);
        // No browser was opened, so the new token came without asking the user.
        QCOMPARE(second.browser.opened(), 0);
        const QByteArray access = second.account.accessToken().toLatin1();
        QVERIFY(!access.isEmpty());
        QVERIFY(access != secrets[0]);
        bool active = false;
        QString failure = m_provider.introspect(access, &active);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(active);
        const std::optional<QString> stored = keyringEntry(second.account);
        QVERIFY(stored && !stored->isEmpty());
        QVERIFY(stored->toLatin1() != secrets[1]);
        secrets += { access, stored->toLatin1() };
    }
    VERIFY_OUTPUT_WITHOUT(output.release(), secrets);
    // Searched after both runs have ended, so files written while they were closing count too. The
    // keyring's own directory is included: a token may not lie readable there either.
    const QStringList files
        = filesHolding(m_home.path(), secrets) + filesHolding(m_keyring.directory(), secrets);
    QVERIFY2(files.isEmpty(), qPrintable(files.join(u' ')));
}

void TestOAuthAccount::expiredTokenRefreshed_data()
{
    QTest::addColumn<bool>("secondRun");
    QTest::newRow("in the same run") << false;
    QTest::newRow("in a second run, from the keyring") << true;
}

void TestOAuthAccount::expiredTokenRefreshed()
{
    QFETCH(bool, secondRun);
    OAuthProvider provider;
    // Two seconds let the test wait for a real expiry instead of simulating one.
    const QString started = provider.start({ .accessTokenLifetime = 2 });
    QVERIFY2(started.isEmpty(), qPrintable(started));

    SignInRun first(provider);
    // The margin makes a token count as expired ahead of its time. With one longer than the
    // two-second lifetime the token would never be usable, and the wait below would show nothing
    // about a real expiry.
    first.account.setExpiryMargin(0s);
    QCOMPARE(first.signIn(), true);
    const QByteArray expired = first.account.accessToken().toLatin1();
    QTRY_VERIFY_WITH_TIMEOUT(!first.account.hasUsableToken(), 10000);
    bool active = true;
    // The account judges by its own clock and the provider by its own, so both are awaited. The
    // provider is asked again at each try, and && makes sure that active is read after
    // introspect() has set it.
    QTRY_VERIFY_WITH_TIMEOUT(provider.introspect(expired, &active).isEmpty() && !active, 10000);

    std::unique_ptr<SignInRun> second;
    // Points at the run under test: the first, which still has its refresh token in memory, or a
    // fresh one that must read it from the keyring.
    SignInRun *run = &first;
    if (secondRun) {
        second = std::make_unique<SignInRun>(provider);
        run = second.get();
    }
    // The count differs by row, 1 in the run that signed in and 0 in the second, so the check is
    // that prepareToken() leaves it unchanged.
    const int opened = run->browser.opened();
    QCOMPARE(run->prepareToken(), true);
    QCOMPARE(run->browser.opened(), opened);
    const QByteArray fresh = run->account.accessToken().toLatin1();
    QVERIFY(!fresh.isEmpty());
    QVERIFY(fresh != expired);
    const QString failure = provider.introspect(fresh, &active);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(active);
    QVERIFY(run->account.expiry() > QDateTime::currentDateTimeUtc());
}

namespace {

// The two provider cases differ in when it stops: ProviderDown before the sign-in starts,
// ProviderDownBeforeTokenRequest after the provider has answered the browser, so that the token
// request is what fails.
enum class SignInCase { Denied, ForgedState, ProviderDownBeforeTokenRequest, ProviderDown };

} // namespace

void TestOAuthAccount::signInFailures_data()
{
    QTest::addColumn<SignInCase>("what");
    // The error is the short code in lastFailure(), which the program can compare; "shown" is the
    // whole sentence for the user, with that code and any description in brackets.
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("shown");

    QTest::newRow("consent denied") << SignInCase::Denied << "access_denied"
                                    << "Доступ не разрешён (access_denied: End-User aborted "
                                       "interaction)";
    // The listener answers a forged state with an error page and waits on: the sign-in ends
    // only when the user cancels it.
    QTest::newRow("forged state: ignored, the user cancels")
        << SignInCase::ForgedState << "cancelled"
        << "Вход отменён (cancelled)";
    QTest::newRow("provider down before the token request")
        << SignInCase::ProviderDownBeforeTokenRequest << "provider_unreachable"
        << "Провайдер недоступен (provider_unreachable: 127.0.0.1: Connection refused)";
    QTest::newRow("provider down: the browser reaches nothing, the user cancels")
        << SignInCase::ProviderDown << "cancelled"
        << "Вход отменён (cancelled)";
}

void TestOAuthAccount::signInFailures()
{
    QFETCH(SignInCase, what);
    QFETCH(QString, error);
    QFETCH(QString, shown);

    OAuthProvider provider;
    const QString started = provider.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    SignInRun run(provider);
    // Both spies are set up before the sign-in starts: a spy counts only what is emitted after its
    // creation, and the check for zero token requests at the end depends on that.
    QSignalSpy tokenRequests(&run.account.network(), &QNetworkAccessManager::finished);
    QSignalSpy visited(&run.browser, &OAuthBrowser::finished);
    switch (what) {
    case SignInCase::Denied:
        run.browser.setConsent(OAuthBrowser::Consent::Deny);
        break;
    case SignInCase::ForgedState:
        run.browser.setForgedState(QString::fromLatin1(randomUrlSafe(32)));
        break;
    case SignInCase::ProviderDownBeforeTokenRequest:
        // The hook runs between the provider's answer and the browser's visit to the listener. The
        // sign-in thus gets a valid answer, and then finds the provider gone when it asks for the
        // token.
        run.browser.setBeforeRedirect([&provider] { provider.stop(); });
        break;
    case SignInCase::ProviderDown:
        provider.stop();
        break;
    }

    std::optional<bool> ok;
    // These two cases do not end by themselves, so the cancel is part of the operation. run() has
    // its spy in place before it calls the operation and looks at it before waiting, so a
    // finished() emitted inside cancel() is not missed.
    if (what == SignInCase::ProviderDown || what == SignInCase::ForgedState) {
        ok = run.run([&] {
            run.account.signIn();
            // The browser shows an error page (its own, or the listener's); the dialog waits
            // until the user cancels.
            QVERIFY(visited.wait(10000));
            if (what == SignInCase::ProviderDown)
                QVERIFY(visited.first().first().toString().contains(u"Connection refused"));
            else
                QCOMPARE(run.browser.listenerStatus(), 400);
            // Still busy after the error page: neither the forged answer nor the unreachable
            // provider has ended the sign-in, and what ends it is the cancel below.
            QVERIFY(run.account.isBusy());
            run.account.cancel();
        });
    } else {
        ok = run.signIn();
        // The program has its answer before the browser has the listener's page.
        QVERIFY(!visited.isEmpty() || visited.wait(10000));
        // The first argument of the browser's finished() is its error text; an empty one means
        // that it reached the listener's page, even though the sign-in failed.
        QCOMPARE(visited.first().first().toString(), QString());
    }
    QCOMPARE(ok, false);
    QCOMPARE(run.account.lastFailure().error, error);
    QCOMPARE(run.account.lastFailure().text(), shown);
    QVERIFY(run.account.accessToken().isEmpty());
    // keyringEntry() also returns nothing on a timeout, and then leaves this value alone. Starting
    // from NoError, the check for EntryNotFound passes only if the keyring itself said that there
    // is no such entry.
    QKeychain::Error keyring = QKeychain::NoError;
    QVERIFY(!keyringEntry(run.account, &keyring));
    QCOMPARE(keyring, QKeychain::EntryNotFound);
    // Qt's own check refused the forged answer: it asked for no token at all.
    if (what != SignInCase::ProviderDownBeforeTokenRequest)
        QCOMPARE(tokenRequests.size(), 0);
}

void TestOAuthAccount::listenerIgnoresOthers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer"); // how the listener's answer begins; "" for none

    // The end of the request line, one header and the blank line that completes the head. Put
    // after "GET /", it makes a well-formed request, so the 400 is for what was asked and not for
    // how it was written.
    const QByteArray head = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QTest::newRow("wrong state with error=")
        << "GET /?error=access_denied&error_description=Call+0800+now&state=" + randomUrlSafe(32)
            + head
        << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("error= without a state")
        << "GET /?error=access_denied&error_description=Call+0800+now" + head
        << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("a stray GET /") << "GET /" + head << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("a stray POST") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                                  << QByteArray("HTTP/1.1 400 ");
    // No second space, no line end: the listener keeps no more than a request may hold.
    QTest::newRow("an oversize request line")
        << "GET /?state=" + QByteArray(qsizetype(4) * 1024 * 1024, 'A') << QByteArray();
}

void TestOAuthAccount::listenerIgnoresOthers()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);

    // Another local process speaks to the listener after the provider has answered and before
    // the browser brings the answer there.
    SignInRun run(m_provider);
    QStringList steps;
    connect(&run.account, &OAuthAccount::progress, this,
        [&steps](const QString &step) { steps.append(step); });
    bool connected = false;
    bool closed = false;
    QByteArray heard;
    // Called in the middle of signIn(), while the listener is open and waiting. The results go
    // into variables outside because a failing check in here would leave just the hook; they are
    // checked after the sign-in.
    run.browser.setBeforeRedirect([&] {
        QTcpSocket stranger;
        stranger.connectToHost(QHostAddress::LocalHost, quint16(run.browser.redirect().port()));
        connected = stranger.waitForConnected(5000);
        // Set up before the request is written, so that the close is not missed. Its wait() runs
        // the event loop, in which the listener of this same process can read the request and
        // answer it.
        QSignalSpy disconnected(&stranger, &QTcpSocket::disconnected);
        stranger.write(request);
        closed = connected && disconnected.wait(10000);
        if (stranger.isOpen())
            heard = stranger.readAll();
    });
    // The real browser arrives after the stranger has been dealt with and must still be served: a
    // stray request neither ends the sign-in nor closes the listener.
    QCOMPARE(run.signIn(), true);
    QVERIFY(connected);
    QVERIFY2(closed, "the listener kept the connection");
    QVERIFY2(heard.startsWith(answer), heard.left(200).constData());
    QCOMPARE(run.browser.listenerStatus(), 200);
    QVERIFY(run.account.hasUsableToken());
    // The 0800 comes from the error_description in two of the requests. A text sent by a stranger
    // must not reach the user through the progress messages.
    QVERIFY(!steps.join(u'\n').contains(QStringLiteral("0800")));
}

void TestOAuthAccount::listenerDropsIdleConnections()
{
    LoopbackReplyHandler listener;
    // Short, to keep the test quick; the waits of 5000 ms below leave ample room above it.
    listener.setIdleLimit(300ms);
    listener.setExpectedState("the-state");
    QVERIFY(listener.open());
    QSignalSpy answered(&listener, &QAbstractOAuthReplyHandler::callbackReceived);

    // One says nothing, one stops halfway through its head: both go, and the listener listens on.
    QTcpSocket silent;
    QTcpSocket halfway;
    for (QTcpSocket *socket : { &silent, &halfway }) {
        socket->connectToHost(QHostAddress::LocalHost, listener.port());
        QVERIFY(socket->waitForConnected(5000));
    }
    // The request line is complete and the state is right, but the blank line that ends the head
    // is lacking. The listener must wait for it and then drop the connection, not act on the part
    // it has.
    halfway.write("GET /?state=the-state HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(halfway.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(answered.isEmpty());
    QVERIFY(listener.isListening());

    QTcpSocket browser;
    browser.connectToHost(QHostAddress::LocalHost, listener.port());
    QVERIFY(browser.waitForConnected(5000));
    // The same state with a code and the blank line: a whole head, which the listener takes as the
    // answer. It passes code "c" on in callbackReceived and then stops listening.
    browser.write("GET /?code=c&state=the-state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY(answered.wait(5000));
    QCOMPARE(answered.first().first().toMap().value(QStringLiteral("code")).toString(), u"c");
    QVERIFY(!listener.isListening());
}

void TestOAuthAccount::tokenReplyLabelledTextPlain()
{
    // The token endpoint's JSON labelled text/plain: the sign-in and a later run's refresh
    // still end, granted.
    OAuthProvider provider;
    const QString started = provider.start({ .tokenContentType = QStringLiteral("text/plain") });
    QVERIFY2(started.isEmpty(), qPrintable(started));
    {
        // This run is gone before the second starts, so prepareToken() there has no access token
        // in memory and must send a token request of its own, which gets the same label.
        SignInRun first(provider);
        QCOMPARE(first.signIn(), true);
        QVERIFY(first.account.hasUsableToken());
    }
    SignInRun second(provider);
    QCOMPARE(second.prepareToken(), true);
    QVERIFY(second.account.hasUsableToken());
    bool active = false;
    const QString failure = provider.introspect(second.account.accessToken().toLatin1(), &active);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(active);
}

void TestOAuthAccount::endpointInClearRefused_data()
{
    QTest::addColumn<QString>("endpoint"); // "authorization" or "token"
    QTest::addColumn<bool>("refresh"); // prepareToken instead of signIn

    QTest::newRow("authorization endpoint") << "authorization" << false;
    // A sign-in needs this endpoint only after the user has consented, yet it must be refused at
    // the start: the checks below want no browser opened and no request sent.
    QTest::newRow("token endpoint") << "token" << false;
    QTest::newRow("token endpoint, at a refresh") << "token" << true;
}

void TestOAuthAccount::endpointInClearRefused()
{
    QFETCH(QString, endpoint);
    QFETCH(bool, refresh);

    // http:// to a name (tests/support/hosts: it leads to the provider on this machine) is
    // refused before anything is sent; http:// to 127.0.0.1 is what every other test uses.
    SignInRun run(m_provider);
    OAuthSettings settings = run.account.settings();
    // Refers into the local copy of the settings, so the account sees the new host only through
    // setSettings() below. Scheme, port and path stay as they were, and the same reference later
    // gives the address expected in the failure's description.
    QUrl &changed = endpoint == u"token" ? settings.tokenEndpoint : settings.authorizationEndpoint;
    changed.setHost(QStringLiteral("oauth.pop3desk.test"));
    run.account.setSettings(settings);
    QSignalSpy requests(&run.account.network(), &QNetworkAccessManager::finished);
    QCOMPARE(refresh ? run.prepareToken() : run.signIn(), false);
    QCOMPARE(run.account.lastFailure().error, QStringLiteral("endpoint_in_clear"));
    QCOMPARE(run.account.lastFailure().description, changed.toString());
    QVERIFY(run.account.lastFailure().text().startsWith(
        QStringLiteral("Адрес провайдера без шифрования")));
    QCOMPARE(run.browser.opened(), 0);
    QCOMPARE(requests.size(), 0);
}

namespace {

enum class RefreshCase { ProviderDown, RevokedRefreshToken };

} // namespace

void TestOAuthAccount::refreshFailures_data()
{
    QTest::addColumn<RefreshCase>("what");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("keptInKeyring");

    QTest::newRow("provider down") << RefreshCase::ProviderDown << "provider_unreachable"
                                   << "Провайдер недоступен (provider_unreachable: 127.0.0.1: "
                                      "Connection refused)"
                                   << true;
    QTest::newRow("refresh token revoked")
        << RefreshCase::RevokedRefreshToken << "invalid_grant"
        << "Разрешение недействительно: истекло, отозвано или уже использовано; войдите заново "
           "(invalid_grant: grant request is invalid)"
        << false;
}

void TestOAuthAccount::refreshFailures()
{
    QFETCH(RefreshCase, what);
    QFETCH(QString, error);
    QFETCH(QString, shown);
    QFETCH(bool, keptInKeyring);

    OAuthProvider provider;
    const QString started = provider.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    {
        SignInRun first(provider);
        QCOMPARE(first.signIn(), true);
    }
    SignInRun second(provider);
    // Read before anything goes wrong: one case revokes this very token, and the other compares it
    // with what the keyring holds afterwards.
    const std::optional<QString> stored = keyringEntry(second.account);
    QVERIFY(stored);
    if (what == RefreshCase::ProviderDown) {
        provider.stop();
    } else {
        // Revoked directly at the provider, without the account knowing. It finds out when its
        // refresh is answered with invalid_grant.
        const QString failure = provider.revoke(stored->toLatin1());
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    QCOMPARE(second.prepareToken(), false);
    QCOMPARE(second.account.lastFailure().error, error);
    QCOMPARE(second.account.lastFailure().text(), shown);
    QVERIFY(second.account.accessToken().isEmpty());
    // A provider that is down may come back: the sign-in stays. A revoked one is forgotten.
    const std::optional<QString> after = keyringEntry(second.account);
    QCOMPARE(after.has_value(), keptInKeyring);
    if (keptInKeyring)
        QVERIFY(*after == *stored);
}

void TestOAuthAccount::forgetRemovesTheToken()
{
    SignInRun run(m_provider);
    QCOMPARE(run.signIn(), true);
    QVERIFY(keyringEntry(run.account));
    // forget() reports its end through finished() like the other operations, so run() can wait for
    // it. SignInRun sets no revocation endpoint; revoking at the provider is covered by
    // clientSecretKeptAndTokenRevoked().
    QCOMPARE(run.run([&] { run.account.forget(); }), true);
    QVERIFY(run.account.accessToken().isEmpty());
    QKeychain::Error keyring = QKeychain::NoError;
    QVERIFY(!keyringEntry(run.account, &keyring));
    QCOMPARE(keyring, QKeychain::EntryNotFound);

    // A new run has nothing in memory and now finds nothing in the keyring, so it must say that
    // nobody is signed in instead of asking the provider.
    SignInRun later(m_provider);
    QCOMPARE(later.prepareToken(), false);
    QCOMPARE(later.account.lastFailure().error, QStringLiteral("not_signed_in"));
}

void TestOAuthAccount::clientSecretKeptAndTokenRevoked()
{
    // A desktop client with a secret, as Google's are: the provider wants it at every token
    // request, the refresh of a later run included, whose settings (from oauth.ini) have none.
    const QString secret
        = QStringLiteral("desktop-secret-") + QString::fromLatin1(randomUrlSafe(12));
    OAuthProvider provider;
    const QString started = provider.start({ .clientSecret = secret });
    QVERIFY2(started.isEmpty(), qPrintable(started));
    // Gives a run the secret as its settings would hold it, empty for a later run. It also adds
    // the revocation endpoint, which SignInRun leaves out and forget() needs to revoke the token.
    auto withSecret = [&](SignInRun &run, const QString &typed) {
        OAuthSettings settings = run.account.settings();
        settings.clientSecret = typed;
        settings.revocationEndpoint = provider.revocationEndpoint();
        run.account.setSettings(settings);
    };
    CapturedOutput output;
    {
        SignInRun first(provider);
        withSecret(first, secret);
        QCOMPARE(first.signIn(), true);
    }
    SignInRun second(provider);
    withSecret(second, QString());
    // The provider demands the secret and this run's settings have none, so success means that it
    // was recovered from what the first run had stored.
    QCOMPARE(second.prepareToken(), true);
    QVERIFY(second.account.hasUsableToken());
    // Read after the refresh, which may have replaced the token of the first run, and before
    // forget(), which removes it. The provider is asked about this value once the keyring no
    // longer has it.
    const std::optional<QString> refreshToken = keyringEntry(second.account);
    QVERIFY(refreshToken && !refreshToken->isEmpty());

    // "Забыть" revokes the refresh token at the provider and says so; the keyring keeps
    // neither it nor the secret.
    QStringList steps;
    // Connected after the refresh, so that steps holds just the messages of forget().
    connect(&second.account, &OAuthAccount::progress, this,
        [&steps](const QString &step) { steps.append(step); });
    QCOMPARE(second.run([&] { second.account.forget(); }), true);
    QVERIFY2(steps.contains(QStringLiteral("Токен отозван у провайдера")),
        qPrintable(steps.join(u'\n')));
    bool active = true;
    const QString failure = provider.introspect(refreshToken->toLatin1(), &active);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(!active);
    QKeychain::Error keyring = QKeychain::NoError;
    QVERIFY(!keyringEntry(second.account, &keyring));
    QCOMPARE(keyring, QKeychain::EntryNotFound);
    SignInRun third(provider);
    withSecret(third, QString());
    QCOMPARE(third.prepareToken(), false);
    QCOMPARE(third.account.lastFailure().error, QStringLiteral("not_signed_in"));

    const QList<QByteArray> secrets { secret.toLatin1(), refreshToken->toLatin1() };
    VERIFY_OUTPUT_WITHOUT(output.release(), secrets);
    QCOMPARE(filesHolding(m_home.path(), secrets), QStringList());
}

// Runs the tests under a QCoreApplication: they get the event loop that sockets and signals need,
// without a display.
QTEST_GUILESS_MAIN(TestOAuthAccount)
#include "tst_oauth_account.moc"
