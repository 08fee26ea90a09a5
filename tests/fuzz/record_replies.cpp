// Records what the test Dovecot says during each sign-in, as seeds for fuzz_replies (see its
// input format there): the greeting, CAPA's reply and every reply to a sign-in line, the
// client's side being played by the program's own sign-in methods. Only the server's side is
// written, and of it no value that depends on the password: SCRAM's server signature becomes
// "{v}", the client's nonce at the head of SCRAM's "r=" becomes "{nonce}", so that the harness
// can fill both in for its own made-up password. Challenges are written decoded ("+= ").
//
//     cmake --build build --target record_replies
//     scripts/netns-run build/tests/fuzz/record_replies tests/fuzz/corpus-replies

#include "dovecot_server.h"
#include "signin/sign_in.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <stop_token>

namespace {

using signin::Method;

// Dovecot's token check (RFC 7662): "good-token" is alice's, any other token is not active.
class Introspection : public QObject {
public:
    Introspection()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *peer = m_server.nextPendingConnection()) {
                connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                    const QByteArray request = peer->peek(peer->bytesAvailable());
                    const qsizetype head = request.indexOf("\r\n\r\n");
                    if (head < 0)
                        return;
                    const QByteArray body = request.contains("good-token")
                        ? QByteArray(R"({"active":true,"sub":"alice"})")
                        : QByteArray(R"({"active":false})");
                    peer->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Connection: close\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    peer->disconnectFromHost();
                });
                connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const
    {
        return QUrl(QStringLiteral("http://dovecot:secret@127.0.0.1:%1/introspect")
                        .arg(m_server.serverPort()));
    }

private:
    QTcpServer m_server;
};

// One line from the server with its CR LF, or empty after ten seconds of silence.
QByteArray readLine(QTcpSocket &socket)
{
    while (!socket.canReadLine()) {
        QEventLoop loop;
        QObject::connect(&socket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        if (!socket.canReadLine() && socket.state() != QAbstractSocket::ConnectedState)
            return {};
        if (!socket.canReadLine() && socket.bytesAvailable() == 0)
            return {};
    }
    return socket.readLine();
}

// A challenge line as the seed holds it: decoded where it is text, the password's traces
// replaced.
QByteArray seedLine(const QByteArray &line, const QByteArray &clientNonce)
{
    if (!line.startsWith("+ "))
        return line;
    const QByteArray decoded = QByteArray::fromBase64(line.mid(2).trimmed());
    for (const char c : decoded)
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return line;
    QList<QByteArray> parts = decoded.split(',');
    for (QByteArray &part : parts) {
        if (part.startsWith("v="))
            part = "v={v}";
        else if (part.startsWith("r=") && !clientNonce.isEmpty())
            part.replace(clientNonce, "{nonce}");
    }
    return "+= " + parts.join(',') + "\r\n";
}

// One sign-in against the server; returns the seed, or empty when the exchange went wrong.
QByteArray record(Method method, bool initialResponse, const QByteArray &secret)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), 110);
    if (!socket.waitForConnected(5000))
        return {};
    QByteArray seed;
    int index = 0;
    for (const Method m : signin::AllMethods) {
        if (m == method)
            break;
        ++index;
    }
    seed += char(index);
    seed += char((initialResponse ? 1 : 0) | 2);
    const QByteArray greeting = readLine(socket);
    seed += greeting + '\0';
    socket.write("CAPA\r\n");
    for (QByteArray line = readLine(socket);; line = readLine(socket)) {
        seed += line;
        if (line.isEmpty() || line == ".\r\n" || (seed.endsWith(line) && line.startsWith("-ERR")))
            break;
    }
    seed += '\0';
    const signin::Credentials credentials { "alice", secret, greeting.trimmed(), "127.0.0.1", 110 };
    std::unique_ptr<signin::SignInMethod> signIn;
    try {
        signIn = signin::start(method, credentials, initialResponse);
    } catch (...) {
        return seed; // APOP without a stamp: the greeting and CAPA only
    }
    QByteArray clientNonce;
    auto send = [&](const signin::Line &line) {
        const QByteArray payload = line.text.mid(line.text.lastIndexOf(' ') + 1);
        const QByteArray decoded = QByteArray::fromBase64(payload);
        if (clientNonce.isEmpty() && decoded.contains(",r="))
            clientNonce = decoded.mid(decoded.indexOf(",r=") + 3);
        socket.write(line.text + "\r\n");
    };
    send(signIn->opening());
    if (signIn->paced()) {
        seed += readLine(socket) + '\0';
        send(signIn->onReply({}).line);
        seed += readLine(socket);
        return seed;
    }
    for (int step = 0; step < 10; ++step) {
        const QByteArray line = readLine(socket);
        if (line.isEmpty())
            return {};
        seed += seedLine(line, clientNonce) + '\0';
        signin::Step next = signIn->onReply(line.trimmed());
        while (next.kind == signin::Step::Kind::Work)
            next = signIn->resume(next.work(std::stop_token()));
        if (next.kind != signin::Step::Kind::Send)
            break;
        send(next.line);
    }
    seed.chop(1);
    return seed;
}

