#include "pop_url.h"

#include <QUrl>

#include <algorithm>

namespace {

// A percent-decoded part of the user name may carry any byte but the ones that would end the
// command line it goes out in.
bool hasControl(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20; });
}

std::optional<signin::Method> mechanism(const QString &name)
{
    // RFC 2384 section 3: "+APOP" is APOP, anything else a SASL mechanism's name.
    if (name.compare(u"+APOP", Qt::CaseInsensitive) == 0)
        return signin::Method::Apop;
    for (const signin::Method method : signin::AllMethods) {
        const QByteArray sasl = signin::saslName(method);
        if (!sasl.isEmpty() && name.compare(QLatin1String(sasl), Qt::CaseInsensitive) == 0)
            return method;
    }
    return std::nullopt;
}

} // namespace

std::optional<PopUrl> parsePopUrl(const QString &text, QString *error)
{
    const auto refuse = [error](const QString &why) {
        *error = QStringLiteral("Адрес POP не понят: %1.").arg(why);
        return std::nullopt;
    };
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return refuse(QStringLiteral("ожидается pop://пользователь;AUTH=способ@сервер:порт"));
    PopUrl pop;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"pops")
        pop.security = Security::Tls;
    else if (scheme != u"pop")
        return refuse(QStringLiteral("схема «%1» — не pop и не pops").arg(url.scheme()));
    // RFC 2384 section 4: a password never belongs in the URL. It is not repeated here.
    if (url.userInfo(QUrl::FullyEncoded).contains(u':'))
        return refuse(QStringLiteral("пароль в адресе не принимается"));
    if (!url.path().isEmpty() && url.path() != u"/")
        return refuse(QStringLiteral("путь «%1» лишний").arg(url.path()));
    if (url.hasQuery() || url.hasFragment())
        return refuse(QStringLiteral("после сервера и порта ничего не ожидается"));
    pop.host = url.host();
    if (url.port() == 0)
        return refuse(QStringLiteral("порт 0"));
    if (url.port() > 0)
        pop.port = quint16(url.port());

    // Split before decoding, so that an encoded ';' stays part of the name.
    const QString userInfo = url.userName(QUrl::FullyEncoded);
    if (!userInfo.isEmpty() || text.contains(u'@')) {
        const qsizetype semicolon = userInfo.indexOf(u';');
        pop.user = QUrl::fromPercentEncoding(userInfo.left(semicolon).toUtf8());
        if (pop.user.isEmpty())
            return refuse(QStringLiteral("перед «@» нет имени пользователя"));
        if (hasControl(pop.user))
            return refuse(QStringLiteral("в имени пользователя управляющий символ"));
        if (semicolon >= 0) {
            const QString param = userInfo.mid(semicolon + 1);
            if (!param.startsWith(u"AUTH=", Qt::CaseInsensitive))
                return refuse(QStringLiteral("после «;» ожидается AUTH="));
            const QString name = QUrl::fromPercentEncoding(param.mid(5).toUtf8());
            if (name != u"*") {
                pop.method = mechanism(name);
                if (!pop.method)
                    return refuse(QStringLiteral("способ входа «%1» программа не знает").arg(name));
            }
        }
    }
    return pop;
}
