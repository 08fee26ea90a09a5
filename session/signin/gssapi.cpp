#include "sasl_method.h"

#include "session_error.h"

#include <QStringList>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

namespace signin {

namespace {

    // GSS-API's words for a status: Kerberos's own (the minor code) say most, GSS-API's
    // general ones (the major code) stand in when there are none.
    QString statusText(OM_uint32 major, OM_uint32 minor)
    {
        QStringList parts;
        const auto add = [&parts](OM_uint32 code, int type, gss_OID mechanism) {
            OM_uint32 more = 0;
            do {
                OM_uint32 ignored = 0;
                gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
                if (gss_display_status(&ignored, code, type, mechanism, &more, &text)
                    != GSS_S_COMPLETE)
                    break;
                parts.append(QString::fromUtf8(
                    static_cast<const char *>(text.value), qsizetype(text.length)));
                gss_release_buffer(&ignored, &text);
            } while (more != 0);
        };
        if (minor != 0)
            add(minor, GSS_C_MECH_CODE, const_cast<gss_OID>(gss_mech_krb5));
        if (parts.isEmpty())
            add(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
        return parts.join(QStringLiteral("; "));
    }

    QByteArray bytes(const gss_buffer_desc &buffer)
    {
        return { static_cast<const char *>(buffer.value), qsizetype(buffer.length) };
    }

    // RFC 4752: Kerberos through GSS-API, with the ticket the user already holds (the
    // credential cache KRB5CCNAME names, or the system's). The ticket for the service
    // pop@<server as typed> is asked for before anything is sent, so that a missing or expired
    // ticket, or a realm that does not know the service, is reported without a line on the
    // wire. Every client token is secret: the first carries the ticket and its authenticator.
    // The KDC is asked while the method is made, on the caller's thread: Kerberos's own time
    // limits (krb5.conf) bound the wait.
    class Gssapi : public SaslMethod {
    public:
        Gssapi(const QByteArray &name, const Credentials &credentials, bool initialResponse)
            : SaslMethod(name, initialResponse)
        {
            const QString method = QStringLiteral("AUTH ") + QString::fromLatin1(name);
            OM_uint32 minor = 0;
            OM_uint32 lifetime = 0;
            gss_OID_desc krb5 = *gss_mech_krb5;
            gss_OID_set_desc mechanisms { 1, &krb5 };
            OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms,
                GSS_C_INITIATE, &m_gss.credential, nullptr, &lifetime);
            // An expired ticket is still a ticket: GSS-API may hand it out, good for nothing,
            // with nothing to say but that it succeeded.
            if (major == GSS_S_CREDENTIALS_EXPIRED || (!GSS_ERROR(major) && lifetime == 0))
                throw SessionError(QByteArrayLiteral("ESignInError"),
                    QStringLiteral("Вход %1 невозможен: билет Kerberos истёк%2. Получите новый "
                                   "командой kinit и повторите вход.")
                        .arg(method,
                            GSS_ERROR(major) ? QStringLiteral(" (%1)").arg(statusText(major, minor))
                                             : QString()));
            if (GSS_ERROR(major))
                throw SessionError(QByteArrayLiteral("ESignInError"),
                    QStringLiteral("Вход %1 невозможен: нет билета Kerberos (%2). Получите его "
                                   "командой kinit (например, «kinit имя@ОБЛАСТЬ») и повторите "
                                   "вход; пароль для этого входа не нужен.")
                        .arg(method, statusText(major, minor)));

            // RFC 4752 §3.1: the service "pop" at the host, RFC 5034 §4's service name.
            m_service = QByteArrayLiteral("pop@") + credentials.host;
            gss_buffer_desc service { size_t(m_service.size()), m_service.data() };
            major = gss_import_name(&minor, &service, GSS_C_NT_HOSTBASED_SERVICE, &m_gss.target);
            if (!GSS_ERROR(major))
                major = initiate(GSS_C_NO_BUFFER, m_first, minor);
            if (GSS_ERROR(major))
                throw SessionError(QByteArrayLiteral("ESignInError"),
                    QStringLiteral("Вход %1 невозможен: Kerberos не дал билета для службы %2 "
                                   "по билету %3: %4.")
                        .arg(method, QString::fromUtf8(m_service), principal(),
                            statusText(major, minor)));
        }
        Gssapi(const Gssapi &) = delete;
        Gssapi &operator=(const Gssapi &) = delete;

    protected:
        Response respond(const QByteArray &challenge) override
        {
            if (!m_firstSent) {
                m_firstSent = true;
                return { m_first, true };
            }
            OM_uint32 minor = 0;
            if (!m_established) {
                QByteArray token = challenge;
                gss_buffer_desc input { size_t(token.size()), token.data() };
                QByteArray output;
                const OM_uint32 major = initiate(&input, output, minor);
                if (GSS_ERROR(major))
                    throw MechanismFailure { QStringLiteral("Kerberos не принял ответа сервера: %1")
                                                 .arg(statusText(major, minor)) };
                return { output, !output.isEmpty() };
            }
            if (m_done)
                throw MechanismFailure { QStringLiteral("обмен Kerberos уже закончен") };
            // RFC 4752 §3.1: the server offers its security layers in four wrapped octets; the
            // client takes none (the connection's TLS, if any, protects what follows) and asks
            // for no other user than its ticket's.
            QByteArray wrapped = challenge;
            gss_buffer_desc input { size_t(wrapped.size()), wrapped.data() };
            gss_buffer_desc offer = GSS_C_EMPTY_BUFFER;
            OM_uint32 major = gss_unwrap(&minor, m_gss.context, &input, &offer, nullptr, nullptr);
            const QByteArray layers = GSS_ERROR(major) ? QByteArray() : bytes(offer);
            gss_release_buffer(&minor, &offer);
            if (layers.size() != 4 || (layers[0] & 1) == 0)
                throw MechanismFailure { QStringLiteral(
                    "сервер не предложил входа без защитного слоя Kerberos") };
            QByteArray choice("\x01\x00\x00\x00", 4);
            gss_buffer_desc plain { size_t(choice.size()), choice.data() };
            gss_buffer_desc sealed = GSS_C_EMPTY_BUFFER;
            major = gss_wrap(&minor, m_gss.context, 0, GSS_C_QOP_DEFAULT, &plain, nullptr, &sealed);
            const QByteArray answer = bytes(sealed);
            gss_release_buffer(&minor, &sealed);
            if (GSS_ERROR(major))
                throw MechanismFailure {
                    QStringLiteral("Kerberos не подписал ответа: %1").arg(statusText(major, minor))
                };
            m_done = true;
            return { answer, true };
        }

        bool finished() const override { return m_done; }

    private:
        // Whose ticket it is ("alice@EXAMPLE.ORG"); empty when it cannot be told.
        QString principal() const
        {
            OM_uint32 minor = 0;
            gss_name_t name = GSS_C_NO_NAME;
            if (m_gss.credential == GSS_C_NO_CREDENTIAL
                || GSS_ERROR(
                    gss_inquire_cred(&minor, m_gss.credential, &name, nullptr, nullptr, nullptr)))
                return {};
            gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
            const OM_uint32 major = gss_display_name(&minor, name, &text, nullptr);
            QString shown = GSS_ERROR(major) ? QString() : QString::fromUtf8(bytes(text));
            gss_release_buffer(&minor, &text);
            gss_release_name(&minor, &name);
            return shown;
        }

        OM_uint32 initiate(gss_buffer_t input, QByteArray &output, OM_uint32 &minor)
        {
            gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
            gss_OID_desc krb5 = *gss_mech_krb5;
            const OM_uint32 major = gss_init_sec_context(&minor, m_gss.credential, &m_gss.context,
                m_gss.target, &krb5, GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_INTEG_FLAG, 0,
                GSS_C_NO_CHANNEL_BINDINGS, input, nullptr, &token, nullptr, nullptr);
            output = bytes(token);
            OM_uint32 ignored = 0;
            gss_release_buffer(&ignored, &token);
            m_established = major == GSS_S_COMPLETE;
            return major;
        }

        // Released also when the constructor throws: members are destroyed then, the class's
        // own destructor does not run.
        struct Handles {
            gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
            gss_name_t target = GSS_C_NO_NAME;
            gss_ctx_id_t context = GSS_C_NO_CONTEXT;
            Handles() = default;
            Handles(const Handles &) = delete;
            Handles &operator=(const Handles &) = delete;
            ~Handles()
            {
                OM_uint32 minor = 0;
                if (context != GSS_C_NO_CONTEXT)
                    gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
                if (target != GSS_C_NO_NAME)
                    gss_release_name(&minor, &target);
                if (credential != GSS_C_NO_CREDENTIAL)
                    gss_release_cred(&minor, &credential);
            }
        };
        Handles m_gss;
        QByteArray m_service;
        QByteArray m_first; // the first token, made before anything is sent
        bool m_firstSent = false;
        bool m_established = false;
        bool m_done = false;
    };

} // namespace

std::unique_ptr<SignInMethod> makeGssapi(
    const QByteArray &sasl, const Credentials &credentials, bool initialResponse)
{
    return std::make_unique<Gssapi>(sasl, credentials, initialResponse);
}

} // namespace signin
