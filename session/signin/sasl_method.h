#pragma once

#include "sign_in.h"

#include <optional>

namespace signin {

// Why a SASL mechanism cannot answer a challenge.
struct MechanismFailure {
    QString why;
};

// The AUTH exchange of RFC 5034 around one SASL mechanism: the AUTH line with or without an
// initial response, base64 both ways, "+ " challenges, "+OK" and "-ERR" as the end, "*" to
// give up. A mechanism only answers challenges.
class SaslMethod : public SignInMethod {
public:
    Line opening() override;
    Step onReply(QByteArrayView reply) override;
    Step resume(const QByteArray &result) override;

    // How many challenges a server may still send once the mechanism has said its last word
    // (XOAUTH2 and OAUTHBEARER are sent one, their error), or that get only an empty answer
    // from a mechanism still waiting for its real challenge; the next one is cancelled.
    static constexpr int ExtraChallenges = 2;

protected:
    struct Response {
        QByteArray bytes;
        bool secret = false;
        // Set when the answer needs a long computation first: the exchange runs it away from
        // the event loop, hands its result to workDone() and asks respond() again.
        Step::Work work {};
    };

    SaslMethod(QByteArray name, bool initialResponse);
    // The answer to a challenge (decoded); the client's first message where the client speaks
    // first answers the empty challenge. Throws MechanismFailure.
    virtual Response respond(const QByteArray &challenge) = 0;
    // The result of the work a response asked for.
    virtual void workDone(const QByteArray &result) { Q_UNUSED(result); }
    // Whether the mechanism has said all it has to say.
    virtual bool finished() const = 0;
    // Why the server's "+OK" is not enough, where the mechanism expects the server to prove
    // itself first (SCRAM's signature); empty when it may sign in.
    virtual QString unproven() const { return {}; }
    // A challenge that was the server's error message (XOAUTH2 and OAUTHBEARER send one, in
    // JSON, before refusing): the report quotes it.
    void noteServerError(const QByteArray &decoded) { m_serverError = decoded; }

public:
    // The user's texts as UTF-8 (RFC 4422 §3.4.1 and each mechanism's RFC ask for it).
    static QByteArray utf8(const QByteArray &cp1251);

private:
    Step answer(const QByteArray &challenge);
    Step endless() const;
    QString method() const;

    QByteArray m_name;
    bool m_initialResponse = false;
    QByteArray m_serverError;
    // Challenges answered after the mechanism had finished.
    int m_extraAnswers = 0;
    // The challenge whose answer waits for work.
    QByteArray m_waiting;
};

// A mechanism that says all it has to say in one message, the client's first (PLAIN, XOAUTH2,
// OAUTHBEARER). Where the server answers it with a challenge, that is the server's error
// (XOAUTH2, OAUTHBEARER): the report quotes it, and the client sends `errorAnswer`, after which
// the server refuses. Without an `errorAnswer` every challenge is refused.
class OneMessage : public SaslMethod {
public:
    OneMessage(QByteArray name, bool initialResponse, QByteArray message,
        std::optional<QByteArray> errorAnswer);

protected:
    Response respond(const QByteArray &challenge) override;
    bool finished() const override { return m_sent; }

private:
    QByteArray m_name;
    QByteArray m_message;
    std::optional<QByteArray> m_errorAnswer;
    bool m_sent = false;
};

} // namespace signin
