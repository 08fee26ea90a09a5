/*
 * Answers questions about a sign-in method from its row in Methods and builds the chosen one
 * through that row's maker.
 */
#include "sign_in.h"

namespace signin {

namespace {

    // Searches by value, so the rows may stand in any order; a value without a row gets the first
    // one, USER/PASS.
    const MethodInfo &info(Method method)
    {
        for (const MethodInfo &row : Methods)
            if (row.method == method)
                return row;
        return Methods[0];
    }

} // namespace

QByteArray saslName(Method method) { return QByteArray(info(method).sasl); }

QString title(Method method) { return QString::fromLatin1(info(method).title); }

bool allowsInitialResponse(Method method) { return info(method).initialResponse; }

bool bindsChannel(Method method) { return saslName(method).endsWith("-PLUS"); }

QByteArray boundVariant(Method method)
{
    const QByteArray sasl = saslName(method);
    return sasl.startsWith("SCRAM-") && !bindsChannel(method) ? sasl + "-PLUS" : QByteArray();
}

std::unique_ptr<SignInMethod> start(
    Method method, const Credentials &credentials, bool initialResponse)
{
    const MethodInfo &row = info(method);
    // The table has the last word: CRAM-MD5 is made without an initial response even if asked for
    // one.
    return row.make(QByteArray(row.sasl), credentials, initialResponse && row.initialResponse);
}

} // namespace signin
