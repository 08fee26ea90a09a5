#include "sign_in.h"

namespace signin {

namespace {

    // RFC 1939 §7: USER, then PASS after the program's fixed pause, whatever the server said to
    // USER. No reply is read: the session sends PASS when the pause is over.
    class UserPass : public SignInMethod {
    public:
        explicit UserPass(const Credentials &credentials)
            : m_credentials(credentials)
        {
        }
        Line opening() override { return { QByteArrayLiteral("USER ") + m_credentials.user }; }
        Step onReply(QByteArrayView) override
        {
            return Step::send({ QByteArrayLiteral("PASS ") + m_credentials.secret, true });
        }
        bool paced() const override { return true; }

    private:
        Credentials m_credentials;
    };

} // namespace

std::unique_ptr<SignInMethod> makeUserPass(const QByteArray &, const Credentials &credentials, bool)
{
    return std::make_unique<UserPass>(credentials);
}

} // namespace signin
