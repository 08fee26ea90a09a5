#include "sasl_method.h"

namespace signin {

namespace {

    // The LOGIN mechanism (draft-murchison-sasl-login): the user name, then the password, each
    // in answer to a challenge ("Username:", "Password:"); with an initial response the user
    // name rides on the AUTH line. Challenges are answered in order, whatever their words.
    class Login : public SaslMethod {
    public:
        Login(const Credentials &credentials, bool initialResponse)
            : SaslMethod(QByteArrayLiteral("LOGIN"), initialResponse)
            , m_user(utf8(credentials.user))
            , m_password(utf8(credentials.secret))
        {
        }

    protected:
        Response respond(const QByteArray &) override
        {
            switch (m_step++) {
            case 0:
                return { m_user, false };
            case 1:
                return { m_password, true };
            default:
                throw MechanismFailure { QStringLiteral(
                    "LOGIN уже послал имя и пароль, а сервер спрашивает ещё") };
            }
        }

        bool finished() const override { return m_step >= 2; }

    private:
        QByteArray m_user;
        QByteArray m_password;
        int m_step = 0;
    };

} // namespace

std::unique_ptr<SignInMethod> makeLogin(
    const QByteArray &, const Credentials &credentials, bool initialResponse)
{
    return std::make_unique<Login>(credentials, initialResponse);
}

} // namespace signin
