/*
 * Plays the server's side of TLS for one client, with OpenSSL working on memory buffers and a
 * QTcpSocket carrying the bytes. Input goes from onReadyRead() to take(), which records it as
 * clear text or feeds it to OpenSSL, drives the handshake and collects the decrypted bytes.
 * OpenSSL's own output reaches the client only through flush(), so it must follow whatever makes
 * OpenSSL write. After renegotiate() input is held back until release() hands it to take().
 */
#include "tls_peer.h"

#include <QTcpSocket>
#include <QTest>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>

namespace {

// A key and a self-signed certificate for 127.0.0.1, valid from an hour ago for a day.
struct Identity {
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;

    // The version field counts from zero, so 2 means X.509 v3, which extensions require. Signing
    // comes last because the signature covers everything set before it.
    explicit Identity(const char *commonName)
        : key(::EVP_EC_gen("P-256"))
        , certificate(::X509_new())
    {
        ::X509_set_version(certificate, 2);
        ::ASN1_INTEGER_set(::X509_get_serialNumber(certificate), 1);
        ::X509_gmtime_adj(::X509_getm_notBefore(certificate), -3600);
        ::X509_gmtime_adj(::X509_getm_notAfter(certificate), long(24) * 3600);
        ::X509_set_pubkey(certificate, key);
        // Points into the certificate, so the entry added below changes the certificate itself.
        // The same name set as issuer makes it self-signed.
        X509_NAME *name = ::X509_get_subject_name(certificate);
        ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
            reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
        ::X509_set_issuer_name(certificate, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        ::X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        // Clients that check an IP address look for it here rather than in the common name.
        // X509_add_ext() stores a copy, so the extension is freed afterwards.
        X509_EXTENSION *names = ::X509V3_EXT_conf_nid(
            nullptr, &context, NID_subject_alt_name, const_cast<char *>("IP:127.0.0.1"));
        ::X509_add_ext(certificate, names, -1);
        ::X509_EXTENSION_free(names);
        ::X509_sign(certificate, key, ::EVP_sha256());
    }
    ~Identity()
    {
        ::X509_free(certificate);
        ::EVP_PKEY_free(key);
    }
    Identity(const Identity &) = delete;
    Identity &operator=(const Identity &) = delete;

    QByteArray pem() const
    {
        BIO *bio = ::BIO_new(::BIO_s_mem());
        ::PEM_write_bio_X509(bio, certificate);
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // Copies the bytes, since data points into memory that goes with the BIO.
        QByteArray out(data, size);
        ::BIO_free(bio);
        return out;
    }
};

} // namespace

// The server's side of TLS over memory buffers: what arrives is fed in, what it writes is sent.
struct TlsPeer::Tls {
    Identity identity { "pop3desk tls peer" };
    // Made up front, so a test can get this certificate before renegotiate(true) presents it.
    Identity renewed { "pop3desk renewed peer" };
    SSL_CTX *context = ::SSL_CTX_new(::TLS_server_method());
    SSL *ssl = nullptr;
    BIO *in = nullptr;
    BIO *out = nullptr;

    Tls()
    {
        ::SSL_CTX_use_certificate(context, identity.certificate);
        ::SSL_CTX_use_PrivateKey(context, identity.key);
    }
    ~Tls()
    {
        ::SSL_free(ssl);
        ::SSL_CTX_free(context);
    }
    Tls(const Tls &) = delete;
    Tls &operator=(const Tls &) = delete;

