#include "tls_engine.h"

#include <QHostAddress>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <utility>

namespace {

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

QDateTime timeOf(const ASN1_TIME *time)
{
    tm parts {};
    if (!time || ::ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    return QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
        QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
}

QByteArray bytesOf(const ASN1_STRING *s)
{
    return QByteArray(
        reinterpret_cast<const char *>(::ASN1_STRING_get0_data(s)), ::ASN1_STRING_length(s));
}

QList<CertificateFacts::AlternativeName> alternativeNames(X509 *certificate)
{
    using Name = CertificateFacts::AlternativeName;
    auto *names = static_cast<GENERAL_NAMES *>(
        ::X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return {};
    QList<Name> out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        switch (name->type) {
        case GEN_DNS:
            out.append({ Name::Kind::Dns, bytesOf(name->d.ia5) });
            break;
        case GEN_EMAIL:
            out.append({ Name::Kind::Email, bytesOf(name->d.ia5) });
            break;
        case GEN_URI:
            out.append({ Name::Kind::Uri, bytesOf(name->d.ia5) });
            break;
        case GEN_IPADD:
            out.append({ Name::Kind::Ip, bytesOf(name->d.iPAddress) });
            break;
        default:
            break;
        }
    }
    ::GENERAL_NAMES_free(names);
    return out;
}

CertificateFacts certificateFacts(X509 *certificate)
{
    CertificateFacts facts;
    facts.subject = nameText(::X509_get_subject_name(certificate));
    facts.alternativeNames = alternativeNames(certificate);
    facts.issuer = nameText(::X509_get_issuer_name(certificate));
    facts.notBefore = timeOf(::X509_get0_notBefore(certificate));
    facts.notAfter = timeOf(::X509_get0_notAfter(certificate));
    unsigned char *der = nullptr;
    const int size = ::i2d_X509(certificate, &der);
    if (size > 0)
        facts.der = QByteArray(reinterpret_cast<const char *>(der), size);
    ::OPENSSL_free(der);
    return facts;
}

CheckOutcome checkOutcome(long code)
{
    CheckOutcome check;
    if (code == X509_V_OK)
        return check;
    check.libraryText = QString::fromUtf8(::X509_verify_cert_error_string(code));
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        check.problem = CheckProblem::UnknownIssuer;
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        check.problem = CheckProblem::Expired;
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        check.problem = CheckProblem::NotYetValid;
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        check.problem = CheckProblem::NameMismatch;
        break;
    case X509_V_ERR_CERT_REVOKED:
        check.problem = CheckProblem::Revoked;
        break;
    default:
        check.problem = CheckProblem::Other;
        break;
    }
    return check;
}

} // namespace

// The library's objects for one connection.
struct TlsEngine::Library {
    SSL_CTX *context = nullptr;
    SSL *ssl = nullptr;
    BIO *in = nullptr; // freed with ssl
    BIO *out = nullptr;
    bool verifyPeer = true;
    bool established = false;
    bool failed = false; // the library has ended the connection with an error
    bool renegotiating = false;
    bool renegotiated = false;
    bool clientCertificateAsked = false; // the server sent a certificate request
    X509 *leaf = nullptr; // the server's certificate as the check saw it
    long firstError = X509_V_OK;
    QByteArray trustedSha256; // the user's exception for this server and port, if any
    bool trustedByUser = false; // the check failed, and the exception let the certificate in

    Library() = default;
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    ~Library()
    {
        if (leaf)
            ::X509_free(leaf);
        ::SSL_free(ssl);
        ::SSL_CTX_free(context);
    }

