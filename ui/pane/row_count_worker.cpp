/*
 * Counts the display rows of transcript lines on a background thread. post() queues a job, run()
 * counts it and stores a result, and a queued call tells the receiver to collect with
 * takeResults(). The mutex covers the job queue, the results and the stop flag; m_pending counts
 * jobs posted whose results have not been taken.
 */
#include "row_count_worker.h"

#include "transcript_layout.h"

#include <QMetaObject>

#include <cstring>

// The thread may enter run() at once, so the members it uses must be declared before m_thread.
RowCountWorker::RowCountWorker(QObject *receiver, const char *slot)
    : m_receiver(receiver)
    , m_slot(slot)
    , m_thread([this] { run(); })
{
}

std::vector<RowCountWorker::Result> RowCountWorker::takeResults()
{
    std::vector<Result> results;
    {
        const std::lock_guard lock(m_mutex);
        results.swap(m_results);
    }
    m_pending -= int(results.size());
    return results;
}

// Waiting jobs are dropped, but one being counted is finished and still notifies the receiver,
// which must therefore outlive the join.
RowCountWorker::~RowCountWorker()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
        m_jobs.clear();
    }
    m_wake.notify_one();
    m_thread.join();
}

void RowCountWorker::post(Job job)
{
    ++m_pending;
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

// A line ends at CR LF; a lone LF stays inside it. "a\r\nb\nc" gives two counts, for "a" and
// "b\nc", and "a\r\n" also gives two, the last for an empty line.
std::vector<int> RowCountWorker::count(const RowBreaker &breaker, QByteArrayView bytes)
{
    std::vector<int> rows;
    const char *const data = bytes.data();
    const char *const stop = data + bytes.size();
    const char *line = data;
    for (const char *p = data; p < stop;) {
        const auto *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(stop - p)));
        if (lf == nullptr)
            break;
        if (lf > data && lf[-1] == '\r') {
            rows.push_back(breaker.rows(QByteArrayView(line, lf - 1 - line)));
            line = lf + 1;
        }
        p = lf + 1;
    }
    rows.push_back(breaker.rows(QByteArrayView(line, stop - line)));
    return rows;
}

void RowCountWorker::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_stop)
                return;
            // Moved out so that counting runs without the lock and post() is not held up.
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        Result result { job.first,
            count(*job.breaker, QByteArrayView(job.bytes).sliced(job.offset, job.length)),
            job.epoch, job.generation, job.record };
        if (result.rows.size() != size_t(job.lines))
            result.rows.clear(); // not the lines the job named: nothing is taken
        {
            const std::lock_guard lock(m_mutex);
            m_results.push_back(std::move(result));
        }
        // The receiver takes the rows in its own thread, from under the lock: the call by name
        // carries nothing of ours from this thread to that one.
        QMetaObject::invokeMethod(m_receiver, m_slot, Qt::QueuedConnection);
    }
}
