#include "sasl_method.h"

namespace signin {

// XOAUTH2, as the large mail providers document it: "user=" name ^A "auth=Bearer " token ^A ^A.
// On a bad token the server sends its error as a JSON challenge; the client answers with an
// empty line and the server refuses.
std::unique_ptr<SignInMethod> makeXOAuth2(
    const QByteArray &sasl, const Credentials &credentials, bool initialResponse)
{
    const QByteArray message = QByteArrayLiteral("user=") + SaslMethod::utf8(credentials.user)
        + QByteArrayLiteral("\x01"
                            "auth=Bearer ")
        + credentials.secret + QByteArrayLiteral("\x01\x01");
    return std::make_unique<OneMessage>(sasl, initialResponse, message, QByteArray());
}

} // namespace signin
