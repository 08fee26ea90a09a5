#pragma once

#include "secure_transport.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <optional>

// What one connection has shown of its server, for the server report: the greeting, each
// reply to CAPA with the moment it came (before TLS, after TLS, after sign-in) and the TLS
// handshake. Nothing of it changes what is sent or recorded.
class ServerFacts {
public:
    enum class Phase { BeforeTls, AfterTls, AfterSignIn };
    static constexpr int PhaseCount = 3;

    // The last reply to CAPA in one phase.
    struct Capabilities {
        bool seen = false;
        QByteArray status; // the status line, "+OK ..." or "-ERR ..."
        QList<QByteArray> lines; // the capability lines, dot-stuffing undone
    };

    // A fresh connection to `host` and `port`: everything known before is forgotten.
    void reset(const QString &host, quint16 port);
    void noteGreeting(const QByteArray &line);
    // A reply to CAPA, its lines as they came (the status line first, "." last).
    void noteCapabilities(const QList<QByteArray> &reply);
    void noteTls(const TlsDetails &details);
    void noteSignedIn();

    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    Phase phase() const;
    const QByteArray &greeting() const { return m_greeting; }
    const Capabilities &capabilities(Phase phase) const { return m_capabilities.at(int(phase)); }
    const std::optional<TlsDetails> &tls() const { return m_tls; }

private:
    QString m_host;
    quint16 m_port = 0;
    QByteArray m_greeting;
    std::array<Capabilities, PhaseCount> m_capabilities;
    std::optional<TlsDetails> m_tls;
    bool m_signedIn = false;
};
