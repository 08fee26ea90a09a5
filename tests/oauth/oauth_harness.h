#pragma once

#include "oauth_account.h"
#include "oauth_browser.h"
#include "oauth_provider.h"
#include "test_home.h"
#include "token_store.h"

#include <qt6keychain/keychain.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <memory>
#include <optional>
#include <unistd.h>

// The keyring service the program keeps its refresh tokens under.
inline const QString KeyringService = QStringLiteral("pop3desk OAuth2");

// One run of the program's sign-in: its token store, the account and the browser that the
// account opens, set up for `provider`.
struct SignInRun {
    TokenStore store;
    OAuthBrowser browser;
    OAuthAccount account;

    explicit SignInRun(const OAuthProvider &provider)
        : browser(provider.user(), provider.password())
        , account(store, [this](const QUrl &url) { browser.open(url); })
    {
        account.setSettings({ .provider = QStringLiteral("tests"),
            .authorizationEndpoint = provider.authorizationEndpoint(),
            .tokenEndpoint = provider.tokenEndpoint(),
            .scope = provider.scope(),
            .clientId = provider.clientId(),
            .clientSecret = {},
            .user = provider.user() });
    }

    // Runs `operation` and waits for the account's finished(); its ok, or nothing on a timeout.
    std::optional<bool> run(const std::function<void()> &operation, int ms = 30000)
    {
        QSignalSpy finished(&account, &OAuthAccount::finished);
        operation();
        if (finished.isEmpty() && !finished.wait(ms))
            return std::nullopt;
        return finished.first().first().toBool();
    }
    std::optional<bool> signIn()
    {
        return run([this] { account.signIn(); });
    }
    std::optional<bool> prepareToken()
    {
        return run([this] { account.prepareToken(); });
    }
};

// The refresh token in the keyring for `account`, or none; QKeychain's error in `error`.
inline std::optional<QString> keyringEntry(
    const OAuthAccount &account, QKeychain::Error *error = nullptr)
{
    QKeychain::ReadPasswordJob job(KeyringService);
    job.setAutoDelete(false);
    job.setKey(account.settings().keyringKey());
    QSignalSpy finished(&job, &QKeychain::Job::finished);
    job.start();
    if (!finished.wait(10000))
        return std::nullopt;
    if (error)
        *error = job.error();
    if (job.error() != QKeychain::NoError)
        return std::nullopt;
    return job.textData();
}

// Takes what the process writes on its standard output and error (Qt's messages included) while
// it lives, so that a test can look for secrets in it; gives it back to the terminal afterwards.
class CapturedOutput {
public:
    CapturedOutput()
    {
        m_file.open();
        std::fflush(stdout);
        std::fflush(stderr);
        m_out = ::dup(1);
        m_err = ::dup(2);
        ::dup2(m_file.handle(), 1);
        ::dup2(m_file.handle(), 2);
    }
    ~CapturedOutput() { release(); }
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;

    // Ends the capture; what was written meanwhile.
    QByteArray release()
    {
        if (m_out >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(m_out, 1);
            ::dup2(m_err, 2);
            ::close(m_out);
            ::close(m_err);
            m_out = m_err = -1;
            m_file.seek(0);
            m_text = m_file.readAll();
        }
        return m_text;
    }

private:
    QTemporaryFile m_file;
    int m_out = -1;
    int m_err = -1;
    QByteArray m_text;
};

// Fails unless `output` is free of every secret; passes the output on to the terminal when it is.
#define VERIFY_OUTPUT_WITHOUT(output, secrets)                                                     \
    do {                                                                                           \
        const QByteArray shown = (output);                                                         \
        for (const QByteArray &secret : (secrets))                                                 \
            QVERIFY2(secret.isEmpty() || !shown.contains(secret),                                  \
                "the output held a token (not shown here)");                                       \
        std::fwrite(shown.constData(), 1, size_t(shown.size()), stdout);                           \
    } while (false)
