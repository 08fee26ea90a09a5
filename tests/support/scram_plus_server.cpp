/*
 * Holds a small POP3 dialogue over a TlsPeer and leaves the SASL exchange to GNU SASL. Progress of
 * the peer calls onAdvanced(), which greets once and cuts the received text into lines. answer()
 * passes a line to step() while a SASL session is open and otherwise reads it as a command. The
 * library calls back into provide() for the password and the binding data. A non-null m_session
 * marks an exchange under way; finish() closes it and sets the result that waitForResult() looks
 * for.
 */
#include "scram_plus_server.h"

#include <QTest>

#include <gsasl.h>

ScramPlusServer::ScramPlusServer(TlsPeer::Versions versions, Binding binding, TlsPeer::Start start)
    : m_peer(versions, start)
    , m_binding(binding)
    , m_startTls(start == TlsPeer::Start::OnRequest)
{
    if (gsasl_init(&m_context) != GSASL_OK)
        qFatal("GNU SASL did not start");
    // The library takes a plain C function, so the lambda captures nothing and finds its object
    // through the hook set below.
    gsasl_callback_set(
        m_context, [](Gsasl *context, Gsasl_session *session, Gsasl_property property) {
            return static_cast<ScramPlusServer *>(gsasl_callback_hook_get(context))
                ->provide(session, property);
        });
    gsasl_callback_hook_set(m_context, this);
    connect(&m_peer, &TlsPeer::advanced, this, &ScramPlusServer::onAdvanced);
}

ScramPlusServer::~ScramPlusServer()
{
    // A session belongs to its context and has to be finished before the context is.
    if (m_session)
        gsasl_finish(m_session);
    gsasl_done(m_context);
}

bool ScramPlusServer::waitForResult(int ms)
{
    // Waits while processing events, which the server needs because it runs in the same thread as
    // the caller.
    return QTest::qWaitFor([this] { return !m_result.isEmpty(); }, ms);
}

// What the library asks of the server: the user's password, and the binding data of the
// connection as the server sees it.
int ScramPlusServer::provide(Gsasl_session *session, int property)
{
    switch (property) {
    case GSASL_PASSWORD: {
        // The fast variant returns only what is already stored and does not call back into this
        // function.
        const char *user = gsasl_property_fast(session, GSASL_AUTHID);
        // For another user no password is supplied, so the library ends the exchange with an error
        // and step() answers "-ERR".
        if (!user || qstrcmp(user, User) != 0)
            return GSASL_NO_CALLBACK;
        gsasl_property_set(session, GSASL_PASSWORD, Password);
        return GSASL_OK;
    }
    case GSASL_CB_TLS_UNIQUE:
    case GSASL_CB_TLS_EXPORTER: {
        m_bindingAsked = property == GSASL_CB_TLS_EXPORTER ? "tls-exporter" : "tls-unique";
        // When relayed, each byte is inverted: 0x0F becomes 0xF0. The length stays the same but no
        // byte matches, so a client bound to the real connection is refused.
        QByteArray data = m_peer.channelBinding(m_bindingAsked);
        // A relay in the middle ends the client's TLS and starts its own to the server: the
        // two connections' keys, and so their binding data, differ.
        if (m_binding == Binding::Relayed)
            for (char &byte : data)
                byte = char(~byte);
        // The library expects this property in base64 and copies it, so the temporary may go.
        gsasl_property_set(session, Gsasl_property(property), data.toBase64().constData());
        return GSASL_OK;
    }
    default:
        return GSASL_NO_CALLBACK;
    }
}

void ScramPlusServer::onAdvanced()
{
    // With STLS the greeting goes out in clear; otherwise it waits for TLS.
    if ((m_startTls || m_peer.isEstablished()) && !m_greeted) {
        m_greeted = true;
        m_peer.send("+OK scram peer ready\r\n");
    }
    const QByteArray text = m_peer.received();
    qsizetype end = 0;
    while ((end = text.indexOf("\r\n", m_taken)) >= 0) {
        const QByteArray line = text.mid(m_taken, end - m_taken);
        // Moves past the CRLF. After "CAPA\r\nQU" the offset is 6, and "QU" waits for the rest of
        // its line.
        m_taken = end + 2;
        answer(line);
    }
}

