// Measures how the transcript takes a large RETR reply from a real Dovecot server.
//
//   pop3bench [--sizes 5,20,40] [--repeat N]
//
// Run it inside a private network namespace (scripts/bench.sh does): it starts Dovecot on
// 127.0.0.1:110 with one message per size (MiB, 76-character base64 lines), then for each size
// runs, side by side:
//   ours   a fresh process: the real Pop3Session and a TranscriptMemo sized and set in the font
//          of the program's window; the time from retrieve() until the block holding the reply's
//          terminating ".\r\n" is in the record and LineCount() is current, the event loop's
//          longest stall meanwhile, and the process's peak resident memory; then, with the
//          reply in the pane, a character typed at the end and a word found near the end;
//   floor  a fresh process: the same blocks, byte for byte and cut the same way, appended one
//          per event-loop turn to the same kind of pane with no row counting;
//   curl   curl fetching the same message from the same server.
// The children are this program again (--child ...). It prints a table; it never fails a build.
//
//   pop3bench --append 20
//
// needs no server: it appends that many MiB of 76-character lines in 64 KiB blocks, in fresh
// processes side by side: to the record alone; to the record and the pane with no row counting;
// and with the rows counted after every block, as reply intake does.

#include "Main.h"
#include "dovecot_server.h"
#include "fake_view.h"
#include "pane_answers.h"
#include "pop3_session.h"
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
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

namespace {

constexpr qint64 MiB = qint64(1024) * 1024;

// The font of the program's window.
QFont windowFont() { return TForm1::windowFont(); }

// A message of at least `bytes` octets: a few headers and a base64 body in 76-character lines.
QByteArray makeMessage(qint64 bytes, quint32 seed)
{
    static const char alphabet[]
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray m = "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: attachment\r\n"
                   "Content-Type: application/octet-stream\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n";
    m.reserve(bytes + 80);
    quint32 x = seed;
    while (m.size() < bytes) {
        char line[78];
        for (int i = 0; i < 76; ++i) {
            x = x * 1664525u + 1013904223u;
            line[i] = alphabet[x >> 26];
        }
        line[76] = '\r';
        line[77] = '\n';
        m.append(line, 78);
    }
    return m;
}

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

// The real session against Dovecot: RETR of message `number`.
int runOurs(int number, const QString &user, const QString &password, const QString &dumpPath)
{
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
    qsizetype sizeBefore = 0;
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
    session.retrieve();
    const QByteArray prefix = t.bytes();
    sizeBefore = t.size();
    tail = "\r\n";
    if (!done && !finished.run(900000))
        qFatal("the reply never ended");
    stalls.stop();
    const qint64 hwm = statusKb("VmHWM:");
    if (!view.reports.isEmpty())
        qFatal("error report: %s", qPrintable(view.reports.join(u'\n')));
    const PaneAnswers answers = paneAnswers(memo, t);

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
    printResult({ { "ms", doneNs / 1e6 }, { "stall_ms", stalls.worstMs() },
        { "hwm_kb", double(hwm) }, { "rss_before_kb", double(rssBefore) },
        { "blocks", double(blockSizes.size()) }, { "lines", double(t.lines()) },
        { "line_count", double(session.LineCount()) }, { "type_ms", answers.typeMs },
        { "find_ms", answers.findMs }, { "resize_ms", answers.resizeMs },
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

using Result = QHash<QByteArray, double>;

std::optional<Result> runChild(const QStringList &args)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForStarted() || !child.waitForFinished(1000000))
        return std::nullopt;
    const QByteArray out = child.readAllStandardOutput();
    for (const QByteArray &line : out.split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        Result r;
        for (const QByteArray &field : line.mid(7).split(' ')) {
            const qsizetype eq = field.indexOf('=');
            r.insert(field.left(eq), field.mid(eq + 1).toDouble());
        }
        return r;
    }
    std::fprintf(stderr, "child %s printed no result\n", qPrintable(args.join(u' ')));
    return std::nullopt;
}

double curlMs(const QString &url)
{
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"),
        { QStringLiteral("-s"), url, QStringLiteral("-o"), QStringLiteral("/dev/null") });
    if (!curl.waitForFinished(600000) || curl.exitCode() != 0)
        return -1;
    return clock.nsecsElapsed() / 1e6;
}

double median(QList<double> v)
{
    if (v.isEmpty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v.at(v.size() / 2) : (v.at(v.size() / 2 - 1) + v.at(v.size() / 2)) / 2;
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

QString verdict(bool met) { return met ? QStringLiteral("met") : QStringLiteral("NOT met"); }

int runDriver(const QList<int> &sizes, int repeat)
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty()) {
        std::fprintf(stderr, "cannot run Dovecot: %s\n", qPrintable(reason));
        return 0;
    }
    QList<QByteArray> messages;
    for (const int mib : sizes)
        messages.append(makeMessage(mib * MiB, quint32(mib)));
    DovecotServer dovecot;
    if (const QString failure = dovecot.start(messages); !failure.isEmpty()) {
        std::fprintf(stderr, "Dovecot did not start: %s\n", qPrintable(failure));
        return 0;
    }
    messages.clear();
    QTemporaryDir scratch;

    struct Row {
        int mib;
        double ours, floor, curl, stall, floorStall, hwmMb, typeMs, findMs, resizeMs;
        double resizeStallMs, extendMs;
        qint64 lines;
    };
    QList<Row> rows;
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        const int number = int(i + 1);
        const QString dump = scratch.filePath(QStringLiteral("replay-%1").arg(number));
        QList<double> ours, floor, curl, stall, floorStall, hwm, typed, found, resized;
        QList<double> resizeStalls, extended;
        qint64 lines = 0;
        for (int k = 0; k < repeat; ++k) {
            curl.append(curlMs(QStringLiteral("pop3://%1:%2@127.0.0.1/%3")
                                   .arg(dovecot.user(), dovecot.password())
                                   .arg(number)));
            const auto o = runChild({ QStringLiteral("--child"), QStringLiteral("ours"),
                QStringLiteral("--number"), QString::number(number), QStringLiteral("--user"),
                dovecot.user(), QStringLiteral("--password"), dovecot.password(),
                QStringLiteral("--dump"), dump });
            const auto f = runChild({ QStringLiteral("--child"), QStringLiteral("floor"),
                QStringLiteral("--dump"), dump });
            if (!o || !f)
                return 0;
            ours.append(o->value("ms"));
            stall.append(o->value("stall_ms"));
            hwm.append(o->value("hwm_kb") / 1024);
            typed.append(o->value("type_ms"));
            found.append(o->value("find_ms"));
            resized.append(o->value("resize_ms"));
            resizeStalls.append(o->value("resize_stall_ms"));
            extended.append(o->value("extend_ms"));
            lines = qint64(o->value("lines"));
            floor.append(f->value("ms"));
            floorStall.append(f->value("stall_ms"));
            std::fprintf(stderr, "%d MiB run %d: ours %.0f ms, floor %.0f ms, curl %.0f ms\n",
                sizes[i], k + 1, ours.last(), floor.last(), curl.last());
        }
        rows.append({ sizes[i], median(ours), median(floor), median(curl),
            *std::max_element(stall.begin(), stall.end()),
            *std::max_element(floorStall.begin(), floorStall.end()),
            *std::max_element(hwm.begin(), hwm.end()),
            *std::max_element(typed.begin(), typed.end()),
            *std::max_element(found.begin(), found.end()),
            *std::max_element(resized.begin(), resized.end()),
            *std::max_element(resizeStalls.begin(), resizeStalls.end()),
            *std::max_element(extended.begin(), extended.end()), lines });
    }

