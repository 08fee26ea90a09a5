/*
 * Turns the plain facts of a TLS handshake into the strings of a TlsDetails. describe() copies the
 * simple fields and hands names, times, fingerprint and check result to the helpers above it,
 * which keep no state. A time or fingerprint that is not available becomes "?", while an empty
 * failure text means there is nothing to report.
 */
#include "certificate_text.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QStringList>

namespace {

using Kind = CertificateFacts::AlternativeName::Kind;

// The quoted 'UTC' is literal text and converts nothing, so `time` must already be in UTC.
QString timeText(const QDateTime &time)
{
    if (!time.isValid())
        return QStringLiteral("?");
    return time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'"));
}

// Address bytes come most significant first: 192, 0, 2, 1 make 0xC0000201, shown as 192.0.2.1.
// Sixteen bytes are taken as IPv6; with any other length the address stays null and its text is
// empty.
QString addressText(const QByteArray &bytes)
{
    QHostAddress address;
    const auto *b = reinterpret_cast<const quint8 *>(bytes.constData());
    if (bytes.size() == 4)
        address.setAddress(quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | b[3]);
    else if (bytes.size() == 16)
        address.setAddress(b);
    return address.toString();
}

QString alternativeNamesText(const QList<CertificateFacts::AlternativeName> &names)
{
    QStringList out;
    for (const CertificateFacts::AlternativeName &name : names) {
        switch (name.kind) {
        case Kind::Dns:
            // Latin-1 maps each byte to one character, so odd bytes in a name cannot make the
            // conversion fail.
            out.append(QStringLiteral("DNS:") + QString::fromLatin1(name.value));
            break;
        case Kind::Email:
            out.append(QStringLiteral("email:") + QString::fromLatin1(name.value));
            break;
        case Kind::Uri:
            out.append(QStringLiteral("URI:") + QString::fromLatin1(name.value));
            break;
        case Kind::Ip:
            out.append(QStringLiteral("IP:") + addressText(name.value));
            break;
        }
    }
    return out.join(QStringLiteral(", "));
}

// SHA-256 of the certificate as sent, in hex pairs joined by ':'.
QString fingerprintText(const QByteArray &der)
{
    // Without this test an empty input would get the hash of zero bytes, which looks like a real
    // fingerprint.
    if (der.isEmpty())
        return QStringLiteral("?");
    return QString::fromLatin1(
        QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':').toUpper());
}

// What a failed check means to the user, with the library's own words after it.
QString checkFailureText(const CheckOutcome &check, const QString &host)
{
    QString reason;
    switch (check.problem) {
    case CheckProblem::None:
        return {};
    case CheckProblem::UnknownIssuer:
        reason = QStringLiteral("издатель неизвестен (не из доверенных центров сертификации)");
        break;
    case CheckProblem::Expired:
        reason = QStringLiteral("срок действия сертификата истёк");
        break;
    case CheckProblem::NotYetValid:
        reason = QStringLiteral("сертификат ещё не действует");
        break;
    case CheckProblem::NameMismatch:
        reason = QStringLiteral("сертификат выдан не для имени %1").arg(host);
        break;
    case CheckProblem::Revoked:
        reason = QStringLiteral("сертификат отозван");
        break;
    case CheckProblem::Other:
        // There is no sentence of our own for this kind, so the library's words stand alone,
        // without brackets.
        return check.libraryText;
    }
    // Both values go in with one arg() call, so a "%2" inside the host name or the library text is
    // not taken for a placeholder.
    return QStringLiteral("%1 (%2)").arg(reason, check.libraryText);
}

} // namespace

TlsDetails certificateText::describe(const HandshakeFacts &facts, bool checked, const QString &host)
{
    TlsDetails d;
    d.established = facts.established;
    d.checked = checked;
    d.protocol = facts.protocol;
    d.cipher = facts.cipher;
    d.clientCertificateAsked = facts.clientCertificateAsked;
    // Without a certificate the fields below keep their defaults, and haveCertificate tells that
    // case apart.
    if (const std::optional<CertificateFacts> &c = facts.certificate) {
        d.haveCertificate = true;
        d.subject = c->subject;
        d.alternativeNames = alternativeNamesText(c->alternativeNames);
        d.issuer = c->issuer;
        d.notBefore = timeText(c->notBefore);
        d.notAfter = timeText(c->notAfter);
        d.fingerprint = fingerprintText(c->der);
    }
    // A reported problem comes first; a missing certificate is named only when the check itself
    // found nothing. `checked` plays no part here, so a failure is described even when it does not
    // refuse the server.
    if (facts.check.problem != CheckProblem::None)
        d.checkFailure = checkFailureText(facts.check, host);
    else if (!facts.certificate)
        d.checkFailure = QStringLiteral("сервер не предъявил сертификат");
    return d;
}