void ScramPlusServer::answer(const QByteArray &line)
{
    // During an exchange even "QUIT" is taken as a SASL message.
    if (m_session) {
        step(line);
        return;
    }
    const QList<QByteArray> words = line.split(' ');
    const QByteArray command = words.first().toUpper();
    if (command == "STLS" && m_startTls && !m_peer.isEstablished()) {
        // Sent before TLS starts, because the client begins its handshake on reading this answer.
        m_peer.send("+OK begin TLS\r\n");
        m_peer.startTls();
    } else if (command == "CAPA")
        m_peer.send("+OK\r\nUSER\r\nSASL SCRAM-SHA-1 SCRAM-SHA-256 SCRAM-SHA-1-PLUS "
                    "SCRAM-SHA-256-PLUS\r\n.\r\n");
    else if (command == "AUTH" && words.size() >= 2)
        startAuth(words.at(1), words.size() > 2 ? words.at(2) : QByteArray());
    else if (command == "QUIT")
        m_peer.send("+OK bye\r\n");
    else
        m_peer.send("-ERR unknown command\r\n");
}

// An initial response of "=" stands for an empty message, unlike a missing one, which is asked for
// with a challenge.
void ScramPlusServer::startAuth(const QByteArray &mechanism, const QByteArray &initial)
{
    m_clientMessages.clear();
    m_bindingAsked.clear();
    m_result.clear();
    m_awaitingLastWord = false;
    if (gsasl_server_start(m_context, mechanism.constData(), &m_session) != GSASL_OK) {
        m_session = nullptr;
        m_peer.send("-ERR [AUTH] unknown mechanism\r\n");
        return;
    }
    // RFC 5034 §4: without an initial response the server asks with an empty challenge.
    if (initial.isEmpty())
        m_peer.send("+ \r\n");
    else
        step(initial == "=" ? QByteArray() : initial);
}

void ScramPlusServer::step(const QByteArray &line)
{
    // Checked before decoding, as "*" is the client's cancellation and not base64.
    if (line == "*") {
        finish(GSASL_AUTHENTICATION_ERROR);
        m_peer.send("-ERR [AUTH] cancelled\r\n");
        return;
    }
    if (m_awaitingLastWord) {
        finish(GSASL_OK);
        m_peer.send("+OK signed in\r\n");
        return;
    }
    const QByteArray message = QByteArray::fromBase64(line);
    // Recorded before the library judges it, so refused messages can be examined too.
    m_clientMessages.append(message);
    char *output = nullptr;
    size_t length = 0;
    const int status
        = gsasl_step(m_session, message.constData(), size_t(message.size()), &output, &length);
    // Copies the library's buffer before it is freed; no output gives an empty challenge.
    const QByteArray challenge(output, qsizetype(length));
    gsasl_free(output);
    // A SCRAM exchange normally passes here first with the server's challenge, then below with its
    // signature, and the client's next line brings "+OK".
    if (status == GSASL_NEEDS_MORE) {
        m_peer.send("+ " + challenge.toBase64() + "\r\n");
    } else if (status == GSASL_OK) {
        // The server's signature goes out as a last challenge, whose empty answer ends it.
        m_awaitingLastWord = true;
        m_peer.send("+ " + challenge.toBase64() + "\r\n");
    } else {
        finish(status);
        m_peer.send("-ERR [AUTH] authentication failed\r\n");
    }
}

void ScramPlusServer::finish(int status)
{
    m_result = gsasl_strerror_name(status);
    gsasl_finish(m_session);
    // Returns answer() to reading commands and keeps the destructor from finishing the session
    // twice.
    m_session = nullptr;
}
