/*
 * Runs a SASL exchange step by step: opening() makes the AUTH line, onReply() sorts each server
 * line into an end of the exchange or a challenge, and answer() hands the decoded challenge to the
 * mechanism's respond() and encodes what comes back. When respond() asks for work, the challenge
 * waits in m_waiting until resume() brings the result and asks again. A MechanismFailure from
 * respond() becomes a SessionError in opening() and a cancelling step afterwards.
 */
#include "sasl_method.h"
#include "cp1251.h"

#include "session_error.h"

namespace signin {

namespace {

    // A reply line's kind, RFC 1939 §3 and RFC 5034 §4.
    enum class ReplyKind { Ok, Err, Continue, Other };

    // Matches by prefix and case: "+OK" and "+OK done" are both Ok, while "+abc" is Other and ends
    // the exchange.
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

    QString quoted(QByteArrayView bytes) { return cp1251::decode(bytes); }

    // RFC 5034 §4: the client cancels with "*", and the server answers "-ERR".
    const Line Cancel { QByteArrayLiteral("*"), false };

} // namespace

SaslMethod::SaslMethod(QByteArray name, bool initialResponse)
    : m_name(std::move(name))
    , m_initialResponse(initialResponse)
{
}

QByteArray SaslMethod::utf8(const QByteArray &cp1251) { return cp1251::decode(cp1251).toUtf8(); }

QString SaslMethod::method() const { return QStringLiteral("AUTH ") + QString::fromLatin1(m_name); }

Line SaslMethod::opening()
{
    const QByteArray command = QByteArrayLiteral("AUTH ") + m_name;
    if (!m_initialResponse)
        return { command, false };
    Response first;
    try {
        // Only bytes and secret are read here, so a mechanism must not ask for work on this first
        // call.
        first = respond({});
    } catch (const MechanismFailure &failure) {
        throw SessionError(QByteArrayLiteral("ESignInError"),
            QStringLiteral("Вход %1 не начат: %2").arg(method(), failure.why));
    }
    // RFC 5034 §4: an empty initial response is sent as "=".
    const QByteArray encoded
        = first.bytes.isEmpty() ? QByteArrayLiteral("=") : first.bytes.toBase64();
    return { command + ' ' + encoded, first.secret };
}

Step SaslMethod::onReply(QByteArrayView reply)
{
    switch (kindOf(reply)) {
    case ReplyKind::Ok:
        if (const QString why = unproven(); !why.isEmpty())
            return Step::refused(QStringLiteral("Вход %1 не принят: сервер ответил «%2», но %3")
                                     .arg(method(), quoted(reply), why));
        return Step::signedIn();
    case ReplyKind::Err: {
        QString why
            = QStringLiteral("Сервер отказал во входе (%1): «%2»").arg(method(), quoted(reply));
        if (!m_serverError.isEmpty())
            why += QStringLiteral("; перед этим он сообщил: «%1»")
                       .arg(QString::fromUtf8(m_serverError));
        return Step::refused(why);
    }
    case ReplyKind::Other:
        return Step::abandoned({},
            QStringLiteral("Вход %1 прерван: на шаг входа сервер ответил «%2», а не «+ », «+OK» "
                           "или «-ERR»")
                .arg(method(), quoted(reply)));
    case ReplyKind::Continue:
        break;
    }
    // Both "+" and "+ " leave an empty text, which decodes to the empty challenge.
    const QByteArrayView text = reply.size() > 2 ? reply.sliced(2) : QByteArrayView();
    auto decoded = QByteArray::fromBase64Encoding(
        text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return Step::abandoned(Cancel,
            QStringLiteral("Вход %1 прерван: запрос сервера «%2» — не base64")
                .arg(method(), quoted(reply)));
    // Not null: the reply carried a challenge, if an empty one.
    const QByteArray challenge = decoded.decoded.isNull() ? QByteArray("") : decoded.decoded;
    // A server that keeps asking once the mechanism is done, or asks in a way that gets only
    // empty answers, would keep the exchange going for ever, each answer restarting the step's
    // time limit.
    const bool done = finished();
    // `done` is read before answering, since respond() may itself finish the mechanism. With a
    // limit of 2, a finished mechanism may answer two more challenges (count 1, then 2); the third
    // is cancelled without calling respond().
    Step step = done && m_extraAnswers >= ExtraChallenges ? endless() : answer(challenge);
    // An empty answer counts only if the mechanism is still unfinished after it, so one that
    // completes the exchange is free. Both cases share the count: a third empty answer makes it 3
    // and is replaced by the cancel.
    if (step.kind == Step::Kind::Send && (done || (step.line.text.isEmpty() && !finished()))
        && ++m_extraAnswers > ExtraChallenges)
        step = endless();
    step.decoded = challenge;
    return step;
}

Step SaslMethod::endless() const
{
    return Step::abandoned(Cancel,
        QStringLiteral("Вход %1 прерван: обмен закончен, а сервер всё просит продолжить")
            .arg(method()));
}

Step SaslMethod::resume(const QByteArray &result)
{
    // Must come before answer(): respond() has to find the result in place, or it would ask for
    // the same work again.
    workDone(result);
    // The challenge was shown when it came.
    return answer(std::exchange(m_waiting, {}));
}

Step SaslMethod::answer(const QByteArray &challenge)
{
    try {
        Response response = respond(challenge);
        // Where work is set, bytes and secret are ignored for now; the challenge is kept because
        // respond() gets it a second time.
        if (response.work) {
            m_waiting = challenge;
            return Step::compute(std::move(response.work));
        }
        return Step::send({ response.bytes.toBase64(), response.secret });
    } catch (const MechanismFailure &failure) {
        return Step::abandoned(
            Cancel, QStringLiteral("Вход %1 прерван: %2").arg(method(), failure.why));
    }
}

// The base class keeps its name private, so this class holds its own; the base gets a copy because
// `name` is moved from right after.
OneMessage::OneMessage(QByteArray name, bool initialResponse, QByteArray message,
    std::optional<QByteArray> errorAnswer)
    : SaslMethod(name, initialResponse)
    , m_name(std::move(name))
    , m_message(std::move(message))
    , m_errorAnswer(std::move(errorAnswer))
{
}

SaslMethod::Response OneMessage::respond(const QByteArray &challenge)
{
    if (!m_errorAnswer && (m_sent || !challenge.isEmpty()))
        throw MechanismFailure { QString::fromLatin1(m_name)
            + QStringLiteral(" не ждёт запросов сервера") };
    if (!m_sent) {
        m_sent = true;
        return { m_message, true };
    }
    // A later challenge overwrites the noted error. OAUTHBEARER's ^A answer leaves answer() as
    // "AQ==".
    noteServerError(challenge);
    return { *m_errorAnswer, false };
}

} // namespace signin
