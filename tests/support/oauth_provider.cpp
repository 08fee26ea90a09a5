/*
 * Runs a Node.js script as a child process and talks to it over HTTP. start() writes a JSON
 * configuration into a temporary directory, launches the script and spins a local event loop until
 * a line of its output gives the port, from which the endpoint URLs are built. introspect() and
 * revoke() send their forms through postForm(), which blocks in the same way. These calls report
 * failure as text, and an empty string means success. What the child prints gathers in m_output,
 * which outlives the process.
 */
#include "oauth_provider.h"

#include "child_process.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

#include <csignal>

namespace {

constexpr int StartTimeoutMs = 30000;
constexpr int StopTimeoutMs = 10000;
constexpr int RequestTimeoutMs = 10000;

const QString IntrospectionClient = QStringLiteral("dovecot");
const QString IntrospectionSecret = QStringLiteral("introspect-7f3a");

QString providerDirectory() { return QStringLiteral(POP3DESK_OAUTH_PROVIDER_DIR); }

// Posts a form to `url` and waits for the answer; returns "" and the body, or why it failed.
QString postForm(const QUrl &url, const QUrlQuery &form, QByteArray *body)
{
    // The reply is a child of this manager, so one still unfinished at the deadline goes away when
    // the function returns.
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkReply *reply = manager.post(request, form.toString(QUrl::FullyEncoded).toUtf8());
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(RequestTimeoutMs);
    // Returns at the answer or at the deadline, whichever comes first; isFinished() below tells
    // which.
    loop.exec();
    // Deletion waits for an event loop to run again, so the reply can still be read below.
    reply->deleteLater();
    if (!reply->isFinished())
        return QStringLiteral("no answer from %1 within %2 ms")
            .arg(url.path())
            .arg(RequestTimeoutMs);
    *body = reply->readAll();
    // HTTP error statuses count as errors here too. The body has been read already, so the message
    // can quote the server's explanation, and the caller's buffer is filled even on failure.
    if (reply->error() != QNetworkReply::NoError)
        return QStringLiteral("%1: %2 %3")
            .arg(url.path(), reply->errorString(), QString::fromUtf8(*body));
    return {};
}

} // namespace

// Defined here because the header only declares QProcess and QTemporaryDir, and unique_ptr needs
// the full types to destroy them.
OAuthProvider::OAuthProvider() = default;

// Gives the child a chance to end in order, while the directory with its configuration still
// exists.
OAuthProvider::~OAuthProvider() { stop(); }

QString OAuthProvider::start(const Options &options)
{
    // The directory marks a used object. stop() leaves it in place, so a stopped provider cannot
    // be started again, while a start that failed on the checks for Node.js or the packages can be
    // repeated.
    if (m_directory)
        return QStringLiteral("OAuthProvider::start called twice");
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        return QStringLiteral("Node.js is not installed (scripts/deps.sh installs it)");
    const QString script = providerDirectory() + QStringLiteral("/provider.mjs");
    if (!QFile::exists(providerDirectory() + QStringLiteral("/node_modules/oidc-provider")))
        return QStringLiteral("the provider's npm packages are not installed in %1 "
                              "(scripts/deps.sh runs npm ci there)")
            .arg(providerDirectory());

    m_directory = std::make_unique<QTemporaryDir>(
        QDir::tempPath() + QStringLiteral("/pop3desk-oauth-XXXXXX"));
    if (!m_directory->isValid())
        return QStringLiteral("cannot make a temporary directory: %1")
            .arg(m_directory->errorString());
    // Kept for revoke(), which must send the same client secret.
    m_options = options;
    QJsonObject configuration {
        { QStringLiteral("accessTokenLifetime"), options.accessTokenLifetime },
        { QStringLiteral("refreshTokenLifetime"), options.refreshTokenLifetime },
        { QStringLiteral("nativeClient"), clientId() },
        { QStringLiteral("introspectionClient"), IntrospectionClient },
        { QStringLiteral("introspectionSecret"), IntrospectionSecret },
        { QStringLiteral("resource"), QStringLiteral("urn:pop3desk:pop3") },
        { QStringLiteral("scope"), QStringLiteral("pop") },
        { QStringLiteral("user"), user() },
        { QStringLiteral("password"), password() },
    };
    // An empty option is left out of the JSON altogether instead of being written as an empty
    // string.
    if (!options.clientSecret.isEmpty())
        configuration.insert(QStringLiteral("clientSecret"), options.clientSecret);
    if (!options.tokenContentType.isEmpty())
        configuration.insert(QStringLiteral("tokenContentType"), options.tokenContentType);
    const QString configPath = m_directory->filePath(QStringLiteral("provider.json"));
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(configuration).toJson()) < 0)
        return QStringLiteral("cannot write %1").arg(configPath);
    // Closing flushes the buffered text, so the child finds the whole file when it starts.
    file.close();

    m_process = std::make_unique<QProcess>();
    m_process->setWorkingDirectory(providerDirectory());
    dieWithTest(*m_process, SIGTERM);
    m_process->start(node, { script, configPath });

    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(m_process.get(), &QProcess::finished, &loop, &QEventLoop::quit);
    // A program that cannot be launched emits this signal but not finished(); without it the wait
    // would last until the deadline.
    QObject::connect(m_process.get(), &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    // The handler captures locals by reference. With the loop as context object it is disconnected
    // when start() returns; later output is fetched by output() and stop().
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, &loop, [&] {
        // Whole lines only, so a port number split over two reads is not cut short.
        while (m_process->canReadLine()) {
            const QByteArray line = m_process->readLine();
            m_output += line;
            if (line.startsWith("listening ")) {
                // Skips the ten characters of "listening ", so "listening 4321" gives 4321. Text
                // that is no port number gives 0, which counts as a failed start below.
                m_port = line.mid(10).trimmed().toUShort();
                loop.quit();
            }
        }
    });
    deadline.start(StartTimeoutMs);
    loop.exec();
    // A known port is the one sign of success, whichever event ended the loop.
    if (m_port != 0)
        return {};
    // Must be worked out before stop(), which ends and discards the process whose state and exit
    // code are asked here.
    const QString why = m_process->state() == QProcess::NotRunning
        ? QStringLiteral("the provider ended (exit code %1)").arg(m_process->exitCode())
        : QStringLiteral("the provider did not serve within %1 ms").arg(StartTimeoutMs);
    // Also moves the remaining output into m_output, so that output() can return it without a
    // process.
    stop();
    return why + QStringLiteral("\n--- its output ---\n") + QString::fromUtf8(output());
}

