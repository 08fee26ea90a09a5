#include "methods.h"
#include "sasl_method.h"

#include "session_error.h"

#include <gsasl.h>

namespace signin {

namespace {

    // GNU SASL's context: one for the program, made on first use.
    Gsasl *library()
    {
        struct Context {
            Gsasl *context = nullptr;
            int status = GSASL_OK;
            Context() { status = gsasl_init(&context); }
            ~Context()
            {
                if (context)
                    gsasl_done(context);
            }
        };
        static const Context shared;
        if (shared.status != GSASL_OK)
            throw SessionError(QByteArrayLiteral("ESignInError"),
                QStringLiteral("Библиотека GNU SASL не запустилась: %1")
                    .arg(QString::fromUtf8(gsasl_strerror(shared.status))));
        return shared.context;
    }

    // CRAM-MD5 (RFC 2195) and SCRAM (RFC 5802, RFC 7677) computed by GNU SASL: the session
    // hands it the decoded challenges and sends what it answers.
    class LibraryMechanism : public SaslMethod {
    public:
        LibraryMechanism(
            const QByteArray &name, const Credentials &credentials, bool initialResponse)
            : SaslMethod(name, initialResponse)
            // In CRAM-MD5 the server speaks first, and the client's one answer carries the
            // digest; in SCRAM the client's first message holds only the name and a nonce.
            , m_firstIsSecret(name == "CRAM-MD5")
        {
            const int status = gsasl_client_start(library(), name.constData(), &m_session);
            if (status != GSASL_OK)
                throw SessionError(QByteArrayLiteral("ESignInError"),
                    QStringLiteral("GNU SASL не знает механизма %1: %2")
                        .arg(QString::fromLatin1(name), QString::fromUtf8(gsasl_strerror(status))));
            gsasl_property_set(m_session, GSASL_AUTHID, utf8(credentials.user).constData());
            gsasl_property_set(m_session, GSASL_PASSWORD, utf8(credentials.secret).constData());
        }
        ~LibraryMechanism() override { gsasl_finish(m_session); }
        LibraryMechanism(const LibraryMechanism &) = delete;
        LibraryMechanism &operator=(const LibraryMechanism &) = delete;

    protected:
        Response respond(const QByteArray &challenge) override
        {
            char *output = nullptr;
            size_t length = 0;
            const int status = gsasl_step(
                m_session, challenge.constData(), size_t(challenge.size()), &output, &length);
            const QByteArray bytes(output, qsizetype(length));
            gsasl_free(output);
            if (status != GSASL_OK && status != GSASL_NEEDS_MORE)
                throw MechanismFailure { reason(status) };
            const bool first = m_steps++ == 0;
            // The empty answer to the server's last word (SCRAM's "v=") carries nothing.
            return { bytes, !bytes.isEmpty() && (m_firstIsSecret || !first) };
        }

    private:
        static QString reason(int status)
        {
            switch (status) {
            case GSASL_AUTHENTICATION_ERROR:
                return QStringLiteral("ответ сервера не сходится с паролем или с запросом "
                                      "клиента (%1)")
                    .arg(QString::fromUtf8(gsasl_strerror_name(status)));
            case GSASL_MECHANISM_PARSE_ERROR:
                return QStringLiteral("запрос сервера не разобран (%1)")
                    .arg(QString::fromUtf8(gsasl_strerror_name(status)));
            default:
                return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(gsasl_strerror(status)),
                    QString::fromUtf8(gsasl_strerror_name(status)));
            }
        }

        Gsasl_session *m_session = nullptr;
        bool m_firstIsSecret = false;
        int m_steps = 0;
    };

} // namespace

std::unique_ptr<SignInMethod> makeLibraryMechanism(
    const QByteArray &name, const Credentials &credentials, bool initialResponse)
{
    return std::make_unique<LibraryMechanism>(name, credentials, initialResponse);
}

} // namespace signin
