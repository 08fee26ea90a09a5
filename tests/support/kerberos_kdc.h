#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class QTemporaryDir;

// A real MIT Kerberos KDC for the tests, started and stopped by the test itself: two throwaway
// realms (realm() with the user and the mail service, otherRealm() with the same user only),
// made with kdb5_util and kadmin.local in a temporary directory, served by krb5kdc on
// 127.0.0.1:88 (free only in the private network namespace that scripts/netns-run gives each
// test binary). The configuration the clients read is configFile(): hand it to the program as
// KRB5_CONFIG, and to Dovecot with the service's keytab() (DovecotServer::setGssapi). The
// system's /etc/krb5.conf is neither read nor written.
//
//     KerberosKdc kdc;
//     QVERIFY2(kdc.start().isEmpty(), ...);
//     QVERIFY2(kdc.kinit(kdc.user(), kdc.password(), cache).isEmpty(), ...);
class KerberosKdc {
public:
    KerberosKdc();
    ~KerberosKdc();
    KerberosKdc(const KerberosKdc &) = delete;
    KerberosKdc &operator=(const KerberosKdc &) = delete;

    // Makes the realms and starts the KDC; returns "" or why it failed, with the KDC's log.
    QString start();
    // Ends the KDC and waits for it.
    void stop();

    static QString realm() { return QStringLiteral("POP3DESK.TEST"); }
    static QString otherRealm() { return QStringLiteral("OTHER.TEST"); }
    // The user's name in both realms, and the password of each.
    static QString user() { return QStringLiteral("alice"); }
    static QString password() { return QStringLiteral("kerberos-rabbit-42"); }
    // The host the mail service's principal names: pop/localhost@realm().
    static QString serviceHost() { return QStringLiteral("localhost"); }

    QString configFile() const;
    QString keytab() const;

    // Gets a ticket for `principal` into the credential cache `cache` ("FILE:/..."), with
    // kinit's further `options` ("-l", "1s"); returns "" or why kinit failed.
    QString kinit(const QString &principal, const QString &password, const QString &cache,
        const QStringList &options = {}) const;
    // Whether the cache holds a ticket that is good now (klist -s).
    bool hasValidTicket(const QString &cache) const;

private:
    QString path(const QString &name) const;
    QString run(
        const QString &program, const QStringList &arguments, const QByteArray &input = {}) const;
    QString waitUntilListening();

    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<QProcess> m_kdc;
};
