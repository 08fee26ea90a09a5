// A long day: the program's window runs Connect, Login, LIST, "обработать список", RETR and
// QUIT against a real Dovecot server over and over, in clear and over POP3S, and prints the
// process's resident memory, its open descriptors and its live Qt objects every 100 cycles.
// What a cycle leaves behind shows as a rise from one line to the next.
//
//   pop3soak [--cycles 1000] [--every 100]
//
// Run it inside a private network namespace (scripts/soak.sh does): Dovecot listens on
// 127.0.0.1:110 and :995 there. The login wait is one step of 10 ms. It never fails a build;
// it ends with a non-zero status only when a cycle goes wrong (an error report, a reply that
// never comes).

#include "Main.h"
#include "dovecot_server.h"

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QtCore/private/qhooks_p.h>

#include <atomic>
#include <cstdio>

namespace {

// Every QObject made and destroyed in the process, counted through Qt's object hooks.
std::atomic<qint64> liveObjects { 0 };

void installObjectCounter()
{
    qtHookData[QHooks::AddQObject]
        = reinterpret_cast<quintptr>(+[](QObject *) { liveObjects.fetch_add(1); });
    qtHookData[QHooks::RemoveQObject]
        = reinterpret_cast<quintptr>(+[](QObject *) { liveObjects.fetch_sub(1); });
}

qint64 residentKb()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

qint64 openDescriptors()
{
    return qint64(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot).size());
}

QByteArray message(int number, int lines)
{
    QByteArray m
        = "From: bob@example.org\r\nSubject: message " + QByteArray::number(number) + "\r\n\r\n";
    for (int i = 1; i <= lines; ++i)
        m += "line " + QByteArray::number(i) + " of message " + QByteArray::number(number) + "\r\n";
    return m;
}

class Soak {
public:
    Soak(const DovecotServer &server, bool tls)
        : m_window(options(server))
    {
        TForm1::FileDialogs dialogs = TForm1::standardFileDialogs();
        dialogs.showError
            = [this](QWidget *, const QString &, const QString &text) { m_reports.append(text); };
        m_window.setFileDialogs(dialogs);
        (tls ? m_window.actionPop3s : m_window.actionPlain)->trigger();
        m_window.edPOPServer->setText(QStringLiteral("127.0.0.1"));
        m_window.edLogin->setText(server.user());
        m_window.edPassword->setText(server.password());
        m_window.show();
    }

    // One cycle; "" when it went as it should, or what went wrong.
    QString cycle()
    {
        m_window.btnClear->click();
        m_window.btnConnect->click();
        if (!waitFor("ready."))
            return failure("no greeting");
        m_window.btnLogin->click();
        if (!waitFor("Logged in."))
            return failure("no login");
        m_window.btnList->click();
        if (!waitForEnd())
            return failure("no reply to LIST");
        m_window.Button1->click();
        m_window.cbMailes->setCurrentIndex(1);
        m_window.btnMail->click();
        if (!waitFor("line 40 of message 2\r\n.\r\n"))
            return failure("no reply to RETR");
        m_window.btnLogOut->click();
        if (!QTest::qWaitFor([&] { return !m_window.ClientSocket1->isActive(); }, 10000))
            return failure("the server did not close after QUIT");
        return m_reports.isEmpty() ? QString() : failure("an error report");
    }

private:
    static Pop3Session::Options options(const DovecotServer &server)
    {
        Pop3Session::Options o;
        o.port = server.port();
        o.tlsPort = server.tlsPort();
        o.extraCaCertificates = { server.caCertificate() };
        o.loginWaitSteps = 1;
        o.loginWaitStepMs = 10;
        return o;
    }
    QByteArray record() { return m_window.session().transcript().bytes(); }
    bool waitFor(const QByteArray &bytes)
    {
        return QTest::qWaitFor([&] { return record().contains(bytes); }, 10000);
    }
    bool waitForEnd()
    {
        return QTest::qWaitFor([&] { return record().endsWith(".\r\n\r\n"); }, 10000);
    }
    QString failure(const char *what)
    {
        return QStringLiteral("%1; reports: %2; transcript:\n%3")
            .arg(QLatin1String(what), m_reports.join(QStringLiteral(" | ")),
                QString::fromLatin1(record().right(2000)));
    }

    TForm1 m_window;
    QStringList m_reports;
};

} // namespace

int main(int argc, char **argv)
{
    installObjectCounter();
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({
        { QStringLiteral("cycles"), QStringLiteral("Cycles per mode."), QStringLiteral("n"),
            QStringLiteral("1000") },
        { QStringLiteral("every"), QStringLiteral("Print a line every n cycles."),
            QStringLiteral("n"), QStringLiteral("100") },
    });
    parser.addHelpOption();
    parser.process(app);
    const int cycles = std::max(1, parser.value(QStringLiteral("cycles")).toInt());
    const int every = std::max(1, parser.value(QStringLiteral("every")).toInt());

    DovecotServer server;
    const QString failure
        = server.start({ message(1, 10), message(2, 40) }, DovecotServer::Certificate::Trusted);
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "Dovecot did not start: %s\n", qPrintable(failure));
        return 2;
    }

    std::printf("| mode | cycle | resident KiB | descriptors | Qt objects | ms per cycle |\n"
                "|---|---|---|---|---|---|\n");
    for (const bool tls : { false, true }) {
        Soak soak(server, tls);
        QElapsedTimer clock;
        clock.start();
        for (int i = 1; i <= cycles; ++i) {
            const QString wrong = soak.cycle();
            if (!wrong.isEmpty()) {
                std::fprintf(
                    stderr, "cycle %d (%s): %s\n", i, tls ? "POP3S" : "clear", qPrintable(wrong));
                return 1;
            }
            if (i % every == 0 || i == cycles) {
                // Objects deleted later (deleteLater) go before the count.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                std::printf("| %s | %d | %lld | %lld | %lld | %.1f |\n", tls ? "POP3S" : "clear", i,
                    residentKb(), openDescriptors(), qint64(liveObjects.load()),
                    double(clock.elapsed()) / every);
                std::fflush(stdout);
                clock.restart();
            }
        }
    }
    return 0;
}
