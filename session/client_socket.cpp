#include "client_socket.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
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

// The newest error OpenSSL has queued on this thread, and the queue emptied.
QString tlsLibraryMessage()
{
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ::ERR_get_error()) != 0)
        last = code;
    if (last == 0)
        return QStringLiteral("ошибка протокола");
    char text[256];
    ::ERR_error_string_n(last, text, sizeof text);
    return QString::fromUtf8(text);
}

// What a failed certificate check means to the user, with OpenSSL's own words after it.
QString verifyMessage(long code, const QString &host)
{
    QString library = QString::fromUtf8(::X509_verify_cert_error_string(code));
    QString reason;
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        reason = QStringLiteral("издатель неизвестен (не из доверенных центров сертификации)");
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        reason = QStringLiteral("срок действия сертификата истёк");
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        reason = QStringLiteral("сертификат ещё не действует");
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        reason = QStringLiteral("сертификат выдан не для имени %1").arg(host);
        break;
    case X509_V_ERR_CERT_REVOKED:
        reason = QStringLiteral("сертификат отозван");
        break;
    default:
        return library;
    }
    return QStringLiteral("%1 (%2)").arg(reason, library);
}

QString bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QString::fromUtf8(data, qsizetype(size));
}

QString nameText(const X509_NAME *name)
{
    BIO *bio = ::BIO_new(::BIO_s_mem());
    ::X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    QString text = bioText(bio);
    ::BIO_free(bio);
    return text;
}

QString timeText(const ASN1_TIME *time)
{
    tm parts {};
    if (!time || ::ASN1_TIME_to_tm(time, &parts) != 1)
        return QStringLiteral("?");
    const QDateTime at(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
        QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
    return at.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'"));
}

QString alternativeNames(X509 *certificate)
{
    auto *names = static_cast<GENERAL_NAMES *>(
        ::X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return {};
    QStringList out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS || name->type == GEN_EMAIL || name->type == GEN_URI) {
            const ASN1_STRING *s = name->d.ia5;
            const QString value
                = QString::fromLatin1(reinterpret_cast<const char *>(::ASN1_STRING_get0_data(s)),
                    ::ASN1_STRING_length(s));
            const char *kind = name->type == GEN_DNS ? "DNS:"
                : name->type == GEN_EMAIL            ? "email:"
                                                     : "URI:";
            out.append(QLatin1String(kind) + value);
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING *s = name->d.iPAddress;
            const unsigned char *bytes = ::ASN1_STRING_get0_data(s);
            QHostAddress address;
            if (::ASN1_STRING_length(s) == 4)
                address.setAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16
                    | quint32(bytes[2]) << 8 | quint32(bytes[3]));
            else if (::ASN1_STRING_length(s) == 16)
                address.setAddress(bytes);
            out.append(QStringLiteral("IP:") + address.toString());
        }
    }
    ::GENERAL_NAMES_free(names);
    return out.join(QStringLiteral(", "));
}

QString fingerprint(X509 *certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (::X509_digest(certificate, ::EVP_sha256(), digest, &length) != 1)
        return QStringLiteral("?");
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), length).toHex(':').toUpper());
}

} // namespace

// One TLS client on a connection: OpenSSL with memory buffers on both sides. The socket feeds
// it what it read from the descriptor and sends what it has to write.
class TlsChannel {
public:
    TlsChannel(const QString &host, bool verifyPeer, const QList<QByteArray> &extraCa)
        : m_host(host)
        , m_context(::SSL_CTX_new(::TLS_client_method()))
    {
        if (!m_context)
            throw SessionError(errorClass, tlsLibraryMessage());
        SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
        // The system's trusted certificates; tests add their own test CA.
        ::SSL_CTX_set_default_verify_paths(m_context);
        X509_STORE *store = ::SSL_CTX_get_cert_store(m_context);
        for (const QByteArray &pem : extraCa) {
            BIO *bio = ::BIO_new_mem_buf(pem.constData(), int(pem.size()));
            while (X509 *certificate = ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                ::X509_STORE_add_cert(store, certificate);
                ::X509_free(certificate);
            }
            ::BIO_free(bio);
            ::ERR_clear_error(); // the end of the PEM text reads as an error
        }
        m_ssl = ::SSL_new(m_context);
        if (!m_ssl)
            throw SessionError(errorClass, tlsLibraryMessage());
        BIO *in = ::BIO_new(::BIO_s_mem());
        BIO *out = ::BIO_new(::BIO_s_mem());
        ::SSL_set_bio(m_ssl, in, out);
        m_in = in;
        m_out = out;
        ::SSL_set_connect_state(m_ssl);
        SSL_set_app_data(m_ssl, this);

        // The name is checked as the user typed it: an address against the certificate's IP
        // names, a host name (in its ASCII form) against its DNS names, and sent as SNI.
        const QByteArray ace = QUrl::toAce(host);
        X509_VERIFY_PARAM *param = ::SSL_get0_param(m_ssl);
        ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // A name that cannot be checked as given is still set, so that it matches no
        // certificate: the check never passes without looking at the name.
        const bool address = !QHostAddress(host).isNull()
            && ::X509_VERIFY_PARAM_set1_ip_asc(param, host.toLatin1().constData()) == 1;
        if (!address) {
            ::SSL_set1_host(m_ssl, ace.isEmpty() ? host.toUtf8().constData() : ace.constData());
            if (!ace.isEmpty() && QHostAddress(host).isNull())
                SSL_set_tlsext_host_name(m_ssl, ace.constData());
        }
        // With checking on, a certificate that fails ends the handshake there (the client sends
        // its alert and nothing else); with checking off OpenSSL still checks and keeps the
        // result, which the transcript shows.
        ::SSL_set_verify(m_ssl, verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, &onVerify);
    }

