#include "transcript.h"

#include <QSemaphore>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// ThreadSanitizer sees only what is built with it, and Qt is not: the hand-overs that Qt's
// thread pool and semaphore make between this thread and the worker are told to it here, so
// that it checks everything the two threads touch on either side of them.
inline void handOver([[maybe_unused]] const void *what)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void *>(what));
#endif
}

inline void takeOver([[maybe_unused]] const void *what)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void *>(what));
#endif
}

// Everything this thread did before it started a job, the worker sees (the pool's queue is
// a lock): one mark for all jobs, since the worker takes it over before it reads its job.
constexpr char startedJob = 0;

// New lines of at least this many bytes in all are counted on the worker thread; fewer are
// counted at once, which costs less than the hand-over.
constexpr qsizetype BackgroundBytes = qsizetype(16) * 1024;

} // namespace

// Rows of lines [first, first + lines.size()), counted on the worker thread. The thread that
// waits for the count helps: both take chunks of lines until none is left.
struct Transcript::Job {
    static constexpr qsizetype Chunk = 32;

    int first = 0;
    QList<QByteArray> lines;
    std::vector<int> rows; // 0 until counted
    std::unique_ptr<RowCounter> counter; // the worker's
    std::atomic<qsizetype> next { 0 };
    std::atomic<bool> cancelled { false };
    QSemaphore done;

    void countChunks(RowCounter &c)
    {
        for (;;) {
            if (cancelled.load(std::memory_order_relaxed))
                return;
            const qsizetype from = next.fetch_add(Chunk);
            if (from >= lines.size())
                return;
            const qsizetype to = std::min(from + Chunk, lines.size());
            for (qsizetype i = from; i < to; ++i)
                rows[size_t(i)] = std::max(1, c.rows(lines.at(i)));
        }
    }

    void run()
    {
        try {
            countChunks(*counter);
        } catch (...) {
            // settle() counts whatever is missing on its own thread.
        }
        // The counter's font belongs to this thread.
        counter.reset();
        handOver(this);
        done.release();
    }
};

Transcript::Transcript(QObject *parent)
    : QObject(parent)
{
    m_pool.setMaxThreadCount(1);
}

Transcript::~Transcript() { cancelPending(); }

QList<QByteArray> Transcript::splitLines(const QByteArray &bytes)
{
    // Only a CR LF pair breaks a line; a lone CR or LF is an ordinary byte of its line.
    QList<QByteArray> out;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = bytes.indexOf("\r\n", from);
        if (at < 0)
            break;
        out.append(bytes.mid(from, at - from));
        from = at + 2;
    }
    out.append(bytes.mid(from));
    return out;
}

void Transcript::addLine(const QByteArray &text)
{
    QList<QByteArray> parts = splitLines(text);
    const int last = lines() - 1;
    if (m_lines.at(last).isEmpty()) {
        // The record is empty or ends with CR LF: it becomes X + T + CR LF.
        parts.append(QByteArray());
        splice(last, 1, std::move(parts));
    } else {
        // The user typed at the end: it becomes X + CR LF + T.
        splice(last + 1, 0, std::move(parts));
    }
}

void Transcript::clear()
{
    cancelPending();
    m_lines = { QByteArray() };
    m_rows = { 1 };
    m_totalRows = measure(QByteArray());
    m_rows[0] = int(m_totalRows);
    m_size = 2;
    emit cleared();
}

int Transcript::lineCount() const
{
    settle();
    const qint64 count = m_lines.constLast().isEmpty() ? m_totalRows - 1 : m_totalRows;
    return int(std::min<qint64>(count, std::numeric_limits<int>::max()));
}

QByteArray Transcript::bytes() const
{
    QByteArray out;
    out.reserve(m_size);
    for (int i = 0; i < lines(); ++i) {
        if (i > 0)
            out += "\r\n";
        out += m_lines.at(i);
    }
    return out;
}

