#pragma once

#include "secure_transport.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <stop_token>

// The ways Login can sign in, each a small class behind one interface: the exchange as steps.
namespace signin {

enum class Method {
    UserPass, // RFC 1939 §7 USER and PASS, after a fixed pause: the program's own Login
    Apop, // RFC 1939 §7 APOP
    Plain, // RFC 4616
    Login, // the LOGIN mechanism: user name, then password, each on request
    CramMd5, // RFC 2195
    ScramSha1, // RFC 5802
    ScramSha256, // RFC 7677
    XOAuth2, // an OAuth2 access token in the form the large mail providers document
    OAuthBearer, // RFC 7628
    External, // RFC 4422 appendix A: the TLS client certificate says who signs in
    ScramSha1Plus, // RFC 5802 with channel binding: tls-exporter (RFC 9266) or tls-unique
    ScramSha256Plus, // RFC 7677 with the same binding
    Ntlm, // NTLM over SASL, as older company servers ask: negotiate, challenge, response
    Gssapi, // RFC 4752: Kerberos, with the ticket the user holds
};

// What the user gave and what the connection knows. Texts are Windows-1251 bytes as typed;
// the SASL methods send them as UTF-8, as their RFCs ask.
struct Credentials {
    QByteArray user;
    QByteArray secret; // the password, or for XOAUTH2 and OAUTHBEARER an access token
    QByteArray greeting; // the server's greeting line: APOP's stamp is in it
    QByteArray host; // the server's name as typed, for OAUTHBEARER and Kerberos's service name
    quint16 port = 0;
    // The TLS connection's binding, handed only to the methods that bind to it (-PLUS).
    ChannelBinding binding {};
};

// A line the client sends, without CR LF. A secret line is never shown as it is.
struct Line {
    QByteArray text;
    bool secret = false;
};

// What the server's reply to the last line means.
struct Step {
    enum class Kind {
        Send, // send `line`
        SignedIn, // the server accepted: the exchange is over
        Refused, // the server refused: the exchange is over; `why` quotes it
        Abandoned, // the client gives up: send `line` (the cancel, when there is one), report `why`
        Work, // run `work` away from the event loop, then hand its result to resume()
    };
    // A long computation the answer waits for; it returns early (anything) once stop is asked.
    using Work = std::function<QByteArray(const std::stop_token &stop)>;

    Kind kind = Kind::Send;
    Line line;
    // The challenge decoded, shown under the server's line; null when the reply carried none.
    QByteArray decoded;
    QString why;
    Work work;

    static Step send(Line line) { return { Kind::Send, std::move(line), {}, {}, {} }; }
    static Step signedIn() { return { Kind::SignedIn, {}, {}, {}, {} }; }
    static Step refused(QString why) { return { Kind::Refused, {}, {}, std::move(why), {} }; }
    static Step abandoned(Line cancel, QString why)
    {
        return { Kind::Abandoned, std::move(cancel), {}, std::move(why), {} };
    }
    static Step compute(Work work) { return { Kind::Work, {}, {}, {}, std::move(work) }; }
};

// One sign-in under way: the line that opens it, then what each reply means.
class SignInMethod {
public:
    virtual ~SignInMethod() = default;

