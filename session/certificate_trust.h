#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One certificate the user chose to trust for one server and port although it failed the check:
// its exact SHA-256, nothing else about it. No secret.
struct TrustedCertificate {
    QString host; // as typed; names compare without regard to ASCII letter case
    quint16 port = 0;
    QByteArray sha256; // the server's own certificate (DER), 32 bytes
    QDateTime trustedAt; // UTC
    QString subject; // to show in the list
};

// SHA-256 bytes as the transcript shows them: hex pairs joined by ':', upper case. "?" for none.
QString sha256Text(const QByteArray &sha256);
// The bytes back from that text (with or without the ':'); empty unless it is exactly 32 bytes.
QByteArray sha256FromText(const QString &text);

// The user's certificate exceptions, kept in trusted-certificates.ini under the program's folder
// in the XDG config home. Read afresh at each use, so that every window and session sees the
// same. A damaged file trusts nothing it cannot read whole: an entry with a missing or malformed
// field, or two entries for one server and port, is dropped, and why is told.
class CertificateTrust {
public:
    // `file`: where the exceptions are kept; "" for the user's own file.
    explicit CertificateTrust(QString file = {});
    static QString defaultFile();
    QString file() const;

    // Larger files are not read at all.
    static constexpr qint64 MaxFileSize = qint64(1024) * 1024;
    // A file that claims more entries is damaged and trusts nothing: nobody trusts a thousand
    // servers' certificates by hand, and the count alone would otherwise set how long a read
    // takes.
    static constexpr int MaxEntries = 1000;

    struct Loaded {
        QList<TrustedCertificate> entries;
        QStringList problems; // in Russian, for the user; empty when the file is sound or absent
    };
    Loaded load() const;
    // The exception for this server and port, if there is one.
    std::optional<TrustedCertificate> find(const QString &host, quint16 port) const;
    // Keeps `entry` in place of any exception for its server and port. "" or why it failed.
    QString trust(const TrustedCertificate &entry) const;
    // Removes the exception for this server and port. "" or why it failed.
    QString remove(const QString &host, quint16 port) const;

private:
    QString save(const QList<TrustedCertificate> &entries) const;

    QString m_file;
};
