#include "methods.h"
#include "sasl_method.h"

namespace signin {

namespace {

    // RFC 7628 §3.1: the GS2 header "n,a=" name ",", then key=value pairs each ended by ^A
    // (host, port, auth=Bearer token) and a last ^A. On failure the server sends a JSON error
    // as a challenge (§3.2.2) and the client answers with a single ^A.
    class OAuthBearer : public SaslMethod {
    public:
        OAuthBearer(const Credentials &credentials, bool initialResponse)
            : SaslMethod(QByteArrayLiteral("OAUTHBEARER"), initialResponse)
        {
            const char separator = '\x01';
            m_message
                = QByteArrayLiteral("n,a=") + escapedName(utf8(credentials.user)) + ',' + separator;
            if (!credentials.host.isEmpty())
                m_message += QByteArrayLiteral("host=") + credentials.host + separator;
            if (credentials.port != 0)
                m_message += QByteArrayLiteral("port=") + QByteArray::number(credentials.port)
                    + separator;
            m_message
                += QByteArrayLiteral("auth=Bearer ") + credentials.secret + separator + separator;
        }

    protected:
        Response respond(const QByteArray &challenge) override
        {
            if (!m_sent) {
                m_sent = true;
                return { m_message, true };
            }
            noteServerError(challenge);
            return { QByteArrayLiteral("\x01"), false };
        }

        bool finished() const override { return m_sent; }

    private:
        // RFC 5801 §4: ',' and '=' in a name are written "=2C" and "=3D".
        static QByteArray escapedName(QByteArray name)
        {
            return name.replace('=', "=3D").replace(',', "=2C");
        }

        QByteArray m_message;
        bool m_sent = false;
    };

} // namespace

std::unique_ptr<SignInMethod> makeOAuthBearer(const Credentials &credentials, bool initialResponse)
{
    return std::make_unique<OAuthBearer>(credentials, initialResponse);
}

} // namespace signin
