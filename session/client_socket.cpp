#include "client_socket.h"

#include "texts.h"
#include "tls_engine.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QByteArray errorClass = QByteArrayLiteral("ESocketError");

bool equalsIgnoringAsciiCase(const QString &a, const QString &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return false;
    }
    return true;
}

QString systemMessage(int error) { return QString::fromLocal8Bit(::strerror(error)); }

// The TLS library's newest complaint, or a plain word when it has none.
QString tlsError()
{
    const QString text = TlsEngine::takeError();
    return text.isEmpty() ? QStringLiteral("ошибка протокола") : text;
}

} // namespace

ClientSocket::ClientSocket(QObject *parent)
    : QObject(parent)
{
    connect(&m_connector, &Connector::connected, this, &ClientSocket::onConnected);
    connect(&m_connector, &Connector::failed, this, &ClientSocket::fail);
    m_handshakeLimit.setSingleShot(true);
    connect(&m_handshakeLimit, &QTimer::timeout, this, &ClientSocket::onHandshakeLimit);
}

ClientSocket::~ClientSocket()
{
    // Leaving the program closes the connection without any further command (over TLS, with
    // close_notify).
    close();
}

void ClientSocket::setHost(const QString &host)
{
    if (equalsIgnoringAsciiCase(host, m_host))
        return;
    if (isActive())
        throw SessionError(errorClass,
            QStringLiteral("Нельзя сменить сервер при активном соединении с %1").arg(m_host));
    m_host = host;
}

void ClientSocket::setPort(quint16 port)
{
    if (port == m_port)
        return;
    if (isActive())
        throw SessionError(
            errorClass, QStringLiteral("Нельзя сменить порт при активном соединении"));
    m_port = port;
}

void ClientSocket::setSecurity(Security security)
{
    if (security == m_security)
        return;
    if (isActive())
        throw SessionError(
            errorClass, QStringLiteral("Нельзя сменить режим шифрования при активном соединении"));
    m_security = security;
}

bool ClientSocket::isEncrypted() const { return m_fd >= 0 && m_tls && m_tls->isEstablished(); }

ChannelBinding ClientSocket::channelBinding() const
{
    return isEncrypted() ? m_tls->channelBinding() : ChannelBinding {};
}

void ClientSocket::open()
{
    if (isActive())
        return;
    if (m_host.isEmpty())
        throw SessionError(errorClass, QStringLiteral("Не указано имя сервера"));
    if (isConnecting()) {
        // A second connect while the first is still under way: keep it if it goes to the same
        // place; otherwise the user has corrected the name and wants the new one.
        if (equalsIgnoringAsciiCase(m_attemptHost, m_host) && m_attemptPort == m_port
            && m_attemptSecurity == m_security)
            return;
        m_connector.stop();
    }
    m_attemptHost = m_host;
    m_attemptPort = m_port;
    m_attemptSecurity = m_security;
    m_attemptVerifyPeer = m_verifyPeer;
    m_attemptTrusted = m_verifyPeer ? m_trusted : std::nullopt;
    m_attemptIdentity = m_clientIdentity;
    m_connector.start(m_host, m_port, m_connectLimitMs);
}

void ClientSocket::onConnected(int fd)
{
    // Commands are single short lines typed by hand: send each at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_fd = fd;
    m_endSeen = false;
    m_closeNotifySeen = false;
    m_cutOffExpected = false;
    m_readError = 0;
    m_unsent.clear();
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &ClientSocket::onReadable);
    emit connected();
    if (m_attemptSecurity == Security::Tls)
        startHandshake();
}

void ClientSocket::onReadable()
{
    if (m_fd < 0)
        return;
    if (m_tls) {
        onReadableTls();
        return;
    }
    char probe;
    if (receiveRaw(&probe, 1, MSG_PEEK) > 0)
        emit readyRead();
    // In STLS mode before the handshake a close means TLS never came.
    endRead(m_attemptSecurity == Security::Plain, {});
}

