// The benchmark's driver: starts Dovecot with the mailboxes, runs ours and curl side by side and
// prints the table with the targets.

#include "bench_driver.h"

#include "Main.h"
#include "dovecot_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

// The body comes from a 32-bit generator that wraps around, so the same size and seed give the
// same bytes on every run. Whole lines of 78 octets are added until the size is reached, so the
// result can overshoot `bytes` by up to 77. A request smaller than the headers returns the headers
// alone.
QByteArray makeMessage(qint64 bytes, quint32 seed)
{
    static const char alphabet[]
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray m = "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: attachment\r\n"
                   "Content-Type: application/octet-stream\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n";
    // Room for the last line's overshoot, at most 77 octets, so that a large message is not
    // reallocated while it grows.
    m.reserve(bytes + 80);
    quint32 x = seed;
    while (m.size() < bytes) {
        char line[78];
        for (int i = 0; i < 76; ++i) {
            x = x * 1664525u + 1013904223u;
            // The shift leaves the top six bits, 0 to 63, one for each of the 64 letters, so the
            // index never reaches the string's closing NUL. The low bits of such a generator
            // repeat after short periods.
            line[i] = alphabet[x >> 26];
        }
        line[76] = '\r';
        line[77] = '\n';
        m.append(line, 78);
    }
    return m;
}

// Blocks until the child ends. Nothing comes back when the child does not start, runs out of time
// or prints no RESULT line, and callers give up on their case then.
std::optional<Result> runChild(const QStringList &args, const QString &program)
{
    QProcess child;
    // The child's messages go straight to the driver's own stderr, while its stdout stays captured
    // for the RESULT line.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program.isEmpty() ? QCoreApplication::applicationFilePath() : program, args);
    // 1000 s is longer than the 900 s a child waits for its reply, so a stuck reply ends in the
    // child's own message and not in a silent timeout here.
    if (!child.waitForStarted() || !child.waitForFinished(1000000))
        return std::nullopt;
    const QByteArray out = child.readAllStandardOutput();
    for (const QByteArray &line : out.split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        Result r;
        // "RESULT ms=12.500 stall_ms=3.000" becomes ms → 12.5 and stall_ms → 3. Keys must hold no
        // space or '=', as printResult() writes them. A key the child did not print later reads as
        // 0 through value().
        for (const QByteArray &field : line.mid(7).split(' ')) {
            const qsizetype eq = field.indexOf('=');
            r.insert(field.left(eq), field.mid(eq + 1).toDouble());
        }
        return r;
    }
    std::fprintf(stderr, "child %s printed no result\n", qPrintable(args.join(u' ')));
    return std::nullopt;
}

