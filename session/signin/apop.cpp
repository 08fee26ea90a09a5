#include "cp1251.h"
#include "sign_in.h"

#include "session_error.h"

#include <QCryptographicHash>

namespace signin {

namespace {

    // RFC 1939 §7: APOP name digest, the digest being MD5 of the greeting's stamp followed by
    // the password, in lower-case hex.
    class Apop : public SignInMethod {
    public:
        Apop(const Credentials &credentials, const QByteArray &stamp)
            : m_line(QByteArrayLiteral("APOP ") + credentials.user + ' '
                + QCryptographicHash::hash(stamp + credentials.secret, QCryptographicHash::Md5)
                      .toHex())
        {
        }
        Line opening() override { return { m_line, true }; }
        Step onReply(QByteArrayView reply) override
        {
            if (reply.startsWith("+OK"))
                return Step::signedIn();
            return Step::refused(
                QStringLiteral("Сервер отказал во входе (APOP): «%1»").arg(cp1251::decode(reply)));
        }

    private:
        QByteArray m_line;
    };

} // namespace

// RFC 1939 §7: the stamp is a msg-id, from '<' to the '>' after it, with an '@' inside.
QByteArray apopStamp(const QByteArray &greeting)
{
    const qsizetype open = greeting.indexOf('<');
    const qsizetype close = open < 0 ? -1 : greeting.indexOf('>', open);
    const QByteArray stamp = close < 0 ? QByteArray() : greeting.mid(open, close - open + 1);
    return stamp.contains('@') ? stamp : QByteArray();
}

std::unique_ptr<SignInMethod> makeApop(const QByteArray &, const Credentials &credentials, bool)
{
    const QByteArray stamp = apopStamp(credentials.greeting);
    if (stamp.isEmpty())
        throw SessionError(QByteArrayLiteral("ESignInError"),
            QStringLiteral("APOP невозможен: в приветствии сервера нет метки <...>"));
    return std::make_unique<Apop>(credentials, stamp);
}

} // namespace signin