// After a read: a receive or TLS error is reported; an orderly close by the server, as after
// QUIT, is quiet once the connection is what its mode asks for (`established`) and, over TLS,
// the server has ended TLS first or the session expects it not to.
void ClientSocket::endRead(bool established, const QString &tlsError)
{
    if (m_fd < 0)
        return; // closed while the bytes were handled
    if (m_readError != 0) {
        const int error = m_readError;
        close();
        fail(error == ECONNRESET
                ? QStringLiteral("Соединение с сервером %1 сброшено").arg(m_attemptHost)
                : QStringLiteral("Ошибка приёма от сервера %1: %2")
                      .arg(m_attemptHost, systemMessage(error)));
    } else if (!tlsError.isEmpty()) {
        close();
        fail(QStringLiteral("Ошибка TLS в соединении с сервером %1: %2")
                 .arg(m_attemptHost, tlsError));
    } else if (m_endSeen || m_closeNotifySeen) {
        // Without close_notify the end of TLS cannot be told from a cut by anyone on the way
        // (RFC 8446 §6.1), and what came last may be short: said, unless the session expects
        // it (servers often close without it after QUIT).
        const bool cutOff = m_tls && !m_closeNotifySeen && !m_cutOffExpected;
        close();
        if (!established)
            fail(QStringLiteral("Сервер %1 закрыл соединение до установления TLS")
                     .arg(m_attemptHost));
        else if (cutOff)
            fail(QStringLiteral("Соединение с сервером %1 оборвано без завершения TLS: последний "
                                "ответ мог дойти не полностью")
                     .arg(m_attemptHost));
    }
}

// One recv() on the connection. An orderly close is noted in m_endSeen and a receive error in
// m_readError, for endRead() to act on; nothing waiting is neither.
ssize_t ClientSocket::receiveRaw(char *into, size_t size, int flags)
{
    const ssize_t n = ::recv(m_fd, into, size, flags);
    if (n == 0)
        m_endSeen = true;
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        m_readError = errno;
    return n;
}

QByteArray ClientSocket::receiveText()
{
    QByteArray out;
    if (m_tls) {
        out.swap(m_plain);
        return out;
    }
    if (m_fd < 0)
        return out;
    out.resize(ReceiveBufferSize);
    const ssize_t n = receiveRaw(out.data(), ReceiveBufferSize);
    if (n > 0)
        out.resize(n);
    else
        out.clear();
    return out;
}

QString ClientSocket::refusedBeforeTls() const
{
    return QStringLiteral("Команда не передана: защищённое соединение (TLS) с сервером %1 не "
                          "установлено")
        .arg(m_attemptHost.isEmpty() ? m_host : m_attemptHost);
}

Security ClientSocket::ruleSecurity() const
{
    // A connection (or an attempt) keeps the mode it was opened in; with none, the mode chosen
    // for the next one.
    return isActive() || isConnecting() ? m_attemptSecurity : m_security;
}

void ClientSocket::sendText(const QByteArray &bytes)
{
    if (ruleSecurity() != Security::Plain) {
        // Nothing leaves in clear in a TLS mode, not even to a socket that is not connected.
        if (!isEncrypted())
            throw SessionError(errorClass, refusedBeforeTls());
        m_heldPlain += bytes;
        if (const QString failure = encryptHeld(); !failure.isEmpty())
            throw SessionError(errorClass, failure);
        return;
    }
    if (const int error = transmit(bytes); error != 0)
        failSend(error);
}

void ClientSocket::sendInClear(const QByteArray &bytes)
{
    if (ruleSecurity() == Security::Plain || (ruleSecurity() == Security::StartTls && !m_tls)) {
        if (const int error = transmit(bytes); error != 0)
            failSend(error);
        return;
    }
    sendText(bytes);
}

QString ClientSocket::sendFailure(int error) const
{
    return QStringLiteral("Ошибка передачи серверу %1: %2")
        .arg(m_attemptHost, systemMessage(error));
}

void ClientSocket::failSend(int error) { throw SessionError(errorClass, sendFailure(error)); }

// Queues the bytes behind any still waiting and sends as much as the system takes. Returns 0,
// or the error of a failed send after closing the connection.
int ClientSocket::transmit(const QByteArray &bytes)
{
    if (m_fd < 0 || bytes.isEmpty())
        return 0;
    m_unsent += bytes;
    if (m_writeNotifier)
        return 0; // still waiting for room for an earlier line: it goes first
    return drain();
}

