#include "sasl_method.h"

#include "salted_password.h"
#include "session_error.h"

#include <QList>

#include <gsasl.h>

namespace signin {

namespace {

    // GNU SASL's context: one for the program, made on first use.
    Gsasl *library()
    {
        struct Context {
            Gsasl *context = nullptr;
            int status = GSASL_OK;
            Context() { status = gsasl_init(&context); }
            ~Context()
            {
                if (context)
                    gsasl_done(context);
            }
        };
        static const Context shared;
        if (shared.status != GSASL_OK)
            throw SessionError(QByteArrayLiteral("ESignInError"),
                QStringLiteral("Библиотека GNU SASL не запустилась: %1")
                    .arg(QString::fromUtf8(gsasl_strerror(shared.status))));
        return shared.context;
    }

    // The salt and the iteration count of SCRAM's server-first-message (RFC 5802 §7:
    // r=...,s=...,i=...). Throws MechanismFailure.
    std::pair<QByteArray, quint32> saltAndCount(const QByteArray &serverFirst)
    {
        QByteArray salt;
        QByteArray count;
        for (const QByteArray &attribute : serverFirst.split(',')) {
            if (attribute.startsWith("s=") && salt.isNull())
                salt = attribute.mid(2);
            else if (attribute.startsWith("i=") && count.isNull())
                count = attribute.mid(2);
        }
        const auto decoded
            = QByteArray::fromBase64Encoding(salt, QByteArray::AbortOnBase64DecodingErrors);
        bool number = !count.isEmpty();
        for (const char c : count)
            number = number && c >= '0' && c <= '9';
        if (!decoded || decoded.decoded.isEmpty() || !number)
            throw MechanismFailure { QStringLiteral(
                "в запросе сервера нет соли (s=) или числа итераций (i=)") };
        // More digits than any count up to the bound has is too many, however many.
        const qulonglong iterations = count.size() > 10 ? ~0ULL : count.toULongLong();
        if (iterations == 0 || iterations > MaxScramIterations)
            throw MechanismFailure { QStringLiteral(
                "сервер просит %1 итераций PBKDF2, а честному серверу хватает "
                "не больше %2")
                                         .arg(QString::fromLatin1(count))
                                         .arg(MaxScramIterations) };
        return { decoded.decoded, quint32(iterations) };
    }

    // CRAM-MD5 (RFC 2195), SCRAM (RFC 5802, RFC 7677) and NTLM computed by GNU SASL: the session
    // hands it the decoded challenges and sends what it answers. SCRAM's salted password is
    // computed here, off the event loop, and handed to the library; the library never has the
    // password itself, so it never runs an iteration count of the server's choosing.
    class LibraryMechanism : public SaslMethod {
    public:
        LibraryMechanism(
            const QByteArray &name, const Credentials &credentials, bool initialResponse)
            : SaslMethod(name, initialResponse)
            // In CRAM-MD5 the server speaks first, and the client's one answer carries the
            // digest; in SCRAM the client's first message holds only the name and a nonce.
            , m_firstIsSecret(name == "CRAM-MD5")
            , m_scram(name.startsWith("SCRAM-"))
            , m_hash(name.startsWith("SCRAM-SHA-1") ? QCryptographicHash::Sha1
                                                    : QCryptographicHash::Sha256)
        {
            // RFC 5802 §6: a -PLUS mechanism proves the TLS connection the client sees is the
            // one the server sees, so it has nothing to bind to in clear.
            const bool plus = name.endsWith("-PLUS");
            if (plus && credentials.binding.isNull())
                throw SessionError(QByteArrayLiteral("ESignInError"),
                    QStringLiteral("Вход AUTH %1 не начат: он привязан к соединению TLS, а "
                                   "соединение не защищено TLS. Выберите POP3S или STLS; на "
                                   "сервер ничего не отправлено")
                        .arg(QString::fromLatin1(name)));
            const int status = gsasl_client_start(library(), name.constData(), &m_session);
            if (status != GSASL_OK)
                throw SessionError(QByteArrayLiteral("ESignInError"),
                    QStringLiteral("GNU SASL не знает механизма %1: %2")
                        .arg(QString::fromLatin1(name), QString::fromUtf8(gsasl_strerror(status))));
            QByteArray user = utf8(credentials.user);
            // NTLM: "DOMAIN\user" names the Windows domain apart from the user.
            if (const qsizetype slash = user.indexOf('\\'); name == "NTLM" && slash >= 0) {
                gsasl_property_set(m_session, GSASL_REALM, user.left(slash).constData());
                user = user.mid(slash + 1);
            }
            gsasl_property_set(m_session, GSASL_AUTHID, user.constData());
            // Plain SCRAM gets no binding, so the library says "n,," as it always has.
            if (plus)
                gsasl_property_set(m_session,
                    credentials.binding.type == "tls-exporter" ? GSASL_CB_TLS_EXPORTER
                                                               : GSASL_CB_TLS_UNIQUE,
                    credentials.binding.data.toBase64().constData());
            if (m_scram)
                m_password = utf8(credentials.secret);
            else
                gsasl_property_set(m_session, GSASL_PASSWORD, utf8(credentials.secret).constData());
        }
        ~LibraryMechanism() override { gsasl_finish(m_session); }
        LibraryMechanism(const LibraryMechanism &) = delete;
        LibraryMechanism &operator=(const LibraryMechanism &) = delete;