namespace {

// The clock covers starting the process, the login and the transfer. A curl that cannot start,
// takes over ten minutes or exits with an error gives -1, which callers can tell from a time
// because it is not positive.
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

// Takes the list by value because it sorts it. An even count gives the mean of the middle two: 4,
// 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5.
double median(QList<double> v)
{
    if (v.isEmpty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v.at(v.size() / 2) : (v.at(v.size() / 2 - 1) + v.at(v.size() / 2)) / 2;
}

QString verdict(bool met) { return met ? QStringLiteral("met") : QStringLiteral("NOT met"); }

double worst(const QList<double> &v)
{
    return v.isEmpty() ? -1 : *std::max_element(v.begin(), v.end());
}

// One line of the table: one case run by one build. The times are in milliseconds and hwmMb is in
// MiB. A -1 means not measured, as for the pane's answers after LIST.
struct Row {
    QString what;
    QString tree; // "now", or "before" for the children of the other build
    double mib = 0; // the reply's size
    double ours = 0, floor = 0, curl = 0, stall = 0, floorStall = 0, hwmMb = 0;
    double typeMs = -1, findMs = -1, resizeMs = -1, resizeStallMs = -1, extendMs = -1;
    qint64 lines = 0;
    qint64 lineCount = 0;
};

// Runs ours (RETR of `number`, or LIST for 0), the floor and curl `repeat` times: the medians,
// and the worst of stall, memory and the pane's answers.
std::optional<Row> measure(const DovecotServer &dovecot, int number, const QString &url,
    const QString &dump, int repeat, const QString &program)
{
    // Each list gets one entry per run and is reduced to a single figure after the loop.
    QList<double> ours, floor, curl, stall, floorStall, hwm, typed, found, resized;
    QList<double> resizeStalls, extended;
    Row row;
    for (int k = 0; k < repeat; ++k) {
        curl.append(curlMs(url));
        // This child must run before the floor: it writes the dump that the floor child replays.
        // Both builds use the same dump path, so each floor replays what its own build has just
        // recorded.
        const auto o = runChild(
            { QStringLiteral("--child"), QStringLiteral("ours"), QStringLiteral("--number"),
                QString::number(number), QStringLiteral("--user"), dovecot.user(),
                QStringLiteral("--password"), dovecot.password(), QStringLiteral("--dump"), dump },
            program);
        const auto f = runChild(
            { QStringLiteral("--child"), QStringLiteral("floor"), QStringLiteral("--dump"), dump },
            program);
        // One failed child drops the whole case, and runDriver() then stops without printing the
        // main table.
        if (!o || !f)
            return std::nullopt;
        ours.append(o->value("ms"));
        stall.append(o->value("stall_ms"));
        hwm.append(o->value("hwm_kb") / 1024);
        typed.append(o->value("type_ms"));
        found.append(o->value("find_ms"));
        resized.append(o->value("resize_ms"));
        resizeStalls.append(o->value("resize_stall_ms"));
        extended.append(o->value("extend_ms"));
        // These three are overwritten by each run, so the row keeps the last run's values.
        row.lines = qint64(o->value("lines"));
        row.lineCount = qint64(o->value("line_count"));
        row.mib = o->value("reply_bytes") / double(MiB);
        floor.append(f->value("ms"));
        floorStall.append(f->value("stall_ms"));
        // Only what follows the URL's last slash is printed: the message number, or nothing for
        // LIST. The user and password come earlier in the URL.
        std::fprintf(stderr, "%s run %d: ours %.0f ms, floor %.0f ms, curl %.0f ms\n",
            qPrintable(url.section(u'/', -1)), k + 1, ours.last(), floor.last(), curl.last());
    }
    row.ours = median(ours);
    row.floor = median(floor);
    row.curl = median(curl);
    row.stall = worst(stall);
    row.floorStall = worst(floorStall);
    row.hwmMb = worst(hwm);
    row.typeMs = worst(typed);
    row.findMs = worst(found);
    row.resizeMs = worst(resized);
    row.resizeStallMs = worst(resizeStalls);
    row.extendMs = worst(extended);
    return row;
}

// With a message number curl fetches that message; with an empty path it sends LIST.
QString url(const DovecotServer &dovecot, int number)
{
    return QStringLiteral("pop3://%1:%2@127.0.0.1/%3")
        .arg(dovecot.user(), dovecot.password(), number > 0 ? QString::number(number) : QString());
}

// A LIST reply of this many messages, each a few short lines.
QList<QByteArray> manyMessages(int count)
{
    QList<QByteArray> messages;
    messages.reserve(count);
    for (int i = 0; i < count; ++i)
        messages.append("Subject: " + QByteArray::number(i + 1) + "\r\n\r\nHello\r\n");
    return messages;
}

// Ours for each size with the long reply's progress off and on, in turn: the medians.
void progressTable(const DovecotServer &dovecot, const QList<int> &sizes, int repeat)
{
    std::printf("\nRETR with the long reply's progress off and on (ours, median of %d run(s))\n\n"
                "| what | off ms | on ms | on/off |\n|---|---|---|---|\n",
        repeat);
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        QList<double> off, on;
        for (int k = 0; k < repeat; ++k) {
            // Off and on alternate within each repeat, so a slow drift of the machine falls on
            // both about equally.
            for (const bool progress : { false, true }) {
                QStringList args { QStringLiteral("--child"), QStringLiteral("ours"),
                    QStringLiteral("--number"), QString::number(i + 1), QStringLiteral("--user"),
                    dovecot.user(), QStringLiteral("--password"), dovecot.password() };
                if (progress)
                    args.append(QStringLiteral("--progress"));
                // No --dump is passed, so the child writes no replay file; no program is named, so
                // only this build is timed.
                const auto o = runChild(args);
                if (!o)
                    return;
                (progress ? on : off).append(o->value("ms"));
            }
        }
        // A ratio above 1 is the cost of the progress: 400 ms off and 420 ms on print 1.050.
        std::printf("| RETR %d MiB | %.0f | %.0f | %.3f |\n", sizes[i], median(off), median(on),
            median(on) / median(off));
    }
}

} // namespace

