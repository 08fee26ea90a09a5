#include "methods.h"
#include "sasl_method.h"

namespace signin {

namespace {

    // XOAUTH2, as the large mail providers document it: "user=" name ^A "auth=Bearer " token
    // ^A ^A. On a bad token the server sends its error as a JSON challenge; the client answers
    // with an empty line and the server refuses.
    class XOAuth2 : public SaslMethod {
    public:
        XOAuth2(const Credentials &credentials, bool initialResponse)
            : SaslMethod(QByteArrayLiteral("XOAUTH2"), initialResponse)
            , m_message(QByteArrayLiteral("user=") + utf8(credentials.user)
                  + QByteArrayLiteral("\x01"
                                      "auth=Bearer ")
                  + credentials.secret + QByteArrayLiteral("\x01\x01"))
        {
        }

    protected:
        Response respond(const QByteArray &challenge) override
        {
            if (!m_sent) {
                m_sent = true;
                return { m_message, true };
            }
            noteServerError(challenge);
            return { QByteArray(), false };
        }

        bool finished() const override { return m_sent; }

    private:
        QByteArray m_message;
        bool m_sent = false;
    };

} // namespace

std::unique_ptr<SignInMethod> makeXOAuth2(const Credentials &credentials, bool initialResponse)
{
    return std::make_unique<XOAuth2>(credentials, initialResponse);
}

} // namespace signin
