#include "server_facts.h"

void ServerFacts::reset(const QString &host, quint16 port)
{
    *this = ServerFacts();
    m_host = host;
    m_port = port;
}

void ServerFacts::noteGreeting(const QByteArray &line) { m_greeting = line; }

void ServerFacts::noteCapabilities(const QList<QByteArray> &reply)
{
    Capabilities &kept = m_capabilities.at(int(phase()));
    kept = Capabilities {};
    kept.seen = true;
    if (reply.isEmpty())
        return;
    kept.status = reply.first();
    if (!kept.status.startsWith("+OK"))
        return;
    // RFC 2449 §5: the lines between the status line and the lone ".", dot-stuffed as any
    // multi-line reply (RFC 1939 §3).
    for (qsizetype i = 1; i < reply.size(); ++i) {
        const QByteArray &line = reply.at(i);
        if (line == "." && i == reply.size() - 1)
            break;
        kept.lines.append(line.startsWith('.') ? line.mid(1) : line);
    }
}

void ServerFacts::noteTls(const TlsDetails &details)
{
    // A refused handshake is reported too: what the certificate said, and why it failed.
    m_tls = details;
}

void ServerFacts::noteSignedIn() { m_signedIn = true; }

ServerFacts::Phase ServerFacts::phase() const
{
    if (m_signedIn)
        return Phase::AfterSignIn;
    return m_tls && m_tls->established ? Phase::AfterTls : Phase::BeforeTls;
}
