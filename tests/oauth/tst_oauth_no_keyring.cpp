// The OAuth2 sign-in on a desktop without a keyring: the program says so once and keeps the
// refresh token for this run only. No Secret Service answers here: the session bus this process
// is given does not exist.
#include "oauth_harness.h"

#include <QTemporaryDir>

using namespace std::chrono_literals;

class TestOAuthNoKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void tokenKeptForThisRunOnly();

private:
    QTemporaryDir m_home;
    OAuthProvider m_provider;
};

void TestOAuthNoKeyring::initTestCase()
{
    QVERIFY(m_home.isValid());
    useHome(m_home.path());
    useNoSession(m_home.path());
    const QString failure = m_provider.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestOAuthNoKeyring::tokenKeptForThisRunOnly()
{
    QList<QByteArray> secrets;
    CapturedOutput output;
    {
        SignInRun run(m_provider);
        QSignalSpy unavailable(&run.store, &TokenStore::keyringUnavailable);
        QCOMPARE(run.signIn(), true);
        QCOMPARE(unavailable.size(), 1);
        QVERIFY(!run.store.keyringWorks());
        secrets.append(run.account.accessToken().toLatin1());

        // Within the run the refresh token is there: a token counted as expired is refreshed.
        run.account.setExpiryMargin(24h);
        QCOMPARE(run.prepareToken(), true);
        QVERIFY(run.account.accessToken().toLatin1() != secrets.first());
        secrets.append(run.account.accessToken().toLatin1());
        // Signing in again says nothing more about the keyring.
        QCOMPARE(run.signIn(), true);
        QCOMPARE(unavailable.size(), 1);
    }
    {
        SignInRun next(m_provider);
        QCOMPARE(next.prepareToken(), false);
        QCOMPARE(next.account.lastFailure().error, QStringLiteral("not_signed_in"));
    }
    VERIFY_OUTPUT_WITHOUT(output.release(), secrets);
    const QStringList files = filesHolding(m_home.path(), secrets);
    QVERIFY2(files.isEmpty(), qPrintable(files.join(u' ')));
}

QTEST_GUILESS_MAIN(TestOAuthNoKeyring)
#include "tst_oauth_no_keyring.moc"