    // Keeps the first failure and the server's own certificate, so that a refused server can
    // still be named in the transcript.
    static int onVerify(int ok, X509_STORE_CTX *store)
    {
        auto *ssl = static_cast<SSL *>(
            ::X509_STORE_CTX_get_ex_data(store, ::SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto *self = static_cast<Library *>(SSL_get_app_data(ssl));
        if (self && !self->leaf) {
            if (X509 *certificate = ::X509_STORE_CTX_get0_cert(store)) {
                ::X509_up_ref(certificate);
                self->leaf = certificate;
            }
        }
        if (!self || ok)
            return ok;
        if (self->firstError == X509_V_OK)
            self->firstError = ::X509_STORE_CTX_get_error(store);
        // The user's exception is decided on the server's own certificate (the one this check is
        // for, whatever depth the failure was found at), never on a certificate above it: only
        // that exact certificate is let in, whatever else is wrong with its chain.
        if (self->verifyPeer && self->trustedSha256.size() == SHA256_DIGEST_LENGTH) {
            X509 *target = ::X509_STORE_CTX_get0_cert(store);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            if (target && ::X509_digest(target, ::EVP_sha256(), digest, &size) == 1
                && QByteArray(reinterpret_cast<const char *>(digest), qsizetype(size))
                    == self->trustedSha256) {
                self->trustedByUser = true;
                return 1;
            }
        }
        return ok;
    }

    // Called when the server asks for a client certificate; what is presented was set before.
    static int onCertificateRequest(SSL *ssl, void *)
    {
        if (auto *self = static_cast<Library *>(SSL_get_app_data(ssl)))
            self->clientCertificateAsked = true;
        return 1;
    }

    // A TLS 1.2 server may ask for a new handshake at any time (renegotiation, RFC 5746). The
    // certificate it shows there is checked as the first one was, and kept in its place.
    static void onInfo(const SSL *ssl, int where, int)
    {
        auto *self = static_cast<Library *>(SSL_get_app_data(ssl));
        if (!self || !self->established || ::SSL_version(ssl) >= TLS1_3_VERSION)
            return;
        if (where & SSL_CB_HANDSHAKE_START) {
            if (self->leaf)
                ::X509_free(self->leaf);
            self->leaf = nullptr;
            self->firstError = X509_V_OK;
            self->trustedByUser = false;
            self->renegotiating = true;
        } else if ((where & SSL_CB_HANDSHAKE_DONE) && self->renegotiating) {
            self->renegotiating = false;
            self->renegotiated = true;
        }
    }
};

std::unique_ptr<TlsEngine> TlsEngine::create(const QString &host, bool verifyPeer,
    const QList<QByteArray> &extraCa, const QByteArray &trustedSha256,
    const ClientIdentity &identity)
{
    auto library = std::make_unique<Library>();
    library->verifyPeer = verifyPeer;
    library->trustedSha256 = trustedSha256;
    library->context = ::SSL_CTX_new(::TLS_client_method());
    if (!library->context)
        return nullptr;
    SSL_CTX *context = library->context;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // The system's trusted certificates; tests add their own test CA.
    ::SSL_CTX_set_default_verify_paths(context);
    X509_STORE *store = ::SSL_CTX_get_cert_store(context);
    for (const QByteArray &pem : extraCa) {
        BIO *bio = ::BIO_new_mem_buf(pem.constData(), int(pem.size()));
        while (X509 *certificate = ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            ::X509_STORE_add_cert(store, certificate);
            ::X509_free(certificate);
        }
        ::BIO_free(bio);
        ::ERR_clear_error(); // the end of the PEM text reads as an error
    }
    library->ssl = ::SSL_new(context);
    if (!library->ssl)
        return nullptr;
    SSL *ssl = library->ssl;
    library->in = ::BIO_new(::BIO_s_mem());
    library->out = ::BIO_new(::BIO_s_mem());
    ::SSL_set_bio(ssl, library->in, library->out);
    ::SSL_set_connect_state(ssl);
    SSL_set_app_data(ssl, library.get());
    ::SSL_set_info_callback(ssl, &Library::onInfo);
    // A write held back by a renegotiation is handed over again from a buffer that may have
    // moved and grown.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The client certificate chosen, if any; a half-set identity makes no connection.
    if (!identity.useIn(ssl))
        return nullptr;
    ::SSL_set_cert_cb(ssl, &Library::onCertificateRequest, nullptr);

    // The name is checked as the user typed it: an address against the certificate's IP
    // names, a host name (in its ASCII form) against its DNS names, and sent as SNI.
    const QByteArray ace = QUrl::toAce(host);
    X509_VERIFY_PARAM *param = ::SSL_get0_param(ssl);
    ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // A name that cannot be checked as given is still set, so that it matches no certificate:
    // the check never passes without looking at the name.
    const bool address = !QHostAddress(host).isNull()
        && ::X509_VERIFY_PARAM_set1_ip_asc(param, host.toLatin1().constData()) == 1;
    if (!address) {
        ::SSL_set1_host(ssl, ace.isEmpty() ? host.toUtf8().constData() : ace.constData());
        if (!ace.isEmpty() && QHostAddress(host).isNull()) {
            // OpenSSL's macro casts the name to void * the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
            SSL_set_tlsext_host_name(ssl, ace.constData());
#pragma GCC diagnostic pop
        }
    }
    // With checking on, a certificate that fails ends the handshake there (the client sends its
    // alert and nothing else); with checking off the library still checks and keeps the
    // result, which the transcript shows.
    ::SSL_set_verify(ssl, verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, &Library::onVerify);
    return std::unique_ptr<TlsEngine>(new TlsEngine(std::move(library)));
}

TlsEngine::TlsEngine(std::unique_ptr<Library> library)
    : m_library(std::move(library))
{
}

TlsEngine::~TlsEngine() = default;

void TlsEngine::feed(const char *data, qsizetype size)
{
    ::BIO_write(m_library->in, data, int(size));
}

QByteArray TlsEngine::takeOutput()
{
    QByteArray out;
    char chunk[16384];
    int n = 0;
    while ((n = ::BIO_read(m_library->out, chunk, int(sizeof chunk))) > 0)
        out.append(chunk, n);
    return out;
}

TlsEngine::Progress TlsEngine::handshake()
{
    const int result = ::SSL_do_handshake(m_library->ssl);
    if (result == 1) {
        m_library->established = true;
        return Progress::Done;
    }
    const int error = ::SSL_get_error(m_library->ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return Progress::Waiting;
    m_library->failed = true;
    return Progress::Failed;
}

bool TlsEngine::isEstablished() const { return m_library->established; }

ChannelBinding TlsEngine::channelBinding() const
{
    SSL *ssl = m_library->ssl;
    if (!m_library->established || m_library->failed)
        return {};
    const QString protocol = QString::fromLatin1(::SSL_get_version(ssl));
    if (::SSL_version(ssl) >= TLS1_3_VERSION) {
        // RFC 9266 §2: 32 bytes of keying material, this label, no context.
        static constexpr char Label[] = "EXPORTER-Channel-Binding";
        QByteArray data(32, Qt::Uninitialized);
        if (::SSL_export_keying_material(ssl, reinterpret_cast<unsigned char *>(data.data()),
                size_t(data.size()), Label, sizeof Label - 1, nullptr, 0, 0)
            != 1)
            return {};
        return { QByteArrayLiteral("tls-exporter"), data, protocol };
    }
    // RFC 5929 §3.1: the first Finished message of the latest handshake, the client's in a
    // full handshake and the server's in a resumed one.
    unsigned char finished[EVP_MAX_MD_SIZE];
    const size_t size = ::SSL_session_reused(ssl) != 0
        ? ::SSL_get_peer_finished(ssl, finished, sizeof finished)
        : ::SSL_get_finished(ssl, finished, sizeof finished);
    if (size == 0)
        return {};
    return { QByteArrayLiteral("tls-unique"),
        QByteArray(reinterpret_cast<const char *>(finished), qsizetype(size)), protocol };
}

bool TlsEngine::certificateRefused() const
{
    return m_library->verifyPeer && facts().check.problem != CheckProblem::None
        && !m_library->trustedByUser;
}

bool TlsEngine::trustedByUser() const
{
    return m_library->verifyPeer && m_library->trustedByUser
        && facts().check.problem != CheckProblem::None;
}

HandshakeFacts TlsEngine::facts() const
{
    SSL *ssl = m_library->ssl;
    HandshakeFacts facts;
    // A connection the library has ended with an error is not up, whatever it had shown.
    const bool established = m_library->established;
    facts.established = established && !m_library->failed;
    if (facts.established) {
        facts.protocol = QString::fromLatin1(::SSL_get_version(ssl));
        facts.cipher = QString::fromLatin1(::SSL_CIPHER_get_name(::SSL_get_current_cipher(ssl)));
    }
    X509 *certificate = m_library->leaf;
    // After a failed handshake the certificate is the one the check refused.
    X509 *peer = established && !m_library->failed ? ::SSL_get1_peer_certificate(ssl) : nullptr;
    if (peer)
        certificate = peer;
    if (certificate)
        facts.certificate = certificateFacts(certificate);
    if (peer)
        ::X509_free(peer);
    long error = m_library->firstError;
    if (error == X509_V_OK && established)
        error = ::SSL_get_verify_result(ssl);
    facts.check = checkOutcome(error);
    facts.clientCertificateAsked = m_library->clientCertificateAsked;
    return facts;
}

TlsEngine::ReadEnd TlsEngine::read(QByteArray &into)
{
    char chunk[16384];
    for (;;) {
        const int got = ::SSL_read(m_library->ssl, chunk, int(sizeof chunk));
        if (got > 0) {
            into.append(chunk, got);
            continue;
        }
        const int error = ::SSL_get_error(m_library->ssl, got);
        if (error == SSL_ERROR_ZERO_RETURN)
            return ReadEnd::Closed;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return ReadEnd::Open;
        m_library->failed = true;
        return ReadEnd::Failed;
    }
}

TlsEngine::WriteResult TlsEngine::write(const QByteArray &bytes)
{
    const int result = ::SSL_write(m_library->ssl, bytes.constData(), int(bytes.size()));
    if (result > 0)
        return WriteResult::Written;
    const int error = ::SSL_get_error(m_library->ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return WriteResult::Waiting;
    m_library->failed = true;
    return WriteResult::Failed;
}

bool TlsEngine::takeRenegotiated() { return std::exchange(m_library->renegotiated, false); }

bool TlsEngine::isRenegotiating() const { return m_library->renegotiating; }

void TlsEngine::closeNotify()
{
    if (m_library->established && !m_library->failed)
        ::SSL_shutdown(m_library->ssl);
}

QString TlsEngine::takeError()
{
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ::ERR_get_error()) != 0)
        last = code;
    if (last == 0)
        return {};
    char text[256];
    ::ERR_error_string_n(last, text, sizeof text);
    return QString::fromUtf8(text);
}