void OAuthProvider::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // Asks politely first and waits up to 10 seconds. A child that ignores the request is
        // killed, with a second wait of the same length.
        m_process->terminate();
        if (!m_process->waitForFinished(StopTimeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(StopTimeoutMs);
        }
    }
    // Has to come before the reset, which discards unread output along with the process. m_port is
    // left alone, so the URLs keep their meaning after a stop.
    m_output += m_process->readAllStandardOutput() + m_process->readAllStandardError();
    m_process.reset();
}

bool OAuthProvider::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QUrl OAuthProvider::issuer() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

QUrl OAuthProvider::authorizationEndpoint() const
{
    return issuer().resolved(QUrl(QStringLiteral("/auth")));
}

QUrl OAuthProvider::tokenEndpoint() const
{
    return issuer().resolved(QUrl(QStringLiteral("/token")));
}

QUrl OAuthProvider::revocationEndpoint() const
{
    return issuer().resolved(QUrl(QStringLiteral("/token/revocation")));
}

QUrl OAuthProvider::introspectionUrl() const
{
    QUrl url = issuer().resolved(QUrl(QStringLiteral("/token/introspection")));
    url.setUserName(IntrospectionClient);
    url.setPassword(IntrospectionSecret);
    return url;
}

QString OAuthProvider::clientId() const { return QStringLiteral("pop3desk-tests"); }

QString OAuthProvider::scope() const { return QStringLiteral("pop offline_access"); }

QString OAuthProvider::user() const { return QStringLiteral("alice"); }

QString OAuthProvider::password() const { return QStringLiteral("through-the-looking-glass"); }

QString OAuthProvider::introspect(const QByteArray &token, bool *active) const
{
    QUrlQuery form;
    // QUrlQuery would pass a plus sign in the token through as it is, and the server would decode
    // it as a space.
    form.addQueryItem(QStringLiteral("token"), QString::fromLatin1(token.toPercentEncoding()));
    form.addQueryItem(QStringLiteral("client_id"), IntrospectionClient);
    form.addQueryItem(QStringLiteral("client_secret"), IntrospectionSecret);
    QUrl url = introspectionUrl();
    // The credentials already travel as form fields, so they are taken out of the URL.
    url.setUserInfo({});
    QByteArray body;
    if (QString failed = postForm(url, form, &body); !failed.isEmpty())
        return failed;
    // A body that is not a JSON object ends up as an undefined value here and is reported below.
    // *active is written only on success.
    const QJsonValue value = QJsonDocument::fromJson(body).object().value(QStringLiteral("active"));
    if (!value.isBool())
        return QStringLiteral("the introspection answer has no \"active\"");
    *active = value.toBool();
    return {};
}

QString OAuthProvider::revoke(const QByteArray &token) const
{
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("token"), QString::fromLatin1(token.toPercentEncoding()));
    form.addQueryItem(QStringLiteral("client_id"), clientId());
    // A client without a secret identifies itself by its id alone.
    if (!m_options.clientSecret.isEmpty())
        form.addQueryItem(QStringLiteral("client_secret"),
            QString::fromLatin1(m_options.clientSecret.toUtf8().toPercentEncoding()));
    QByteArray body;
    // The body of a successful answer is dropped; only success or failure counts.
    return postForm(revocationEndpoint(), form, &body);
}

QByteArray OAuthProvider::output() const
{
    // Reading drains the process's buffers, so the text is added to m_output for the next call to
    // find, which is why that member is mutable. Within one call standard output comes before
    // standard error, whatever order they were printed in.
    if (m_process)
        m_output += m_process->readAllStandardOutput() + m_process->readAllStandardError();
    return m_output;
}