struct Row {
    const char *name;
    Method method;
    bool initialResponse;
    const char *secret; // "" for the server's test password
};

constexpr Row Rows[] = {
    { "user-pass", Method::UserPass, false, "" },
    { "apop", Method::Apop, false, "" },
    { "plain", Method::Plain, false, "" },
    { "plain-initial", Method::Plain, true, "" },
    { "login", Method::Login, false, "" },
    { "login-initial", Method::Login, true, "" },
    { "login-refused", Method::Login, false, "wrong" },
    { "cram-md5", Method::CramMd5, false, "" },
    { "scram-sha-1", Method::ScramSha1, false, "" },
    { "scram-sha-1-initial", Method::ScramSha1, true, "" },
    { "scram-sha-256", Method::ScramSha256, false, "" },
    { "scram-sha-256-initial", Method::ScramSha256, true, "" },
    { "scram-sha-256-refused", Method::ScramSha256, true, "wrong" },
    { "xoauth2", Method::XOAuth2, true, "good-token" },
    { "xoauth2-refused", Method::XOAuth2, false, "expired-token" },
    { "oauthbearer", Method::OAuthBearer, true, "good-token" },
    { "oauthbearer-refused", Method::OAuthBearer, true, "expired-token" },
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: record_replies CORPUS-DIRECTORY\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    Introspection introspection;
    bool ok = true;
    // With APOP's stamp in the greeting and OAuth2 offered, then a plain greeting.
    for (const bool stamped : { true, false }) {
        DovecotServer dovecot;
        dovecot.setApop(stamped);
        if (stamped)
            dovecot.setOAuth2Introspection(introspection.url());
        if (const QString failure = dovecot.start({}); !failure.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(failure));
            return 1;
        }
        for (const Row &row : Rows) {
            const bool oauth = row.method == Method::XOAuth2 || row.method == Method::OAuthBearer;
            if (!stamped && oauth)
                continue;
            if (!stamped && row.method != Method::Apop && row.method != Method::Plain)
                continue;
            const QByteArray secret
                = *row.secret ? QByteArray(row.secret) : dovecot.password().toUtf8();
            const QByteArray seed = record(row.method, row.initialResponse, secret);
            const QString name = QString::fromLatin1(row.name)
                + (stamped ? QString() : QStringLiteral("-no-stamp"));
            if (seed.isEmpty() || seed.contains(dovecot.password().toUtf8())) {
                std::fprintf(stderr, "%s: no exchange recorded\n", qPrintable(name));
                ok = false;
                continue;
            }
            QFile file(out.filePath(name));
            if (!file.open(QIODevice::WriteOnly) || file.write(seed) != seed.size())
                ok = false;
        }
        dovecot.stop();
    }
    return ok ? 0 : 1;
}
