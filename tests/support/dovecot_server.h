#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class QProcess;
class QTemporaryDir;

// A real Dovecot POP3 server for end-to-end tests, started and stopped by the test itself.
//
// It listens on 127.0.0.1:110 without TLS, with one user whose maildir holds the messages the
// test gives to start(). The user signs in with USER/PASS or with AUTH PLAIN, LOGIN, CRAM-MD5,
// SCRAM-SHA-1 or SCRAM-SHA-256 (the password is stored in clear, which all of them can use), and
// with APOP when setApop(true) came before start(): the greeting then carries APOP's stamp.
// Every login is logged with its mechanism (loginMethods()); a refused one is answered at once.
// With a certificate chosen (start()'s second argument) it also serves POP3S on 127.0.0.1:995 and
// offers STLS on 110; the certificates are made at start with the `openssl` command: a test CA
// (caCertificate(), to hand to the client as trusted) and a server certificate for localhost and
// 127.0.0.1, good or with one fault. Everything it needs (configuration, user list, maildir,
// sockets, state, log) lives in a temporary directory that goes away with the object. Port 110 is
// only free inside the private network namespace that scripts/netns-run gives each test binary.
//
// Running as root: Dovecot will not serve mail as root, so the maildir belongs to "nobody" and
// the user list maps the user to that uid; login and auth processes run as the Debian package's
// dovenull and dovecot users. The temporary directory is opened up (0755) so that all of them
// can reach what they must.
//
//     if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
//         SKIP_OR_FAIL(qPrintable(reason)); // skip.h
//     DovecotServer dovecot;
//     const QString failure = dovecot.start({ "Subject: one\r\n\r\nHello\r\n" });
//     QVERIFY2(failure.isEmpty(), qPrintable(failure));
//     ... log in as dovecot.user() / dovecot.password() on 127.0.0.1:dovecot.port() ...
//     QTRY_COMPARE(dovecot.messageFiles().size(), 0);
class DovecotServer {
public:
    DovecotServer();
    ~DovecotServer();
    DovecotServer(const DovecotServer &) = delete;
    DovecotServer &operator=(const DovecotServer &) = delete;

    // Why this machine gives no rights to run Dovecot (no private network namespace, not root),
    // or "" when it does. A test skips with this reason when skips are allowed (skip.h); a
    // missing program is no such reason: start() fails then.
    static QString unavailableReason();

    // The certificate the server presents over TLS.
    enum class Certificate {
        None, // no TLS at all
        Trusted, // signed by the test CA, for localhost, 127.0.0.1 and 127.0.0.2, valid now
        UnknownIssuer, // the same names, signed by another CA that nobody trusts
        Expired, // signed by the test CA, valid only in 2020
        NameMismatch, // signed by the test CA, for mail.example.org only
        // Signed by its own key, for the names of Trusted; a new key at each start, so two
        // servers started in turn show two different certificates.
        SelfSigned,
    };

    // Seeds the mailbox with `messages` (raw RFC 5322 text, CRLF or LF line ends; message 1
    // first), starts Dovecot and waits until it greets on 127.0.0.1:110. Returns "" then, or
    // why it failed, with Dovecot's log. Call at most once per object.
    QString start(const QList<QByteArray> &messages, Certificate certificate = Certificate::None);
    // Offers APOP too; the greeting gains its stamp. Before start().
    void setApop(bool on) { m_apop = on; }
    // For a mailbox of a million messages: they are written as Dovecot would keep messages it has
    // seen (in cur/, sizes in their names), which it lists without opening them. Before start().
    void setManyMessages(bool on) { m_many = on; }
    // OAuth2 sign-in, chosen before start(): XOAUTH2 and OAUTHBEARER are offered besides the
    // password, and their tokens are checked by Dovecot's oauth2 passdb at `introspectionUrl`
    // (RFC 7662, POST, the server's own client credentials in the URL); a token counts when it is
    // active and its "sub" is the user's name.
    void setOAuth2Introspection(const QUrl &introspectionUrl)
    {
        m_introspection = introspectionUrl;
    }
    // Sign-in by client certificate, chosen before start() with a certificate: over TLS the
    // server asks for a client certificate and checks it against the test CA, takes the user's
    // name from its CN, accepts no login without such a certificate and offers EXTERNAL, which
    // needs no password. ClientCertificates (client_certificates.h) makes the client's files
    // from tlsDirectory().
    void setClientCertificateLogin(bool on) { m_clientCertificates = on; }
    // Kerberos sign-in (GSSAPI), chosen before start(): offered besides the others, with the
    // service's keytab and the realm's configuration (KerberosKdc); the ticket's principal
    // without its realm is the user.
    void setGssapi(const QString &keytab, const QString &krb5Config)
    {
        m_keytab = keytab;
        m_krb5Config = krb5Config;
    }
    // Where the test CA ("ca.pem", "ca.key") and the CA nobody trusts ("other-ca.*") are, once
    // start() has made them.
    QString tlsDirectory() const;

    // Ends Dovecot and waits for all of its processes to be gone. The mailbox and the log stay
    // readable until the object is destroyed.
    void stop();

    QString user() const;
    QString password() const;
    quint16 port() const;
    // POP3S, when a certificate was chosen.
    quint16 tlsPort() const;
    // The test CA's certificate (PEM), once start() has made it.
    QByteArray caCertificate() const;
    // The certificate the server presents (PEM), once start() has made it.
    QByteArray serverCertificate() const;

    // The message files on the server's side (the maildir's new/ and cur/), sorted.
    QStringList messageFiles() const;
    // Dovecot's log so far, followed by anything it wrote on its standard output or error.
    QByteArray log() const;
    // The mechanism of every successful login so far, in order, as Dovecot logged it: "PLAIN"
    // (USER/PASS logs as PLAIN too), "APOP", "SCRAM-SHA-256", ...
    QStringList loginMethods() const;

private:
    QString path(const QString &name) const;
    QString prepare(const QList<QByteArray> &messages);
    QString makeCertificates();
    QString waitUntilGreeting();
    QString failure(const QString &reason);
    QString oauth2Configuration();
    QString clientCertificateConfiguration();
    QString gssapiConfiguration() const;

    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<QProcess> m_process;
    mutable QByteArray m_output;
    Certificate m_certificate = Certificate::None;
    bool m_apop = false;
    bool m_clientCertificates = false;
    bool m_many = false;
    QUrl m_introspection;
    QString m_keytab;
    QString m_krb5Config;
};
