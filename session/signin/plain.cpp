#include "methods.h"
#include "sasl_method.h"

namespace signin {

namespace {

    // RFC 4616: one message, authzid NUL authcid NUL password; no authzid.
    class Plain : public SaslMethod {
    public:
        Plain(const Credentials &credentials, bool initialResponse)
            : SaslMethod(QByteArrayLiteral("PLAIN"), initialResponse)
            , m_message('\0' + utf8(credentials.user) + '\0' + utf8(credentials.secret))
        {
        }

    protected:
        Response respond(const QByteArray &challenge) override
        {
            if (m_sent || !challenge.isEmpty())
                throw MechanismFailure { QStringLiteral("PLAIN не ждёт запросов сервера") };
            m_sent = true;
            return { m_message, true };
        }

        bool finished() const override { return m_sent; }

    private:
        QByteArray m_message;
        bool m_sent = false;
    };

} // namespace

std::unique_ptr<SignInMethod> makePlain(const Credentials &credentials, bool initialResponse)
{
    return std::make_unique<Plain>(credentials, initialResponse);
}

} // namespace signin
