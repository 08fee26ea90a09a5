#include "salted_password.h"

#include <QMessageAuthenticationCode>

namespace signin {

QByteArray saltedPassword(QCryptographicHash::Algorithm hash, const QByteArray &password,
    const QByteArray &salt, quint32 iterations, const std::stop_token &stop)
{
    // RFC 8018 §5.2 with dkLen = hLen: U1 = HMAC(P, S || INT(1)), Ui = HMAC(P, Ui-1), and the
    // result is U1 xor U2 xor ... xor Uc.
    QMessageAuthenticationCode mac(hash, password);
    mac.addData(salt);
    mac.addData("\0\0\0\1", 4);
    QByteArray u = mac.result();
    QByteArray result = u;
    for (quint32 i = 1; i < iterations; ++i) {
        // A look at the stop request costs little against a thousand rounds of HMAC.
        if (i % 1024 == 0 && stop.stop_requested())
            return {};
        mac.reset();
        mac.addData(u);
        u = mac.result();
        for (qsizetype k = 0; k < result.size(); ++k)
            result[k] = char(result[k] ^ u[k]);
    }
    return result;
}

} // namespace signin