    ~TlsChannel()
    {
        if (m_leaf)
            ::X509_free(m_leaf);
        ::SSL_free(m_ssl); // frees both memory buffers
        ::SSL_CTX_free(m_context);
    }

    TlsChannel(const TlsChannel &) = delete;
    TlsChannel &operator=(const TlsChannel &) = delete;

    SSL *ssl() const { return m_ssl; }
    bool handshakeDone = false;

    void feed(const char *data, qsizetype size) { ::BIO_write(m_in, data, int(size)); }

    QByteArray takeOutput()
    {
        QByteArray out;
        char chunk[16384];
        int n = 0;
        while ((n = ::BIO_read(m_out, chunk, int(sizeof chunk))) > 0)
            out.append(chunk, n);
        return out;
    }

    // The first reason the check failed, 0 when it passed.
    long verifyError() const
    {
        if (m_firstError != 0)
            return m_firstError;
        return handshakeDone ? ::SSL_get_verify_result(m_ssl) : 0;
    }

    TlsDetails details(bool verifyPeer) const
    {
        TlsDetails d;
        d.established = handshakeDone;
        d.checked = verifyPeer;
        if (handshakeDone) {
            d.protocol = QString::fromLatin1(::SSL_get_version(m_ssl));
            d.cipher = QString::fromLatin1(::SSL_CIPHER_get_name(::SSL_get_current_cipher(m_ssl)));
        }
        X509 *certificate = m_leaf;
        X509 *peer = handshakeDone ? ::SSL_get1_peer_certificate(m_ssl) : nullptr;
        if (peer)
            certificate = peer;
        if (certificate) {
            d.haveCertificate = true;
            d.subject = nameText(::X509_get_subject_name(certificate));
            d.alternativeNames = alternativeNames(certificate);
            d.issuer = nameText(::X509_get_issuer_name(certificate));
            d.notBefore = timeText(::X509_get0_notBefore(certificate));
            d.notAfter = timeText(::X509_get0_notAfter(certificate));
            d.fingerprint = fingerprint(certificate);
        }
        if (peer)
            ::X509_free(peer);
        if (const long error = verifyError(); error != X509_V_OK)
            d.checkFailure = verifyMessage(error, m_host);
        else if (!certificate)
            d.checkFailure = QStringLiteral("сервер не предъявил сертификат");
        return d;
    }

private:
    // Keeps the first failure and the server's own certificate, so that a refused server can
    // still be named in the transcript.
    static int onVerify(int ok, X509_STORE_CTX *store)
    {
        auto *ssl = static_cast<SSL *>(
            ::X509_STORE_CTX_get_ex_data(store, ::SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto *self = static_cast<TlsChannel *>(SSL_get_app_data(ssl));
        if (self && !self->m_leaf) {
            if (X509 *leaf = ::X509_STORE_CTX_get0_cert(store)) {
                ::X509_up_ref(leaf);
                self->m_leaf = leaf;
            }
        }
        if (self && !ok && self->m_firstError == 0)
            self->m_firstError = ::X509_STORE_CTX_get_error(store);
        return ok;
    }

    QString m_host;
    SSL_CTX *m_context = nullptr;
    SSL *m_ssl = nullptr;
    BIO *m_in = nullptr;
    BIO *m_out = nullptr;
    X509 *m_leaf = nullptr;
    long m_firstError = 0;
};

ClientSocket::ClientSocket(QObject *parent)
    : QObject(parent)
{
}

ClientSocket::~ClientSocket()
{
    // Leaving the program closes the connection without any further command.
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

bool ClientSocket::isEncrypted() const { return m_fd >= 0 && m_tls && m_tls->handshakeDone; }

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
        stopAttempt();
    }
    m_attemptHost = m_host;
    m_attemptPort = m_port;
    m_attemptSecurity = m_security;
    m_attemptVerifyPeer = m_verifyPeer;
    m_lastConnectError = 0;
    // The answer is delivered to the application object, which outlives every lookup: when
    // this socket goes first, the answer is simply dropped (a lookup whose receiver dies before
    // it answers is never freed).
    QPointer<ClientSocket> self(this);
    m_lookupId = QHostInfo::lookupHost(
        m_host, QCoreApplication::instance(), [self](const QHostInfo &info) {
            if (self)
                self->onLookedUp(info);
        });
}

void ClientSocket::onLookedUp(const QHostInfo &info)
{
    if (info.lookupId() != m_lookupId)
        return;
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        fail(QStringLiteral("Сервер %1 не найден").arg(m_attemptHost));
        return;
    }
    m_addresses = info.addresses();
    tryNextAddress();
}

