#include "sign_in.h"

#include "methods.h"

namespace signin {

namespace {

    struct Entry {
        Method method;
        bool initialResponse; // the one-line form is possible
        const char *sasl; // "" without AUTH
        const char *title;
    };

    // One row per method. CRAM-MD5 has no initial response: the server speaks first.
    constexpr Entry Table[] = {
        { Method::UserPass, false, "", "USER/PASS" },
        { Method::Apop, false, "", "APOP" },
        { Method::Plain, true, "PLAIN", "AUTH PLAIN" },
        { Method::Login, true, "LOGIN", "AUTH LOGIN" },
        { Method::CramMd5, false, "CRAM-MD5", "AUTH CRAM-MD5" },
        { Method::ScramSha1, true, "SCRAM-SHA-1", "AUTH SCRAM-SHA-1" },
        { Method::ScramSha256, true, "SCRAM-SHA-256", "AUTH SCRAM-SHA-256" },
        { Method::XOAuth2, true, "XOAUTH2", "AUTH XOAUTH2" },
        { Method::OAuthBearer, true, "OAUTHBEARER", "AUTH OAUTHBEARER" },
    };

    const Entry &entry(Method method)
    {
        for (const Entry &e : Table)
            if (e.method == method)
                return e;
        return Table[0];
    }

} // namespace

QByteArray saslName(Method method) { return QByteArray(entry(method).sasl); }

QString title(Method method) { return QString::fromLatin1(entry(method).title); }

bool allowsInitialResponse(Method method) { return entry(method).initialResponse; }

std::unique_ptr<SignInMethod> start(
    Method method, const Credentials &credentials, bool initialResponse)
{
    const bool oneLine = initialResponse && allowsInitialResponse(method);
    switch (method) {
    case Method::UserPass:
        return makeUserPass(credentials);
    case Method::Apop:
        return makeApop(credentials);
    case Method::Plain:
        return makePlain(credentials, oneLine);
    case Method::Login:
        return makeLogin(credentials, oneLine);
    case Method::XOAuth2:
        return makeXOAuth2(credentials, oneLine);
    case Method::OAuthBearer:
        return makeOAuthBearer(credentials, oneLine);
    case Method::CramMd5:
    case Method::ScramSha1:
    case Method::ScramSha256:
        return makeLibraryMechanism(saslName(method), credentials, oneLine);
    }
    return makeUserPass(credentials);
}

} // namespace signin