    // SSL_set_bio() hands both BIOs to ssl, so SSL_free() releases them too. An empty memory BIO
    // reports "retry" rather than end of file, so OpenSSL simply stops until more input is fed in.
    void accept()
    {
        ssl = ::SSL_new(context);
        in = ::BIO_new(::BIO_s_mem());
        out = ::BIO_new(::BIO_s_mem());
        ::SSL_set_bio(ssl, in, out);
        ::SSL_set_accept_state(ssl);
    }
};

TlsPeer::TlsPeer(Versions versions, Start start)
    : m_tls(std::make_unique<Tls>())
    , m_tlsStarted(start == Start::AtOnce)
{
    if (versions == Versions::Tls12Only)
        SSL_CTX_set_max_proto_version(m_tls->context, TLS1_2_VERSION);
    // A new handshake is a full one, with a certificate, as when a server renegotiates to see
    // something new.
    SSL_CTX_set_options(m_tls->context, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    connect(&m_server, &QTcpServer::newConnection, this, &TlsPeer::onNewConnection);
}

// Defined here because destroying the unique_ptr needs the complete Tls type.
TlsPeer::~TlsPeer() = default;

bool TlsPeer::listen() { return m_server.listen(QHostAddress::LocalHost); }

QByteArray TlsPeer::certificate() const { return m_tls->identity.pem(); }

QByteArray TlsPeer::renewedCertificate() const { return m_tls->renewed.pem(); }

void TlsPeer::onNewConnection()
{
    m_client = m_server.nextPendingConnection();
    // There is a single SSL object, so no further client is accepted.
    m_server.pauseAccepting();
    m_tls->accept();
    connect(m_client, &QTcpSocket::readyRead, this, &TlsPeer::onReadyRead);
    if (!m_clearGreeting.isEmpty())
        sendInClear(m_clearGreeting);
    emit advanced();
}

// Call it before the client connects: onNewConnection() is what sends the greeting.
void TlsPeer::startInClear(const QByteArray &greeting)
{
    m_tlsStarted = false;
    m_clearGreeting = greeting;
}

void TlsPeer::sendInClear(const QByteArray &bytes)
{
    m_client->write(bytes);
    m_client->flush();
}

// Affects only bytes taken from now on. Call it before the client's first TLS bytes are read, or
// they are recorded as clear text.
void TlsPeer::startTls() { m_tlsStarted = true; }

void TlsPeer::onReadyRead()
{
    const QByteArray raw = m_client->readAll();
    if (m_holding)
        m_held += raw;
    else
        take(raw);
}

void TlsPeer::take(const QByteArray &raw)
{
    if (!m_tlsStarted) {
        m_received += raw;
        emit advanced();
        return;
    }
    ::BIO_write(m_tls->in, raw.constData(), int(raw.size()));
    // The handshake takes several rounds: with a TLS 1.2 client, the first block yields -1 and a
    // reply for flush() to send, and a later one holding the client's Finished yields 1.
    if (!m_established)
        m_established = ::SSL_do_handshake(m_tls->ssl) == 1;
    if (m_established) {
        char chunk[4096];
        int n = 0;
        // Reads until nothing is left, because readyRead does not fire again for bytes already in
        // the buffer. SSL_read() also carries a renegotiation forward.
        while ((n = ::SSL_read(m_tls->ssl, chunk, int(sizeof chunk))) > 0)
            m_received.append(chunk, n);
        // n holds the last, failed result; this code means that the client sent close_notify, not
        // that input merely ran out.
        if (::SSL_get_error(m_tls->ssl, n) == SSL_ERROR_ZERO_RETURN)
            m_closeNotifyReceived = true;
    }
    ::ERR_clear_error();
    flush();
    emit advanced();
}

// Needs a connected client and a finished handshake. Types other than the two handled here give an
// empty array.
QByteArray TlsPeer::channelBinding(const QByteArray &type) const
{
    SSL *ssl = m_tls->ssl;
    if (type == "tls-exporter") {
        static constexpr char Label[] = "EXPORTER-Channel-Binding";
        QByteArray data(32, Qt::Uninitialized);
        // sizeof Label is 25 with its closing zero byte, which is not part of the label, so 24 is
        // passed.
        if (::SSL_export_keying_material(ssl, reinterpret_cast<unsigned char *>(data.data()),
                size_t(data.size()), Label, sizeof Label - 1, nullptr, 0, 0)
            != 1)
            return {};
        return data;
    }
    if (type != "tls-unique")
        return {};
    // The first Finished of the handshake: the client's, unless the session was resumed.
    unsigned char finished[EVP_MAX_MD_SIZE];
    const size_t size = ::SSL_session_reused(ssl) != 0
        ? ::SSL_get_finished(ssl, finished, sizeof finished)
        : ::SSL_get_peer_finished(ssl, finished, sizeof finished);
    return QByteArray(reinterpret_cast<const char *>(finished), qsizetype(size));
}

void TlsPeer::flush()
{
    char chunk[4096];
    int n = 0;
    // With 5000 bytes waiting, this writes 4096, then 904, and stops when the BIO is empty.
    while ((n = ::BIO_read(m_tls->out, chunk, int(sizeof chunk))) > 0)
        m_client->write(chunk, n);
    m_client->flush();
}

// Once TLS is started, wait for the handshake before sending, since SSL_write() cannot encrypt
// data earlier.
void TlsPeer::send(const QByteArray &plain)
{
    if (!m_tlsStarted) {
        m_client->write(plain);
        return;
    }
    ::SSL_write(m_tls->ssl, plain.constData(), int(plain.size()));
    flush();
}

// Closes TCP without close_notify, so a TLS client can tell this from the proper ending that
// closeTls() gives.
void TlsPeer::cutOff() { m_client->disconnectFromHost(); }

void TlsPeer::closeTls()
{
    ::SSL_shutdown(m_tls->ssl);
    flush();
    m_client->disconnectFromHost();
}

// Needs TLS 1.2 or older, as TLS 1.3 has no renegotiation. SSL_renegotiate() only schedules it;
// SSL_do_handshake() writes the request. The client's answer is then held, so a test can act in
// the middle of the handshake.
void TlsPeer::renegotiate(bool renewedCertificate)
{
    if (renewedCertificate) {
        ::SSL_use_certificate(m_tls->ssl, m_tls->renewed.certificate);
        ::SSL_use_PrivateKey(m_tls->ssl, m_tls->renewed.key);
    }
    ::SSL_renegotiate(m_tls->ssl);
    ::SSL_do_handshake(m_tls->ssl);
    flush();
    m_holding = true;
}

bool TlsPeer::waitForHeld(int ms)
{
    return QTest::qWaitFor([this] { return !m_held.isEmpty(); }, ms);
}

// Holding ends first, so later blocks go straight to take(), behind the held ones. The exchange
// also empties m_held for the next renegotiation.
void TlsPeer::release()
{
    m_holding = false;
    take(std::exchange(m_held, {}));
}

// The first handshake sets this for good, so it does not tell whether a renegotiation has
// finished.
bool TlsPeer::waitForEstablished(int ms)
{
    return QTest::qWaitFor([this] { return m_established; }, ms);
}

// Searches clear and decrypted bytes alike, as both are added to m_received.
bool TlsPeer::waitForReceived(const QByteArray &bytes, int ms)
{
    return QTest::qWaitFor([&] { return m_received.contains(bytes); }, ms);
}

bool TlsPeer::waitForCloseNotify(int ms)
{
    return QTest::qWaitFor([this] { return m_closeNotifyReceived; }, ms);
}
