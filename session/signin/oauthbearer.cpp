#include "sasl_method.h"

namespace signin {

namespace {

    // RFC 5801 §4: ',' and '=' in a name are written "=2C" and "=3D".
    QByteArray escapedName(QByteArray name) { return name.replace('=', "=3D").replace(',', "=2C"); }

} // namespace

// RFC 7628 §3.1: the GS2 header "n,a=" name ",", then key=value pairs each ended by ^A (host,
// port, auth=Bearer token) and a last ^A. On failure the server sends a JSON error as a
// challenge (§3.2.2) and the client answers with a single ^A.
std::unique_ptr<SignInMethod> makeOAuthBearer(
    const QByteArray &sasl, const Credentials &credentials, bool initialResponse)
{
    const char separator = '\x01';
    QByteArray message = QByteArrayLiteral("n,a=") + escapedName(SaslMethod::utf8(credentials.user))
        + ',' + separator;
    if (!credentials.host.isEmpty())
        message += QByteArrayLiteral("host=") + credentials.host + separator;
    if (credentials.port != 0)
        message += QByteArrayLiteral("port=") + QByteArray::number(credentials.port) + separator;
    message += QByteArrayLiteral("auth=Bearer ") + credentials.secret + separator + separator;
    return std::make_unique<OneMessage>(sasl, initialResponse, message, QByteArrayLiteral("\x01"));
}

} // namespace signin
