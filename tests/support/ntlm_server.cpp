/*
 * Answers a POP3 client's lines, passing decoded NTLM messages to Cyrus SASL and sending its
 * output back as base64. start() prepares the user database and one SASL connection, which later
 * calls to reply() use. reply() continues an exchange, begins one or hands the line on, depending
 * on m_exchange; finish() turns the SASL status into the POP3 answer and ends the exchange unless
 * another challenge is due.
 */
#include "ntlm_server.h"

#include "scripted_server.h"

#include <QFile>
#include <QTemporaryDir>

#include <sasl/sasl.h>

#include <cstring>

namespace {

// Cyrus SASL reads its options through this callback, for the whole process: the sasldb file of
// the server started last, and NTLM alone.
QByteArray &databasePath()
{
    // Static because option() gives the library a pointer into these bytes, which must stay valid
    // after the call.
    static QByteArray path;
    return path;
}

// SASL_FAIL for any other option leaves the library with its default. The caller may pass no
// length.
int option(void *, const char *, const char *name, const char **result, unsigned *length)
{
    if (std::strcmp(name, "sasldb_path") == 0)
        *result = databasePath().constData();
    else if (std::strcmp(name, "auxprop_plugin") == 0)
        *result = "sasldb";
    else if (std::strcmp(name, "mech_list") == 0)
        *result = "NTLM";
    else
        return SASL_FAIL;
    if (length)
        *length = unsigned(std::strlen(*result));
    return SASL_OK;
}
// The library keeps every callback as int (*)(); through void (*)(), which matches any type.
using Callback = int (*)();
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
const auto OptionCallback = reinterpret_cast<Callback>(reinterpret_cast<void (*)()>(&option));
const sasl_callback_t Callbacks[]
    = { { SASL_CB_GETOPT, OptionCallback, nullptr }, { SASL_CB_LIST_END, nullptr, nullptr } };

// The static runs sasl_server_init once per process, however many servers start. A failure is
// remembered too, and not retried.
bool libraryReady()
{
    static const bool ready = sasl_server_init(Callbacks, "pop3desk-tests") == SASL_OK;
    return ready;
}

} // namespace

NtlmServer::NtlmServer() = default;

NtlmServer::~NtlmServer()
{
    if (m_connection)
        sasl_dispose(&m_connection);
}

QString NtlmServer::start(const QByteArray &user, const QByteArray &password)
{
    m_directory = std::make_unique<QTemporaryDir>();
    if (!m_directory->isValid())
        return QStringLiteral("no temporary directory");
    // Set before libraryReady(), since the library can ask for sasldb_path from its initialisation
    // on.
    databasePath() = QFile::encodeName(m_directory->filePath(QStringLiteral("sasldb")));
    if (!libraryReady())
        return QStringLiteral("Cyrus SASL did not start");
    int status = sasl_server_new(
        "pop", "localhost", nullptr, nullptr, nullptr, Callbacks, 0, &m_connection);
    if (status != SASL_OK)
        return QStringLiteral("sasl_server_new: %1")
            .arg(QString::fromUtf8(sasl_errstring(status, nullptr, nullptr)));
    // SASL_SET_CREATE adds the user, whom the new database does not hold yet.
    status = sasl_setpass(m_connection, user.constData(), password.constData(),
        unsigned(password.size()), nullptr, 0, SASL_SET_CREATE);
    if (status != SASL_OK)
        return QStringLiteral("sasl_setpass: %1")
            .arg(QString::fromUtf8(sasl_errdetail(m_connection)));
    // Without this check a missing NTLM plugin would show only at the first sign-in.
    const char *mechanisms = nullptr;
    sasl_listmech(m_connection, nullptr, "", " ", "", &mechanisms, nullptr, nullptr);
    if (!mechanisms || std::strstr(mechanisms, "NTLM") == nullptr)
        return QStringLiteral("Cyrus SASL offers no NTLM (its NTLM plugin is in libsasl2-modules)");
    return {};
}

QByteArray NtlmServer::reply(const QByteArray &line)
{
    const char *out = nullptr;
    unsigned length = 0;
    int status = SASL_OK;
    // During an exchange every line is a response, even one that looks like a command.
    if (m_exchange) {
        if (line == "*") {
            m_exchange = false;
            return "-ERR Authentication aborted\r\n";
        }
        // Strict decoding: a stray character ends the exchange instead of being skipped and the
        // altered bytes reaching SASL.
        const auto decoded
            = QByteArray::fromBase64Encoding(line, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            m_exchange = false;
            return "-ERR Invalid base64 data in continued response\r\n";
        }
        status = sasl_server_step(m_connection, decoded.decoded.constData(),
            unsigned(decoded.decoded.size()), &out, &length);
    } else if (line == "AUTH NTLM" || line.startsWith("AUTH NTLM ")) {
        m_exchange = true;
        // A failed or cancelled attempt must not leave the name from an earlier sign-in.
        m_signedIn.clear();
        // RFC 5034 §4: "=" is an empty first message.
        const QByteArray first = line.mid(10);
        // The bare command has 9 characters, so mid(10) is empty and SASL gets a null pointer: no
        // first message. For "=" it gets a non-null pointer with length 0: an empty one.
        const QByteArray decoded = first == "=" ? QByteArray("") : QByteArray::fromBase64(first);
        status = sasl_server_start(m_connection, "NTLM",
            first.isEmpty() ? nullptr : decoded.constData(), unsigned(decoded.size()), &out,
            &length);
    } else {
        return ScriptedServer::pop3Replier(line);
    }
    return finish(status, out, length);
}

QByteArray NtlmServer::finish(int status, const char *out, unsigned length)
{
    // Leaves m_exchange set, so that reply() takes the next line as the response to this
    // challenge.
    if (status == SASL_CONTINUE)
        return "+ " + QByteArray(out, qsizetype(length)).toBase64() + "\r\n";
    m_exchange = false;
    if (status != SASL_OK)
        return "-ERR [AUTH] Authentication failed.\r\n";
    // The name belongs to the SASL connection; the assignment copies it into m_signedIn.
    const void *name = nullptr;
    if (sasl_getprop(m_connection, SASL_USERNAME, &name) == SASL_OK && name)
        m_signedIn = static_cast<const char *>(name);
    return "+OK Logged in.\r\n";
}
