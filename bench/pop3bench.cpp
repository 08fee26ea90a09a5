// Measures how the transcript takes a large RETR reply from a real Dovecot server.
//
//   pop3bench [--sizes 20,40,80,160] [--list 1000000] [--repeat N] [--progress]
//
// Run it inside a private network namespace (scripts/bench.sh does): it starts Dovecot on
// 127.0.0.1:110 with one message per size (MiB, 76-character base64 lines), then for each size
// runs, side by side (and then the same for LIST of a mailbox of --list messages, from a Dovecot
// of its own):
//   ours   a fresh process: the real Pop3Session and a TranscriptMemo sized and set in the font
//          of the program's window; the time from retrieve() until the block holding the reply's
//          terminating ".\r\n" is in the record and LineCount() is current, the event loop's
//          longest stall meanwhile, and the process's peak resident memory; then, with the
//          reply in the pane, a character typed at the end and a word found near the end;
//   floor  a fresh process: the same blocks, byte for byte and cut the same way, appended one
//          per event-loop turn to the same kind of pane with no row counting;
//   curl   curl fetching the same message from the same server.
// With --progress it then times ours again for each size, with the long reply's progress on
// ("Вид / Ход длинного ответа") and off in turn, and prints the two side by side.
// The children are this program again (--child ...). It prints a table; it never fails a build.
//
//   pop3bench --append 20
//
// needs no server: it appends that many MiB of 76-character lines in 64 KiB blocks, in fresh
// processes side by side: to the record alone; to the record and the pane with no row counting;
// and with the rows counted after every block, as reply intake does.

#include "Main.h"
#include "bench_driver.h"
#include "dovecot_server.h"
#include "fake_view.h"
#include "pane_answers.h"
#include "pop3_session.h"
#include "reply_timings_view.h"
#include "stall_probe.h"
#include "transcript.h"
#include "transcript_memo.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDataStream>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMainWindow>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