// The one send loop. What the system cannot take yet (the server does not read and the send
// buffer is full) goes out as room comes.
int ClientSocket::drain()
{
    while (m_fd >= 0 && !m_unsent.isEmpty()) {
        const ssize_t n = ::send(m_fd, m_unsent.constData(), size_t(m_unsent.size()), MSG_NOSIGNAL);
        if (n >= 0) {
            m_unsent.remove(0, n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!m_writeNotifier) {
                m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
                connect(
                    m_writeNotifier, &QSocketNotifier::activated, this, &ClientSocket::onWritable);
            }
            return 0;
        }
        const int error = errno;
        close();
        return error;
    }
    dropNotifier(m_writeNotifier);
    return 0;
}

void ClientSocket::startTls()
{
    if (m_fd < 0)
        throw SessionError(errorClass,
            QStringLiteral("Нет соединения с сервером %1 для перехода на TLS").arg(m_attemptHost));
    if (m_tls)
        return;
    startHandshake();
}

void ClientSocket::startHandshake()
{
    m_tls = TlsEngine::create(m_attemptHost, m_attemptVerifyPeer, m_extraCaCertificates,
        m_attemptTrusted ? m_attemptTrusted->sha256 : QByteArray(), m_attemptIdentity);
    if (!m_tls) {
        const QString reason = tlsError();
        close();
        fail(reason);
        return;
    }
    m_plain.clear();
    m_handshakeLimit.start(m_handshakeLimitMs);
    continueHandshake();
}

void ClientSocket::onHandshakeLimit()
{
    const QString host = m_attemptHost;
    close();
    fail(QStringLiteral("Сервер %1 не завершил установление TLS за %2. Соединение закрыто")
             .arg(host, texts::duration(m_handshakeLimitMs)));
}

// Hands the engine the plain text that waits for it and sends what comes out. A new handshake
// the server has asked for (TLS 1.2 renegotiation) holds the text back until it has ended; the
// text goes out then, in order. "" when all is well so far, or why the send failed (the
// connection closed then).
QString ClientSocket::encryptHeld()
{
    if (!m_heldPlain.isEmpty()) {
        const TlsEngine::WriteResult result = m_tls->write(m_heldPlain);
        if (result == TlsEngine::WriteResult::Failed) {
            const QString reason = tlsError();
            close();
            return QStringLiteral("Ошибка TLS при передаче серверу %1: %2")
                .arg(m_attemptHost, reason);
        }
        if (result == TlsEngine::WriteResult::Written)
            m_heldPlain.clear();
    }
    if (const int error = transmit(m_tls->takeOutput()); error != 0)
        return sendFailure(error);
    return {};
}

// Sends what the TLS engine has to write. False when the connection has closed; a failed send
// is reported then.
bool ClientSocket::flushTls()
{
    if (!m_tls)
        return false;
    if (const QString failure = encryptHeld(); !failure.isEmpty()) {
        fail(failure);
        return false;
    }
    return m_fd >= 0;
}

void ClientSocket::continueHandshake()
{
    const TlsEngine::Progress progress = m_tls->handshake();
    if (!flushTls())
        return;
    if (progress == TlsEngine::Progress::Done) {
        m_handshakeLimit.stop();
        const TlsDetails details = handshakeDetails();
        m_shownFingerprint = details.fingerprint;
        emit tlsNegotiated(details);
        return;
    }
    if (progress == TlsEngine::Progress::Failed)
        refuseHandshake(tlsError());
}

TlsDetails ClientSocket::handshakeDetails() const
{
    TlsDetails details
        = certificateText::describe(m_tls->facts(), m_attemptVerifyPeer, m_attemptHost);
    if (m_attemptTrusted && m_attemptVerifyPeer && !details.checkFailure.isEmpty()) {
        details.trustedFingerprint = sha256Text(m_attemptTrusted->sha256);
        details.trustedOn = m_attemptTrusted->trustedAt.toUTC().toString(
            QStringLiteral("yyyy-MM-dd hh:mm 'UTC'"));
        details.trustedByUser = m_tls->trustedByUser();
    }
    return details;
}

