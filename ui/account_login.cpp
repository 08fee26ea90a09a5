#include "account_login.h"
#include "cp1251.h"

#include "oauth_account.h"
#include "pop3_session.h"
#include "saved_account.h"

AccountLogin::AccountLogin(
    Pop3Session &session, SessionView &view, OAuthAccount &account, QObject *parent)
    : QObject(parent)
    , m_session(session)
    , m_view(view)
    , m_account(account)
{
    connect(&m_account, &OAuthAccount::finished, this, &AccountLogin::accountFinished);
    // Whether this connection's certificate was checked, for the account's token.
    connect(
        &m_session.socket(), &ClientSocket::tlsNegotiated, this, [this](const TlsDetails &details) {
            m_tlsChecked = details.established && details.checked && details.checkFailure.isEmpty();
        });
}

void AccountLogin::login(const QString &user, const QString &password)
{
    if (!signsInWithAccount(user, password)) {
        m_session.login(cp1251::encode(password));
        return;
    }
    if (m_awaitsToken) // this Login's token is on its way
        return;
    if (m_account.isBusy()) {
        m_view.reportError(QStringLiteral("Вход через OAuth2 ещё не закончен: дождитесь его в "
                                          "окне «Вход через OAuth2» или прервите его там."));
        return;
    }
    if (const QString refusal = tokenRefusal(true); !refusal.isEmpty()) {
        m_view.reportError(refusal);
        return;
    }
    // A token that has expired is refreshed first; Login goes on when the account has finished.
    m_awaitsToken = true;
    m_account.prepareToken();
}

bool AccountLogin::signsInWithAccount(const QString &user, const QString &password) const
{
    const signin::Method method = m_view.signInChoice().method;
    if (method != signin::Method::XOAuth2 && method != signin::Method::OAuthBearer)
        return false;
    const OAuthSettings &account = m_account.settings();
    return password.isEmpty() && !account.tokenEndpoint.isEmpty()
        && account.user.compare(user.trimmed(), Qt::CaseInsensitive) == 0;
}

void AccountLogin::accountFinished(bool ok)
{
    m_session.guarded([this, ok] {
        // Kept for the next run: the account with a token, until "Забыть" drops it.
        if (ok && m_account.accessToken().isEmpty())
            removeSavedAccount();
        else if (ok)
            saveAccount(m_account.settings());
        if (!std::exchange(m_awaitsToken, false))
            return;
        if (!ok) {
            m_view.reportError(QStringLiteral("Нет токена OAuth2 для входа: %1")
                                   .arg(m_account.lastFailure().text()));
            return;
        }
        // The connection may have changed while the token was on its way.
        if (const QString refusal = tokenRefusal(false); !refusal.isEmpty()) {
            m_view.reportError(refusal);
            return;
        }
        m_session.login(m_account.accessToken().toUtf8());
    });
}

QString AccountLogin::tokenRefusal(bool ask)
{
    // The account's token opens the whole mailbox (for Google, all of the mail): it goes only
    // where the provider's server is known to be at the other end of a checked TLS connection.
    const ClientSocket &socket = m_session.socket();
    const QString host = socket.host();
    const SessionView::ConnectionChoice choice = m_view.connectionChoice();
    const QString why = [&]() -> QString {
        if (choice.security == Security::Plain
            || (socket.isActive() && socket.security() == Security::Plain))
            return QStringLiteral("соединение без шифрования; выберите POP3S или STLS в меню "
                                  "«Соединение»");
        if (!choice.verifyCertificate || (socket.isEncrypted() && !m_tlsChecked))
            return QStringLiteral("проверка сертификата сервера выключена; включите её в меню "
                                  "«Соединение» и соединитесь заново");
        if (!socket.isActive() || !socket.isEncrypted())
            return QStringLiteral("защищённое соединение (TLS) с сервером не установлено");
        if (m_account.settings().isAccountServer(host))
            return {};
        if (ask && m_confirmServer && m_confirmServer(host, m_account.settings())) {
            OAuthSettings account = m_account.settings();
            account.confirmedServers.append(host.trimmed());
            m_account.setSettings(account);
            saveAccount(account);
            return {};
        }
        return QStringLiteral("сервер %1 не подтверждён как сервер провайдера %2")
            .arg(host, m_account.settings().provider);
    }();
    return why.isEmpty() ? why : QStringLiteral("Токен OAuth2 не отправлен: %1.").arg(why);
}
