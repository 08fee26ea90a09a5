#pragma once

#include "sign_in.h"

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

protected:
    struct Response {
        QByteArray bytes;
        bool secret = false;
    };

    SaslMethod(QByteArray name, bool initialResponse);
    // The answer to a challenge (decoded); the client's first message where the client speaks
    // first answers the empty challenge. Throws MechanismFailure.
    virtual Response respond(const QByteArray &challenge) = 0;
    // A challenge that was the server's error message (XOAUTH2 and OAUTHBEARER send one, in
    // JSON, before refusing): the report quotes it.
    void noteServerError(const QByteArray &decoded) { m_serverError = decoded; }

    // The user's texts as UTF-8 (RFC 4422 §3.4.1 and each mechanism's RFC ask for it).
    static QByteArray utf8(const QByteArray &cp1251);

private:
    QByteArray m_name;
    bool m_initialResponse = false;
    QByteArray m_serverError;
};

} // namespace signin