    std::printf("\nRETR from Dovecot on 127.0.0.1, 76-character lines; pane 408 x 515, %s %dpx; "
                "median of %d run(s) (stall, peak RSS, typing, find, resize, extend: worst)\n\n",
        qPrintable(windowFont().family()), windowFont().pixelSize(), repeat);
    std::printf(
        "| size | lines | ours ms | widget floor ms | curl ms | ours/floor | ours/curl "
        "| longest stall ms (ours / floor) | peak RSS MiB | RSS limit MiB | typing ms "
        "| find ms | resize ms | stall over 10 resizes ms | Shift+Up, all selected, ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool fast = true, smooth = true, lean = true, typing = true, finding = true;
    for (const Row &r : rows) {
        const double limit = 2.0 * r.mib + 60;
        std::printf(
            "| %d MiB | %lld | %.0f | %.0f | %.0f | %.2f | %.1f | %.1f / %.1f | %.0f | %.0f "
            "| %.1f | %.0f | %.0f | %.0f | %.1f |\n",
            r.mib, r.lines, r.ours, r.floor, r.curl, r.ours / r.floor, r.ours / r.curl, r.stall,
            r.floorStall, r.hwmMb, limit, r.typeMs, r.findMs, r.resizeMs, r.resizeStallMs,
            r.extendMs);
        fast = fast && r.ours <= 8 * r.curl;
        smooth = smooth && r.stall <= 30;
        lean = lean && r.hwmMb <= limit;
        if (r.mib == 40) {
            typing = r.typeMs <= 16;
            finding = r.findMs <= 300;
        }
    }
    std::printf("\n");
    std::printf("ours <= 8 x curl: %s\n", qPrintable(verdict(fast)));
    std::printf("longest stall <= 30 ms: %s\n", qPrintable(verdict(smooth)));
    std::printf("peak RSS <= 2 x size + 60 MiB: %s\n", qPrintable(verdict(lean)));
    std::printf("40 MiB: a typed character <= 16 ms: %s; find near the end <= 300 ms: %s\n",
        qPrintable(verdict(typing)), qPrintable(verdict(finding)));
    const auto find = [&](int mib) -> const Row * {
        for (const Row &r : rows)
            if (r.mib == mib)
                return &r;
        return nullptr;
    };
    if (const Row *big = find(40), *mid = find(20); big && mid) {
        const double ratio = big->ours / mid->ours;
        std::printf("ours 40 MiB / 20 MiB: %.2f (floor %.2f, curl %.2f), <= 2.1: %s\n", ratio,
            big->floor / mid->floor, big->curl / mid->curl, qPrintable(verdict(ratio <= 2.1)));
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
            QStringLiteral("5,20,40") },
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
            parser.value(QStringLiteral("dump")));
    }
    QList<int> sizes;
    for (const QString &s : parser.value(QStringLiteral("sizes")).split(u','))
        sizes.append(s.toInt());
    return runDriver(sizes, std::max(1, parser.value(QStringLiteral("repeat")).toInt()));
}