namespace {

// The font of the program's window.
QFont windowFont() { return TForm1::windowFont(); }

qint64 statusKb(const char *key)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Runs the event loop until quit() or the timeout. QTest::qWaitFor would not do here: it sleeps
// between rounds of events, which would show up as stalls and slow the intake down.
class Loop {
public:
    bool run(int timeoutMs)
    {
        QTimer::singleShot(timeoutMs, &m_loop, [this] { m_loop.exit(1); });
        return m_loop.exec() == 0;
    }
    void quit() { m_loop.exit(0); }

private:
    QEventLoop m_loop;
};

// The last n bytes of the block that was appended last: the record ends with it and a CR LF.
QByteArray lastBlockTail(const Transcript &t, qsizetype n)
{
    QByteArray s;
    for (int i = t.lines() - 1; i >= 0; --i) {
        s.prepend(t.line(i));
        if (s.size() >= n + 2)
            break;
        if (i > 0)
            s.prepend("\r\n");
    }
    return s.chopped(2).right(n);
}

struct Replay {
    QByteArray prefix; // the record right after retrieve() returned
    QList<qint64> blockSizes;
    QByteArray reply; // every block, one after another
};

void printResult(const QList<std::pair<const char *, double>> &values)
{
    QByteArray line = "RESULT";
    for (const auto &[key, value] : values)
        line += ' ' + QByteArray(key) + '=' + QByteArray::number(value, 'f', 3);
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// The real session against Dovecot: RETR of message `number`, or LIST when `number` is 0.
int runOurs(int number, const QString &user, const QString &password, const QString &dumpPath,
    bool progress)
{
    const bool list = number == 0;
    FakeView view;
    view.server = QStringLiteral("127.0.0.1");
    view.user = user.toLatin1();
    view.pass = password.toLatin1();
    Pop3Session::Options options;
    options.loginWaitSteps = 1;
    options.loginWaitStepMs = 10;
    Pop3Session session(view, options);
    Transcript &t = session.transcript();
    TranscriptMemo memo;
    setUpPane(memo);
    memo.setTranscript(&t);
    // The window's progress, over the same pane, looking at the session as the window does.
    QMainWindow host;
    QMenu viewMenu;
    ReplyTimingsView timingsView(host, &viewMenu, &memo, session.timings());
    timingsView.progressAction()->setChecked(progress);

    session.connectToServer();
    if (!QTest::qWaitFor([&] { return t.bytes().contains("+OK"); }, 10000))
        qFatal("no greeting: %s", t.bytes().constData());
    session.login(view.pass);
    if (!QTest::qWaitFor([&] { return t.bytes().contains("Logged in"); }, 10000))
        qFatal("no login: %s", t.bytes().constData());
    if (!view.reports.isEmpty())
        qFatal("error report: %s", qPrintable(view.reports.join(u'\n')));

    // Runs right after the session has taken each block in.
    QList<qint64> blockSizes;
    QByteArray tail;
    QByteArray prefix;
    qsizetype sizeBefore = 0;
    // LIST's first block clears the record: the reply starts afresh.
    QObject::connect(&t, &Transcript::cleared, &session, [&] {
        prefix.clear();
        sizeBefore = 0;
    });
    bool done = false;
    Loop finished;
    qint64 doneNs = 0;
    QElapsedTimer clock;
    QObject::connect(&session.socket(), &ClientSocket::readyRead, &session, [&] {
        const qint64 block = t.size() - sizeBefore - 2;
        sizeBefore = t.size();
        blockSizes.append(block);
        tail = (tail + lastBlockTail(t, std::min<qint64>(block, 5))).right(5);
        if (tail == "\r\n.\r\n" && !done && session.LineCount() == t.lineCount()) {
            doneNs = clock.nsecsElapsed();
            done = true;
            finished.quit();
        }
    });

    const qint64 rssBefore = statusKb("VmRSS:");
    StallProbe stalls;
    view.selector = QByteArray::number(number);
    stalls.start();
    clock.start();
    if (list)
        session.list();
    else
        session.retrieve();
    prefix = t.bytes();
    sizeBefore = t.size();
    tail = "\r\n";
    if (!done && !finished.run(900000))
        qFatal("the reply never ended");
    stalls.stop();
    const qint64 hwm = statusKb("VmHWM:");
    if (!view.reports.isEmpty())
        qFatal("error report: %s", qPrintable(view.reports.join(u'\n')));
    const PaneAnswers answers = list ? PaneAnswers {} : paneAnswers(memo, t);

    if (!dumpPath.isEmpty()) {
        const QByteArray record = t.bytes();
        Replay r { prefix, blockSizes, {} };
        qsizetype at = prefix.size();
        for (const qint64 size : blockSizes) {
            r.reply += record.mid(at, size);
            at += size + 2;
        }
        QFile file(dumpPath);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(dumpPath));
        QDataStream out(&file);
        out << r.prefix << r.blockSizes << r.reply;
    }
    printResult(
        { { "ms", doneNs / 1e6 }, { "stall_ms", stalls.worstMs() }, { "hwm_kb", double(hwm) },
            { "rss_before_kb", double(rssBefore) }, { "blocks", double(blockSizes.size()) },
            { "lines", double(t.lines()) }, { "line_count", double(session.LineCount()) },
            { "type_ms", answers.typeMs }, { "find_ms", answers.findMs },
            { "resize_ms", answers.resizeMs }, { "reply_bytes", double(t.size() - prefix.size()) },
            { "resize_stall_ms", answers.resizeStallMs }, { "extend_ms", answers.extendMs } });
    return 0;
}

struct Fed {
    double ms;
    double stallMs;
};

// Appends bytes to the transcript in blocks of the given sizes, one block per turn of the event
// loop, running after() after each: the time it took and the loop's longest stall.
Fed feed(Transcript &t, const QByteArray &bytes, const QList<qint64> &sizes,
    const std::function<void()> &after = {})
{
    StallProbe stalls;
    QElapsedTimer clock;
    qsizetype at = 0;
    qsizetype next = 0;
    Loop finished;
    QTimer feeder;
    feeder.setInterval(0);
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        if (next >= sizes.size()) {
            feeder.stop();
            finished.quit();
            return;
        }
        const qint64 size = sizes.at(next++);
        t.appendBlock(bytes.mid(at, size));
        at += size;
        if (after)
            after();
    });
    stalls.start();
    clock.start();
    feeder.start();
    if (!finished.run(900000))
        qFatal("the blocks were never all appended");
    const double ms = clock.nsecsElapsed() / 1e6;
    stalls.stop();
    return { ms, stalls.worstMs() };
}

// The same blocks into the same kind of pane, with no row counting and no socket.
int runFloor(const QString &dumpPath)
{
    Replay r;
    {
        QFile file(dumpPath);
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", qPrintable(dumpPath));
        QDataStream in(&file);
        in >> r.prefix >> r.blockSizes >> r.reply;
    }
    Transcript t;
    TranscriptMemo memo;
    setUpPane(memo);
    memo.setTranscript(&t);
    t.setRowMeter(nullptr);
    t.replaceLines(0, t.lines(), r.prefix);

    const qint64 rssBefore = statusKb("VmRSS:");
    const Fed fed = feed(t, r.reply, r.blockSizes);
    printResult({ { "ms", fed.ms }, { "stall_ms", fed.stallMs },
        { "hwm_kb", double(statusKb("VmHWM:")) }, { "rss_before_kb", double(rssBefore) },
        { "blocks", double(r.blockSizes.size()) }, { "lines", double(t.lines()) } });
    return 0;
}