    // Throws SessionError when the line cannot be made (a user name the mechanism refuses).
    virtual Line opening() = 0;
    // `reply` is one whole line from the server, without its line end.
    virtual Step onReply(QByteArrayView reply) = 0;
    // The result of the work a Work step asked for; what to do next.
    virtual Step resume(const QByteArray &result)
    {
        Q_UNUSED(result);
        return Step::abandoned(
            { QByteArrayLiteral("*"), false }, QStringLiteral("нечего продолжать"));
    }
    // True for USER/PASS: its second line goes out after a fixed pause, whatever the server
    // said, and no reply is read.
    virtual bool paced() const { return false; }
};

// The makers behind start(), one per file: a method ready for its first line. `sasl` is the
// table's SASL name; `initialResponse` asks for the one-line form and is only set where the
// table allows it.
using Maker = std::unique_ptr<SignInMethod> (*)(
    const QByteArray &sasl, const Credentials &credentials, bool initialResponse);
std::unique_ptr<SignInMethod> makeUserPass(const QByteArray &, const Credentials &, bool);
std::unique_ptr<SignInMethod> makeApop(const QByteArray &, const Credentials &, bool);
std::unique_ptr<SignInMethod> makePlain(const QByteArray &, const Credentials &, bool);
std::unique_ptr<SignInMethod> makeLogin(const QByteArray &, const Credentials &, bool);
std::unique_ptr<SignInMethod> makeXOAuth2(const QByteArray &, const Credentials &, bool);
std::unique_ptr<SignInMethod> makeOAuthBearer(const QByteArray &, const Credentials &, bool);
std::unique_ptr<SignInMethod> makeExternal(const QByteArray &, const Credentials &, bool);
// CRAM-MD5, the SCRAM family and NTLM, from GNU SASL.
std::unique_ptr<SignInMethod> makeLibraryMechanism(const QByteArray &, const Credentials &, bool);
// Kerberos through GSS-API (MIT's library).
std::unique_ptr<SignInMethod> makeGssapi(const QByteArray &, const Credentials &, bool);

// One method as the program knows it: whether the first step may ride on the AUTH line
// (RFC 5034 §4, initial response: not where the server speaks first), its maker, the SASL
// mechanism's name ("" without AUTH) and the text of its entry in the window's "Способ входа".
struct MethodInfo {
    Method method;
    bool initialResponse;
    Maker make;
    const char *sasl;
    const char *title;
};

// Every method, one row each, in the order the window offers them.
inline constexpr MethodInfo Methods[] = {
    { Method::UserPass, false, makeUserPass, "", "USER/PASS" },
    { Method::Apop, false, makeApop, "", "APOP" },
    { Method::Plain, true, makePlain, "PLAIN", "AUTH PLAIN" },
    { Method::Login, true, makeLogin, "LOGIN", "AUTH LOGIN" },
    { Method::CramMd5, false, makeLibraryMechanism, "CRAM-MD5", "AUTH CRAM-MD5" },
    { Method::ScramSha1, true, makeLibraryMechanism, "SCRAM-SHA-1", "AUTH SCRAM-SHA-1" },
    { Method::ScramSha256, true, makeLibraryMechanism, "SCRAM-SHA-256", "AUTH SCRAM-SHA-256" },
    { Method::XOAuth2, true, makeXOAuth2, "XOAUTH2", "AUTH XOAUTH2" },
    { Method::OAuthBearer, true, makeOAuthBearer, "OAUTHBEARER", "AUTH OAUTHBEARER" },
    { Method::External, true, makeExternal, "EXTERNAL", "AUTH EXTERNAL" },
    // Last, so that the places of the rows above (the fuzz seeds' first byte) stay as they were.
    { Method::ScramSha1Plus, true, makeLibraryMechanism, "SCRAM-SHA-1-PLUS",
        "AUTH SCRAM-SHA-1-PLUS" },
    { Method::ScramSha256Plus, true, makeLibraryMechanism, "SCRAM-SHA-256-PLUS",
        "AUTH SCRAM-SHA-256-PLUS" },
    { Method::Ntlm, true, makeLibraryMechanism, "NTLM", "AUTH NTLM" },
    { Method::Gssapi, true, makeGssapi, "GSSAPI", "AUTH GSSAPI" },
};

// Every method, in the table's order.
inline constexpr auto AllMethods = [] {
    std::array<Method, std::size(Methods)> methods {};
    for (std::size_t i = 0; i < methods.size(); ++i)
        methods[i] = Methods[i].method;
    return methods;
}();

// The SASL mechanism's name ("SCRAM-SHA-256"); empty for USER/PASS and APOP.
QByteArray saslName(Method method);
// How the window names the choice: "USER/PASS", "APOP", "AUTH PLAIN", ...
QString title(Method method);
// Whether the first step may ride on the AUTH line (RFC 5034 §4, initial response): not for
// mechanisms where the server speaks first, nor for those without AUTH.
bool allowsInitialResponse(Method method);
// Whether the method binds the sign-in to the TLS connection (SCRAM's -PLUS, RFC 5802 §6).
bool bindsChannel(Method method);
// For plain SCRAM, the name of its variant with channel binding ("SCRAM-SHA-256-PLUS"); empty
// for every other method.
QByteArray boundVariant(Method method);

// The APOP stamp in a greeting line ("<1896.697170952@dbc.mtview.ca.us>"), or empty.
QByteArray apopStamp(const QByteArray &greeting);

// The method chosen, ready for its first line. `initialResponse` asks for the one-line form
// where the method allows it. Throws SessionError when it cannot start (APOP without a stamp in
// the greeting); nothing has been sent then.
std::unique_ptr<SignInMethod> start(
    Method method, const Credentials &credentials, bool initialResponse);

} // namespace signin
