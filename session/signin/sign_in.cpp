#include "sign_in.h"

namespace signin {

namespace {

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

std::unique_ptr<SignInMethod> start(
    Method method, const Credentials &credentials, bool initialResponse)
{
    const MethodInfo &row = info(method);
    return row.make(QByteArray(row.sasl), credentials, initialResponse && row.initialResponse);
}

} // namespace signin
