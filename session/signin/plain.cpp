#include "sasl_method.h"

namespace signin {

// RFC 4616: one message, authzid NUL authcid NUL password; no authzid. No challenge is answered.
std::unique_ptr<SignInMethod> makePlain(
    const QByteArray &sasl, const Credentials &credentials, bool initialResponse)
{
    const QByteArray message
        = '\0' + SaslMethod::utf8(credentials.user) + '\0' + SaslMethod::utf8(credentials.secret);
    return std::make_unique<OneMessage>(sasl, initialResponse, message, std::nullopt);
}

} // namespace signin
