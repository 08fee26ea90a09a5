#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QTemporaryDir;
struct sasl_conn;

// The sign-in half of a POP3 server that speaks NTLM, for a ScriptedServer's replier: AUTH NTLM
// with or without a first message on the line, "+ " challenges, "*" to cancel, "+OK" or "-ERR" at
// the end; any other line goes to ScriptedServer::pop3Replier. The messages are checked by Cyrus
// SASL's server side (its NTLM plugin), the user's password kept in a sasldb file of its own in a
// temporary directory. Debian's Dovecot has no NTLM, so this is the real server of the NTLM tests.
//
//     NtlmServer ntlm;
//     QVERIFY2(ntlm.start("alice", "secret").isEmpty(), ...);
//     server.setReplier([&](const QByteArray &line) { return ntlm.reply(line); });
class NtlmServer {
public:
    NtlmServer();
    ~NtlmServer();
    NtlmServer(const NtlmServer &) = delete;
    NtlmServer &operator=(const NtlmServer &) = delete;

    // Makes the user with this password. Returns "" or why it failed.
    QString start(const QByteArray &user, const QByteArray &password);
    // The answer to one line from the client, without its line end; with CR LF.
    QByteArray reply(const QByteArray &line);
    // The user the last sign-in accepted, as the server took the name; empty when none was.
    QByteArray signedIn() const { return m_signedIn; }

private:
    QByteArray finish(int status, const char *out, unsigned length);

    std::unique_ptr<QTemporaryDir> m_directory;
    sasl_conn *m_connection = nullptr;
    bool m_exchange = false; // between AUTH NTLM and its end
    QByteArray m_signedIn;
};