// Measures every case first and prints the main table and verdicts last. Every path returns 0,
// whether Dovecot is unavailable, a child fails or a target is missed.
int runDriver(
    const QList<int> &sizes, int listCount, int repeat, const QString &before, bool progress)
{
    // Each case by this build, then by the other one, one right after the other.
    QList<std::pair<QString, QString>> trees { { QStringLiteral("now"), QString() } };
    // An empty program path means this very executable to runChild(). The label "now" also selects
    // the rows that the targets are checked on.
    if (!before.isEmpty())
        trees.append({ QStringLiteral("before"), before });
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty()) {
        std::fprintf(stderr, "cannot run Dovecot: %s\n", qPrintable(reason));
        return 0;
    }
    // Holds the replay files and deletes them when the function returns, so it has to outlive both
    // server cases.
    QTemporaryDir scratch;
    QList<Row> rows;
    {
        // The enclosing block destroys this server before the LIST case starts its own, which is
        // reached at the same address and default port.
        QList<QByteArray> messages;
        for (const int mib : sizes)
            messages.append(makeMessage(mib * MiB, quint32(mib)));
        DovecotServer dovecot;
        if (const QString failure = dovecot.start(messages); !failure.isEmpty()) {
            std::fprintf(stderr, "Dovecot did not start: %s\n", qPrintable(failure));
            return 0;
        }
        // Lets go of the message texts, 300 MiB with the default sizes, before the timed runs.
        messages.clear();
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            const int number = int(i + 1);
            for (const auto &[tree, program] : trees) {
                auto row = measure(dovecot, number, url(dovecot, number),
                    scratch.filePath(QStringLiteral("replay-%1").arg(number)), repeat, program);
                if (!row)
                    return 0;
                row->what = QStringLiteral("RETR %1 MiB").arg(sizes[i]);
                row->tree = tree;
                rows.append(*row);
            }
        }
        if (progress)
            progressTable(dovecot, sizes, repeat);
    }
    if (listCount > 0) {
        DovecotServer dovecot;
        dovecot.setManyMessages(true);
        QElapsedTimer clock;
        clock.start();
        if (const QString failure = dovecot.start(manyMessages(listCount)); !failure.isEmpty()) {
            std::fprintf(stderr, "Dovecot did not start: %s\n", qPrintable(failure));
            return 0;
        }
        std::fprintf(stderr, "LIST mailbox of %d written and Dovecot started in %.1f s\n",
            listCount, clock.nsecsElapsed() / 1e9);
        // Dovecot indexes the mailbox at the first session and a later one may still find work
        // left: untimed LIST sessions until two in a row take about as long, so that the timed
        // ones wait on nobody.
        double last = -1;
        // At least two sessions run, since the first has nothing to compare with, and at most six,
        // after which the timed runs start regardless.
        for (int k = 1; k <= 6; ++k) {
            const double ms = curlMs(url(dovecot, 0));
            std::fprintf(stderr, "untimed LIST %d: %.0f ms\n", k, ms);
            // Both directions are checked: 1000 ms then 1200 ms stops the loop, while 1000 ms then
            // 700 ms goes on, as 1000 is more than 875. The tests for positive values keep a
            // failed curl from counting as a match.
            if (ms > 0 && last > 0 && ms <= 1.25 * last && last <= 1.25 * ms)
                break;
            last = ms;
        }
        std::fprintf(stderr, "LIST mailbox ready after %.1f s\n", clock.nsecsElapsed() / 1e9);
        for (const auto &[tree, program] : trees) {
            auto row = measure(dovecot, 0, url(dovecot, 0),
                scratch.filePath(QStringLiteral("replay-list")), repeat, program);
            if (!row)
                return 0;
            row->what = QStringLiteral("LIST %1").arg(listCount);
            row->tree = tree;
            rows.append(*row);
        }
    }

    const QFont font = TForm1::windowFont();
    // The pane size is written out here and has to follow the one setUpPane() sets.
    std::printf("\nFrom Dovecot on 127.0.0.1, RETR of 76-character lines; pane 408 x 515, %s %dpx; "
                "median of %d run(s) (stall, peak RSS, typing, find, resize, extend: worst)\n\n",
        qPrintable(font.family()), font.pixelSize(), repeat);
    std::printf(
        "| build | what | reply MiB | lines | LineCount | ours ms | widget floor ms | curl ms "
        "| ours/curl | growth | longest stall ms (ours / floor) | peak RSS MiB "
        "| RSS limit MiB | typing ms | find ms | resize ms | stall over 10 resizes ms "
        "| Shift+Up, all selected, ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    // Each verdict starts as met and is changed only by a row that tests it, so with --sizes 20
    // alone the growth target stays met without having been measured.
    bool fast = true, fastest = true, linear = true, smooth = true, lean = true;
    // Points into `rows`, which must not grow or be reordered while this loop runs.
    QHash<QString, const Row *> previous; // by build
    for (const Row &r : rows) {
        // A 160 MiB reply may take 1.1 x 160 + 40 = 216 MiB.
        const double limit = 1.1 * r.mib + 40;
        const bool retr = r.what.startsWith(u"RETR");
        // Each doubling of the size: how much longer ours took.
        double growth = -1;
        const Row *last = previous.value(r.tree);
        // Growth is taken only from the same build's preceding row, and only when the reply is
        // about twice as large: sizes 40,80 give a figure, while 40,160 or 80,40 leave the column
        // blank. The margin is there because the sizes are those of the replies as received.
        if (retr && last && r.mib > 1.9 * last->mib && r.mib < 2.1 * last->mib)
            growth = r.ours / last->ours;
        std::printf("| %s | %s | %.1f | %lld | %lld | %.0f | %.0f | %.0f | %.2f | %s | %.1f / %.1f "
                    "| %.0f | %.0f | %.1f | %.0f | %.0f | %.0f | %.1f |\n",
            qPrintable(r.tree), qPrintable(r.what), r.mib, r.lines, r.lineCount, r.ours, r.floor,
            r.curl, r.ours / r.curl, growth < 0 ? "" : qPrintable(QString::number(growth, 'f', 2)),
            r.stall, r.floorStall, r.hwmMb, limit, r.typeMs, r.findMs, r.resizeMs, r.resizeStallMs,
            r.extendMs);
        // A LIST row stores null, so no later row is compared with it.
        previous.insert(r.tree, retr ? &r : nullptr);
        if (r.tree != QLatin1String("now"))
            continue; // the targets are for this build
        // With a single run whose curl failed, r.curl is -1 and the bound is -1.5, which no time
        // can meet.
        fast = fast && r.ours <= 1.5 * r.curl;
        if (retr && r.mib >= 159)
            fastest = r.ours <= 1.2 * r.curl;
        if (growth >= 0)
            linear = linear && growth <= 2.1;
        smooth = smooth && r.stall <= 16;
        lean = lean && r.hwmMb <= limit;
    }
    std::printf("\nThis build:\n");
    std::printf("ours <= 1.5 x curl: %s\n", qPrintable(verdict(fast)));
    std::printf("RETR 160 MiB: ours <= 1.2 x curl: %s\n", qPrintable(verdict(fastest)));
    std::printf("growth per doubling <= 2.1: %s\n", qPrintable(verdict(linear)));
    std::printf("longest stall <= 16 ms: %s\n", qPrintable(verdict(smooth)));
    std::printf("peak RSS <= 1.1 x reply + 40 MiB: %s\n", qPrintable(verdict(lean)));
    return 0;
}