// Appends `mib` MiB of 76-character lines in 64 KiB blocks. mode: "record" (no pane), "pane"
// (pane, no row counting) or "counted" (pane, rows counted after every block).
int runAppend(const QString &mode, int mib)
{
    const QByteArray message = makeMessage(mib * MiB, 7);
    constexpr qsizetype Block = qsizetype(64) * 1024;
    Transcript t;
    std::optional<TranscriptMemo> memo;
    if (mode != QLatin1String("record")) {
        memo.emplace();
        setUpPane(*memo);
        memo->setTranscript(&t);
        if (mode == QLatin1String("pane"))
            t.setRowMeter(nullptr);
    }
    QList<qint64> sizes;
    for (qsizetype at = 0; at < message.size(); at += Block)
        sizes.append(std::min(Block, message.size() - at));
    const qint64 rssBefore = statusKb("VmRSS:");
    qint64 count = 0;
    const Fed fed = feed(t, message, sizes, [&] { count = t.lineCount(); });
    printResult(
        { { "ms", fed.ms }, { "stall_ms", fed.stallMs }, { "hwm_kb", double(statusKb("VmHWM:")) },
            { "rss_before_kb", double(rssBefore) }, { "line_count", double(count) } });
    return 0;
}

int runAppendDriver(int mib)
{
    std::printf("\nAppending %d MiB of 76-character lines in 64 KiB blocks, one block per turn "
                "of the event loop; pane 408 x 515, %s %dpx\n\n",
        mib, qPrintable(windowFont().family()), windowFont().pixelSize());
    std::printf(
        "| what | ms | longest stall ms | peak RSS MiB | LineCount |\n|---|---|---|---|---|\n");
    const std::pair<const char *, const char *> modes[] = { { "record", "record only" },
        { "pane", "record + pane, no counting" }, { "counted", "record + pane, rows counted" } };
    for (const auto &[mode, title] : modes) {
        const auto r = runChild(
            { QStringLiteral("--child"), QStringLiteral("append"), QStringLiteral("--mode"),
                QString::fromLatin1(mode), QStringLiteral("--append"), QString::number(mib) });
        if (!r)
            return 0;
        std::printf("| %s | %.0f | %.1f | %.0f | %.0f |\n", title, r->value("ms"),
            r->value("stall_ms"), r->value("hwm_kb") / 1024, r->value("line_count"));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The driver needs the font database too, for the table's heading.
    auto app = std::make_unique<QApplication>(argc, argv);

    QCommandLineParser parser;
    parser.addOptions({
        { QStringLiteral("sizes"), QStringLiteral("Message sizes in MiB."), QStringLiteral("list"),
            QStringLiteral("20,40,80,160") },
        { QStringLiteral("list"), QStringLiteral("Messages in the LIST mailbox (0: no LIST)."),
            QStringLiteral("n"), QStringLiteral("1000000") },
        { QStringLiteral("before"),
            QStringLiteral("pop3bench built from an earlier tree: each case is run by it too."),
            QStringLiteral("path") },
        { QStringLiteral("repeat"), QStringLiteral("Runs per size."), QStringLiteral("n"),
            QStringLiteral("1") },
        { QStringLiteral("child"), QStringLiteral("Internal: ours or floor."),
            QStringLiteral("mode") },
        { QStringLiteral("number"), QStringLiteral("Internal."), QStringLiteral("n") },
        { QStringLiteral("user"), QStringLiteral("Internal."), QStringLiteral("name") },
        { QStringLiteral("password"), QStringLiteral("Internal."), QStringLiteral("word") },
        { QStringLiteral("dump"), QStringLiteral("Internal."), QStringLiteral("path") },
        { QStringLiteral("append"), QStringLiteral("Append this many MiB without a server."),
            QStringLiteral("mib") },
        { QStringLiteral("mode"), QStringLiteral("Internal."), QStringLiteral("mode") },
        { QStringLiteral("progress"),
            QStringLiteral("Also time each RETR with the long reply's progress on and off.") },
    });
    parser.addHelpOption();
    parser.process(*app);

    if (parser.value(QStringLiteral("child")) == QStringLiteral("append"))
        return runAppend(
            parser.value(QStringLiteral("mode")), parser.value(QStringLiteral("append")).toInt());
    if (parser.isSet(QStringLiteral("append")))
        return runAppendDriver(parser.value(QStringLiteral("append")).toInt());
    if (parser.isSet(QStringLiteral("child"))) {
        if (parser.value(QStringLiteral("child")) == QStringLiteral("floor"))
            return runFloor(parser.value(QStringLiteral("dump")));
        return runOurs(parser.value(QStringLiteral("number")).toInt(),
            parser.value(QStringLiteral("user")), parser.value(QStringLiteral("password")),
            parser.value(QStringLiteral("dump")), parser.isSet(QStringLiteral("progress")));
    }
    QList<int> sizes;
    for (const QString &s : parser.value(QStringLiteral("sizes")).split(u',', Qt::SkipEmptyParts))
        sizes.append(s.toInt());
    return runDriver(sizes, parser.value(QStringLiteral("list")).toInt(),
        std::max(1, parser.value(QStringLiteral("repeat")).toInt()),
        parser.value(QStringLiteral("before")), parser.isSet(QStringLiteral("progress")));
}