// A handshake failed: for the certificate (checking on) or for anything else.
void ClientSocket::refuseHandshake(const QString &reason)
{
    TlsDetails details = handshakeDetails();
    details.renewed = m_tls->isEstablished();
    const bool certificate = m_tls->certificateRefused();
    const QString host = m_attemptHost;
    close();
    if (certificate && !details.trustedFingerprint.isEmpty()) {
        emit tlsNegotiated(details);
        fail(QStringLiteral("Сертификат сервера %1 (порт %2) изменился с тех пор, как вы ему "
                            "доверились (%3): доверенный SHA-256: %4, предъявленный SHA-256: %5. "
                            "Новый сертификат не прошёл проверку: %6. Соединение закрыто")
                 .arg(host, QString::number(m_attemptPort), details.trustedOn,
                     details.trustedFingerprint, details.fingerprint, details.checkFailure));
    } else if (certificate) {
        emit tlsNegotiated(details);
        fail(QStringLiteral("Сертификат сервера %1 не прошёл проверку: %2. Соединение закрыто")
                 .arg(host, details.checkFailure));
    } else {
        fail(QStringLiteral("Не удалось установить TLS-соединение с сервером %1: %2")
                 .arg(host, reason));
    }
}

void ClientSocket::onReadableTls()
{
    // Ciphertext: at most one buffer per notification, as in clear.
    QByteArray raw(ReceiveBufferSize, Qt::Uninitialized);
    const ssize_t n = receiveRaw(raw.data(), ReceiveBufferSize);
    if (n > 0)
        m_tls->feed(raw.constData(), n);

    if (!m_tls->isEstablished() && n > 0) {
        continueHandshake();
        if (m_fd < 0 || !m_tls)
            return;
    }
    QString readError;
    if (m_tls->isEstablished()) {
        const TlsEngine::ReadEnd end = m_tls->read(m_plain);
        if (end == TlsEngine::ReadEnd::Closed) {
            m_closeNotifySeen = true; // the server ended TLS in order
        } else if (end == TlsEngine::ReadEnd::Failed) {
            readError = tlsError();
            m_heldPlain.clear(); // the connection ends here
        }
        // Reading can make the engine answer (a key update, an alert, a new handshake the server
        // asked for) and let held text go.
        if (!flushTls())
            return;
        if (!readError.isEmpty() && m_tls->certificateRefused()) {
            refuseHandshake(readError); // the certificate of a new handshake
            return;
        }
        // A new handshake has the same time limit as the first.
        if (m_tls->takeRenegotiated()) {
            m_handshakeLimit.stop();
            showRenewedCertificate();
        } else if (m_tls->isRenegotiating() && !m_handshakeLimit.isActive()) {
            m_handshakeLimit.start(m_handshakeLimitMs);
        }
    }
    if (!m_plain.isEmpty())
        emit readyRead();
    endRead(m_tls && m_tls->isEstablished(), readError);
}

// What a new handshake showed, when its certificate is not the one shown before.
void ClientSocket::showRenewedCertificate()
{
    TlsDetails details = handshakeDetails();
    if (details.fingerprint == m_shownFingerprint)
        return;
    m_shownFingerprint = details.fingerprint;
    details.renewed = true;
    emit tlsNegotiated(details);
}

void ClientSocket::onWritable()
{
    if (const int error = drain(); error != 0)
        fail(sendFailure(error));
}

void ClientSocket::dropNotifier(QSocketNotifier *&notifier)
{
    // A notifier may be the one whose signal is running: disable it now, delete it later.
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier->deleteLater();
    notifier = nullptr;
}

void ClientSocket::fail(const QString &message) { emit failed(errorClass, message); }

void ClientSocket::close()
{
    m_connector.stop();
    m_handshakeLimit.stop();
    sendCloseNotify();
    dropNotifier(m_readNotifier);
    dropNotifier(m_writeNotifier);
    m_unsent.clear();
    m_tls.reset();
    m_heldPlain.clear();
    m_plain.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// TLS is ended with close_notify, so that the server can tell the end from a cut. Only on a
// connection still whole in both directions, in one try: nothing waits for it.
void ClientSocket::sendCloseNotify()
{
    if (m_fd < 0 || !m_tls || m_endSeen || m_readError != 0 || !m_unsent.isEmpty())
        return;
    m_tls->closeNotify();
    const QByteArray alert = m_tls->takeOutput();
    if (!alert.isEmpty())
        (void)::send(m_fd, alert.constData(), size_t(alert.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
}
