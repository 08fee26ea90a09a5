// The event loop while a SCRAM sign-in computes its salted password: a program, not a test.
//
//     build-release/bench/signin_stall [--repeat N]
//
// For each iteration count, side by side in one run: "ours", a Login with SCRAM-SHA-256 against
// an in-process server on 127.0.0.1 that answers with that count, timed from the server's
// first message until the client's proof arrives, with the longest stall of the event loop
// meanwhile (a 5 ms timer that measures its own lateness); and "on the event loop", the same
// salted password computed inside one event, as a client without a thread of its own for it
// does, with the stall it causes. Median time, worst stall over the repeats.

#include "fake_view.h"
#include "pop3_session.h"
#include "scripted_server.h"
#include "signin/salted_password.h"
#include "stall_probe.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>
#include <vector>

namespace {

struct Figures {
    double ms = 0;
    double stallMs = 0;
};

QByteArray clientNonce(const QByteArray &authLine)
{
    const QByteArray message = QByteArray::fromBase64(authLine.mid(authLine.lastIndexOf(' ') + 1));
    return message.mid(message.indexOf(",r=") + 3);
}

const QByteArray Salt = QByteArray::fromBase64("QSXCR+Q6sek8bf92");

Figures ours(quint32 iterations)
{
    ScriptedServer server;
    if (!server.listen())
        qFatal("the server cannot listen");
    QElapsedTimer clock;
    QEventLoop loop;
    Figures figures;
    StallProbe stalls;
    server.setReplier([&](const QByteArray &line) -> QByteArray {
        if (line.startsWith("AUTH SCRAM-SHA-256 ")) {
            clock.start();
            stalls.start();
            return "+ "
                + ("r=" + clientNonce(line) + "srv,s=" + Salt.toBase64()
                    + ",i=" + QByteArray::number(iterations))
                      .toBase64()
                + "\r\n";
        }
        if (line.startsWith("Yz1iaXdz")) { // the client's proof
            figures.ms = clock.nsecsElapsed() / 1e6;
            stalls.stop();
            loop.quit();
        }
        return "-ERR that will do\r\n";
    });
    FakeView view;
    view.server = QStringLiteral("127.0.0.1");
    view.user = "user";
    view.pass = "pencil";
    view.signIn = { signin::Method::ScramSha256, true };
    Pop3Session::Options options;
    options.port = server.port();
    Pop3Session session(view, options);
    server.setGreeting("+OK ready\r\n");
    session.connectToServer();
    if (!server.waitForConnection())
        qFatal("no connection");
    session.login(view.pass);
    loop.exec();
    figures.stallMs = stalls.worstMs();
    return figures;
}

Figures onTheEventLoop(quint32 iterations)
{
    Figures figures;
    StallProbe stalls;
    QEventLoop loop;
    QElapsedTimer clock;
    stalls.start();
    QTimer::singleShot(StallProbeMs, &loop, [&] {
        clock.start();
        const QByteArray salted
            = signin::saltedPassword(QCryptographicHash::Sha256, "pencil", Salt, iterations);
        figures.ms = clock.nsecsElapsed() / 1e6;
        if (salted.isEmpty())
            qFatal("no salted password");
        // One more turn, so that the probe sees the stall.
        QTimer::singleShot(2 * StallProbeMs, &loop, &QEventLoop::quit);
    });
    loop.exec();
    stalls.stop();
    figures.stallMs = stalls.worstMs();
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption repeat(QStringLiteral("repeat"), QStringLiteral("Runs per count."),
        QStringLiteral("n"), QStringLiteral("3"));
    parser.addOption(repeat);
    parser.process(app);
    const int runs = std::max(1, parser.value(repeat).toInt());

    std::printf("| iterations | ours ms | ours longest stall ms | on the event loop ms | "
                "on the event loop longest stall ms |\n|---|---|---|---|---|\n");
    for (const quint32 iterations : { 4096u, 100000u, 1000000u, signin::MaxScramIterations }) {
        std::vector<double> oursMs, loopMs;
        double oursStall = 0, loopStall = 0;
        for (int run = 0; run < runs; ++run) {
            const Figures a = ours(iterations);
            const Figures b = onTheEventLoop(iterations);
            oursMs.push_back(a.ms);
            loopMs.push_back(b.ms);
            oursStall = std::max(oursStall, a.stallMs);
            loopStall = std::max(loopStall, b.stallMs);
        }
        std::printf("| %u | %.0f | %.1f | %.0f | %.0f |\n", iterations, median(oursMs), oursStall,
            median(loopMs), loopStall);
        std::fflush(stdout);
    }
    return 0;
}