    protected:
        Response respond(const QByteArray &challenge) override
        {
            if (m_scram && m_steps == 1 && !m_salted)
                return saltingWork(challenge);
            char *output = nullptr;
            size_t length = 0;
            const int status = gsasl_step(
                m_session, challenge.constData(), size_t(challenge.size()), &output, &length);
            const QByteArray bytes(output, qsizetype(length));
            gsasl_free(output);
            if (status != GSASL_OK && status != GSASL_NEEDS_MORE)
                throw MechanismFailure { reason(status) };
            m_status = status;
            const bool first = m_steps++ == 0;
            if (m_scram && first)
                m_clientFirst = bytes;
            // The empty answer to the server's last word (SCRAM's "v=") carries nothing.
            return { bytes, !bytes.isEmpty() && (m_firstIsSecret || !first) };
        }

        void workDone(const QByteArray &salted) override
        {
            m_salted = true;
            gsasl_property_set(m_session, GSASL_SCRAM_SALTED_PASSWORD, salted.toHex().constData());
        }

        // GNU SASL says GSASL_OK only once it is done: for SCRAM, once the server's signature
        // has matched.
        bool finished() const override { return m_status == GSASL_OK; }

        QString unproven() const override
        {
            // RFC 5802 §3: the server's signature is its proof that it knew the password; a
            // server that signs the user in without it may be anyone.
            if (m_scram && !finished())
                return QStringLiteral("не доказал, что знает пароль: подписи сервера (v=) не "
                                      "было");
            return {};
        }

    private:
        Response saltingWork(const QByteArray &serverFirst)
        {
            // RFC 5802 §5.1: the server's nonce begins with the client's. Checked here too, so
            // that no work is spent on a reply to somebody else's exchange.
            const qsizetype r = m_clientFirst.indexOf(",r=");
            const QByteArray nonce = r < 0 ? QByteArray() : m_clientFirst.mid(r + 3);
            if (nonce.isEmpty() || !serverFirst.startsWith("r=" + nonce))
                throw MechanismFailure { reason(GSASL_AUTHENTICATION_ERROR) };
            const auto [salt, iterations] = saltAndCount(serverFirst);
            // RFC 5802 §2.2: the password is SASLprep'ed before it is hashed.
            char *prepared = nullptr;
            const int status = gsasl_saslprep(
                m_password.constData(), GSASL_ALLOW_UNASSIGNED, &prepared, nullptr);
            const QByteArray password(prepared);
            gsasl_free(prepared);
            if (status != GSASL_OK)
                throw MechanismFailure { QStringLiteral("пароль не годится для SCRAM: %1")
                                             .arg(QString::fromUtf8(gsasl_strerror(status))) };
            Response response;
            response.work = [hash = m_hash, password, salt = salt, iterations = iterations](
                                const std::stop_token &stop) {
                return saltedPassword(hash, password, salt, iterations, stop);
            };
            return response;
        }

        static QString reason(int status)
        {
            switch (status) {
            case GSASL_AUTHENTICATION_ERROR:
                return QStringLiteral("ответ сервера не сходится с паролем или с запросом "
                                      "клиента (%1)")
                    .arg(QString::fromUtf8(gsasl_strerror_name(status)));
            case GSASL_MECHANISM_PARSE_ERROR:
                return QStringLiteral("запрос сервера не разобран (%1)")
                    .arg(QString::fromUtf8(gsasl_strerror_name(status)));
            default:
                return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(gsasl_strerror(status)),
                    QString::fromUtf8(gsasl_strerror_name(status)));
            }
        }

        Gsasl_session *m_session = nullptr;
        bool m_firstIsSecret = false;
        bool m_scram = false;
        QCryptographicHash::Algorithm m_hash = QCryptographicHash::Sha256;
        QByteArray m_password; // SCRAM's, as UTF-8
        QByteArray m_clientFirst; // SCRAM's first message, with the client's nonce
        bool m_salted = false;
        int m_status = GSASL_NEEDS_MORE;
        int m_steps = 0;
    };

} // namespace

std::unique_ptr<SignInMethod> makeLibraryMechanism(
    const QByteArray &sasl, const Credentials &credentials, bool initialResponse)
{
    return std::make_unique<LibraryMechanism>(sasl, credentials, initialResponse);
}

} // namespace signin