void ClientSocket::tryNextAddress()
{
    while (!m_addresses.isEmpty()) {
        const QHostAddress address = m_addresses.takeFirst();
        sockaddr_storage storage {};
        socklen_t length = 0;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            auto *in = reinterpret_cast<sockaddr_in *>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(m_attemptPort);
            in->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof(sockaddr_in);
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(m_attemptPort);
            const Q_IPV6ADDR ip = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, &ip, sizeof ip);
            in6->sin6_scope_id = address.scopeId().toUInt();
            length = sizeof(sockaddr_in6);
        } else {
            continue;
        }
        const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_lastConnectError = errno;
            continue;
        }
        if (::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) == 0
            || errno == EINPROGRESS) {
            m_connectingFd = fd;
            m_connectNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(m_connectNotifier, &QSocketNotifier::activated, this,
                &ClientSocket::onConnectFinished);
            return;
        }
        m_lastConnectError = errno;
        ::close(fd);
    }
    if (m_lastConnectError == ECONNREFUSED)
        fail(QStringLiteral("Сервер %1 отказал в соединении на порту %2")
                 .arg(m_attemptHost)
                 .arg(m_attemptPort));
    else
        fail(QStringLiteral("Не удалось соединиться с сервером %1: %2")
                 .arg(m_attemptHost, systemMessage(m_lastConnectError)));
}

