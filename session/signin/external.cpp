#include "sasl_method.h"

namespace signin {

namespace {

    // RFC 4422 appendix A: the client is who its TLS certificate says. Its one message is the
    // authorization identity, left empty so that the server takes the certificate's; it carries
    // no secret. Any challenge beyond the first empty one is refused.
    class External : public SaslMethod {
    public:
        External(const QByteArray &name, bool initialResponse)
            : SaslMethod(name, initialResponse)
        {
        }

    protected:
        Response respond(const QByteArray &challenge) override
        {
            if (m_sent || !challenge.isEmpty())
                throw MechanismFailure { QStringLiteral("EXTERNAL не ждёт запросов сервера") };
            m_sent = true;
            return { QByteArray(), false };
        }
        bool finished() const override { return m_sent; }

    private:
        bool m_sent = false;
    };

} // namespace

std::unique_ptr<SignInMethod> makeExternal(
    const QByteArray &sasl, const Credentials &, bool initialResponse)
{
    return std::make_unique<External>(sasl, initialResponse);
}

} // namespace signin