void Transcript::replaceLines(int first, int count, const QByteArray &bytes)
{
    Q_ASSERT(first >= 0 && count >= 0 && first + count <= lines());
    splice(first, count, splitLines(bytes));
}

void Transcript::setRowMeter(const RowMeter *meter)
{
    m_meter = meter;
    remeasure();
}

void Transcript::remeasure()
{
    cancelPending();
    m_counter = m_meter ? m_meter->counter() : nullptr;
    if (m_meter && m_size >= BackgroundBytes) {
        m_rows.fill(0);
        m_totalRows = 0;
        measureInBackground(0, lines());
        return;
    }
    m_totalRows = 0;
    for (int i = 0; i < lines(); ++i) {
        m_rows[i] = measure(m_lines.at(i));
        m_totalRows += m_rows.at(i);
    }
}

int Transcript::measure(const QByteArray &line) const
{
    return m_counter ? std::max(1, m_counter->rows(line)) : 1;
}

void Transcript::measureInBackground(int first, int count)
{
    auto job = std::make_shared<Job>();
    job->first = first;
    job->lines = m_lines.mid(first, count);
    job->rows.assign(size_t(count), 0);
    job->counter = m_meter->counter();
    m_pending = job;
    std::function<void()> work = [job] {
        takeOver(&startedJob);
        job->run();
    };
    handOver(&startedJob);
    m_pool.start(std::move(work));
}

void Transcript::settle() const
{
    if (!m_pending)
        return;
    const std::shared_ptr<Job> job = std::move(m_pending);
    m_pending.reset();
    try {
        job->countChunks(*m_counter);
    } catch (...) {
        // Counted one by one below.
    }
    job->done.acquire();
    takeOver(job.get());
    for (qsizetype i = 0; i < job->lines.size(); ++i) {
        int rows = job->rows[size_t(i)];
        if (rows == 0)
            rows = measure(job->lines.at(i));
        m_rows[job->first + i] = rows;
        m_totalRows += rows;
    }
}

void Transcript::cancelPending()
{
    if (!m_pending)
        return;
    m_pending->cancelled = true;
    m_pending->done.acquire();
    takeOver(m_pending.get());
    m_pending.reset();
}

void Transcript::splice(int first, int count, QList<QByteArray> &&newLines)
{
    settle();
    for (int i = first; i < first + count; ++i) {
        m_totalRows -= m_rows.at(i);
        m_size -= m_lines.at(i).size() + 2;
    }
    const int added = int(newLines.size());
    qsizetype addedBytes = 0;
    for (const QByteArray &line : std::as_const(newLines))
        addedBytes += line.size() + 2;
    m_size += addedBytes;
    const bool background = m_meter && addedBytes >= BackgroundBytes;
    QList<int> rows(added, 0);
    if (!background) {
        for (int i = 0; i < added; ++i) {
            rows[i] = measure(newLines.at(i));
            m_totalRows += rows.at(i);
        }
    }
    if (count == 1 && added >= 1) {
        // The common case (a line added after a line break): reuse the slot, then append.
        m_lines[first] = std::move(newLines[0]);
        m_rows[first] = rows.at(0);
        m_lines.insert(first + 1, added - 1, QByteArray());
        m_rows.insert(first + 1, added - 1, 0);
        for (int i = 1; i < added; ++i) {
            m_lines[first + i] = std::move(newLines[i]);
            m_rows[first + i] = rows.at(i);
        }
    } else {
        m_lines.remove(first, count);
        m_rows.remove(first, count);
        m_lines.insert(first, added, QByteArray());
        m_rows.insert(first, added, 0);
        for (int i = 0; i < added; ++i) {
            m_lines[first + i] = std::move(newLines[i]);
            m_rows[first + i] = rows.at(i);
        }
    }
    // The window shows the new lines while the worker counts them.
    if (background)
        measureInBackground(first, added);
    emit linesReplaced(first, count, added);
}