void ClientSocket::onConnectFinished()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_connectingFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    dropNotifier(m_connectNotifier);
    const int fd = m_connectingFd;
    m_connectingFd = -1;
    if (error != 0) {
        ::close(fd);
        m_lastConnectError = error;
        tryNextAddress();
        return;
    }
    // Commands are single short lines typed by hand: send each at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_fd = fd;
    m_endSeen = false;
    m_readError = 0;
    m_unsent.clear();
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &ClientSocket::onReadable);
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
// QUIT, is quiet once the connection is what its mode asks for (`established`).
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
    } else if (m_endSeen) {
        close();
        if (!established)
            fail(QStringLiteral("Сервер %1 закрыл соединение до установления TLS")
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

void ClientSocket::sendText(const QByteArray &bytes)
{
    if (m_attemptSecurity != Security::Plain) {
        // Nothing leaves in clear in a TLS mode, not even to a socket that is not connected.
        if (!isEncrypted())
            throw SessionError(errorClass, refusedBeforeTls());
        if (::SSL_write(m_tls->ssl(), bytes.constData(), int(bytes.size())) <= 0) {
            const QString reason = tlsLibraryMessage();
            close();
            throw SessionError(errorClass,
                QStringLiteral("Ошибка TLS при передаче серверу %1: %2")
                    .arg(m_attemptHost, reason));
        }
        if (const int error = writeRaw(m_tls->takeOutput()); error != 0)
            failSend(error);
        return;
    }
    if (const int error = writeRaw(bytes); error != 0)
        failSend(error);
}

void ClientSocket::sendInClear(const QByteArray &bytes)
{
    if (m_attemptSecurity == Security::Plain
        || (m_attemptSecurity == Security::StartTls && !m_tls)) {
        if (const int error = writeRaw(bytes); error != 0)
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

// Sends, or queues what the system cannot take yet. Returns 0, or the error of a failed send
// after closing the connection.
int ClientSocket::writeRaw(const QByteArray &bytes)
{
    if (m_fd < 0 || bytes.isEmpty())
        return 0;
    if (!m_unsent.isEmpty()) {
        // Still waiting for room for an earlier line: keep the order.
        m_unsent += bytes;
        return 0;
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n
            = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n >= 0) {
            done += n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The send buffer is full (the server does not read): the rest goes out as it drains.
            m_unsent = bytes.mid(done);
            m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
            connect(m_writeNotifier, &QSocketNotifier::activated, this, &ClientSocket::onWritable);
            return 0;
        }
        const int error = errno;
        close();
        return error;
    }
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
    try {
        m_tls = std::make_unique<TlsChannel>(
            m_attemptHost, m_attemptVerifyPeer, m_extraCaCertificates);
    } catch (const SessionError &e) {
        close();
        fail(e.message());
        return;
    }
    m_plain.clear();
    continueHandshake();
}

// Sends what OpenSSL has to write. False when the send failed; the failure is reported and the
// connection closed then.
bool ClientSocket::flushTls()
{
    if (!m_tls)
        return false;
    if (const int error = writeRaw(m_tls->takeOutput()); error != 0) {
        fail(sendFailure(error));
        return false;
    }
    return m_fd >= 0;
}

void ClientSocket::continueHandshake()
{
    const int result = ::SSL_do_handshake(m_tls->ssl());
    const int error = result == 1 ? SSL_ERROR_NONE : ::SSL_get_error(m_tls->ssl(), result);
    if (!flushTls())
        return;
    if (result == 1) {
        m_tls->handshakeDone = true;
        emit tlsNegotiated(m_tls->details(m_attemptVerifyPeer));
        return;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return;
    // The handshake failed: for the certificate (checking on) or for anything else.
    const QString reason = tlsLibraryMessage();
    const TlsDetails details = m_tls->details(m_attemptVerifyPeer);
    const bool certificate = m_attemptVerifyPeer && m_tls->verifyError() != X509_V_OK;
    const QString host = m_attemptHost;
    close();
    if (certificate) {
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

    if (!m_tls->handshakeDone && n > 0) {
        continueHandshake();
        if (m_fd < 0 || !m_tls)
            return;
    }
    QString tlsError;
    if (m_tls->handshakeDone) {
        char chunk[16384];
        for (;;) {
            const int got = ::SSL_read(m_tls->ssl(), chunk, int(sizeof chunk));
            if (got > 0) {
                m_plain.append(chunk, got);
                continue;
            }
            const int error = ::SSL_get_error(m_tls->ssl(), got);
            if (error == SSL_ERROR_ZERO_RETURN)
                m_endSeen = true; // the server ended TLS in order (close_notify)
            else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                tlsError = tlsLibraryMessage();
            break;
        }
        // Reading can make OpenSSL answer (a key update, an alert).
        if (!flushTls())
            return;
    }
    if (!m_plain.isEmpty())
        emit readyRead();
    // After QUIT the server closes, with or without ending TLS first: quiet, as in clear.
    endRead(m_tls && m_tls->handshakeDone, tlsError);
}

void ClientSocket::onWritable()
{
    while (m_fd >= 0 && !m_unsent.isEmpty()) {
        const ssize_t n = ::send(m_fd, m_unsent.constData(), size_t(m_unsent.size()), MSG_NOSIGNAL);
        if (n >= 0) {
            m_unsent.remove(0, n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        const int error = errno;
        close();
        fail(sendFailure(error));
        return;
    }
    dropNotifier(m_writeNotifier);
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

void ClientSocket::stopAttempt()
{
    // A lookup under way is left to finish and its answer ignored (the id no longer matches):
    // aborting it would leak the lookup's bookkeeping.
    m_lookupId = -1;
    m_addresses.clear();
    dropNotifier(m_connectNotifier);
    if (m_connectingFd >= 0)
        ::close(m_connectingFd);
    m_connectingFd = -1;
}

void ClientSocket::close()
{
    stopAttempt();
    dropNotifier(m_readNotifier);
    dropNotifier(m_writeNotifier);
    m_unsent.clear();
    // No close_notify: the connection is dropped without a word, as in clear.
    m_tls.reset();
    m_plain.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
