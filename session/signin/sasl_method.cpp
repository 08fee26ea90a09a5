#include "sasl_method.h"

#include "texts.h"

namespace signin {

namespace {

    // A reply line's kind, RFC 1939 §3 and RFC 5034 §4.
    enum class ReplyKind { Ok, Err, Continue, Other };

    ReplyKind kindOf(QByteArrayView reply)
    {
        if (reply.startsWith("+OK"))
            return ReplyKind::Ok;
        if (reply.startsWith("-ERR"))
            return ReplyKind::Err;
        // Some servers send a bare "+" for an empty challenge.
        if (reply == "+" || reply.startsWith("+ "))
            return ReplyKind::Continue;
        return ReplyKind::Other;
    }

    QString quoted(QByteArrayView bytes) { return texts::fromCp1251(bytes); }

} // namespace

SaslMethod::SaslMethod(QByteArray name, bool initialResponse)
    : m_name(std::move(name))
    , m_initialResponse(initialResponse)
{
}

QByteArray SaslMethod::utf8(const QByteArray &cp1251) { return texts::fromCp1251(cp1251).toUtf8(); }

Line SaslMethod::opening()
{
    const QByteArray command = QByteArrayLiteral("AUTH ") + m_name;
    if (!m_initialResponse)
        return { command, false };
    // RFC 5034 §4: an empty initial response is sent as "=".
    const Response first = respond({});
    const QByteArray encoded
        = first.bytes.isEmpty() ? QByteArrayLiteral("=") : first.bytes.toBase64();
    return { command + ' ' + encoded, first.secret };
}

Step SaslMethod::onReply(QByteArrayView reply)
{
    const QString method = QStringLiteral("AUTH ") + QString::fromLatin1(m_name);
    switch (kindOf(reply)) {
    case ReplyKind::Ok:
        return Step::signedIn();
    case ReplyKind::Err: {
        QString why
            = QStringLiteral("Сервер отказал во входе (%1): «%2»").arg(method, quoted(reply));
        if (!m_serverError.isEmpty())
            why += QStringLiteral("; перед этим он сообщил: «%1»")
                       .arg(QString::fromUtf8(m_serverError));
        return Step::refused(why);
    }
    case ReplyKind::Other:
        return Step::abandoned({},
            QStringLiteral("Вход %1 прерван: на шаг входа сервер ответил «%2», а не «+ », «+OK» "
                           "или «-ERR»")
                .arg(method, quoted(reply)));
    case ReplyKind::Continue:
        break;
    }
    const QByteArrayView text = reply.size() > 2 ? reply.sliced(2) : QByteArrayView();
    auto decoded = QByteArray::fromBase64Encoding(
        text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    // RFC 5034 §4: the client cancels with "*", and the server answers "-ERR".
    const Line cancel { QByteArrayLiteral("*"), false };
    if (!decoded)
        return Step::abandoned(cancel,
            QStringLiteral("Вход %1 прерван: запрос сервера «%2» — не base64")
                .arg(method, quoted(reply)));
    // Not null: the reply carried a challenge, if an empty one.
    const QByteArray challenge = decoded.decoded.isNull() ? QByteArray("") : decoded.decoded;
    Step step;
    try {
        const Response response = respond(challenge);
        step = Step::send({ response.bytes.toBase64(), response.secret });
    } catch (const MechanismFailure &failure) {
        step = Step::abandoned(
            cancel, QStringLiteral("Вход %1 прерван: %2").arg(method, failure.why));
    }
    step.decoded = challenge;
    return step;
}

} // namespace signin
