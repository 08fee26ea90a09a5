#pragma once

#include <QByteArray>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class RowBreaker;

// Counts the rows of lines appended to the record on a thread of its own, so that a large reply
// costs the window's thread only taking the bytes in: the machine's other core breaks the lines
// into rows meanwhile. A job holds its own copy of the lines' bytes (the record may move in
// memory as it grows) and the breaker, which never changes once made; the rows come back to the
// receiver's thread, which takes them only if the record and the width are still those the job
// was counted for.
class RowCountWorker {
public:
    struct Job {
        QByteArray bytes; // lines [first, first + lines), joined by their CR LF
        int first = 0;
        int lines = 0;
        quint64 epoch = 0;
        quint64 generation = 0;
        std::shared_ptr<const RowBreaker> breaker;
        const void *record = nullptr; // whose lines they are
    };
    struct Result {
        int first = 0;
        std::vector<int> rows;
        quint64 epoch = 0;
        quint64 generation = 0;
        const void *record = nullptr;
    };
    using Deliver = std::function<void(Result)>;

    // Results are handed to `deliver` in `receiver`'s thread. The receiver owns the worker, whose
    // thread ends before the receiver goes; results still queued then go with the receiver.
    RowCountWorker(QObject *receiver, Deliver deliver);
    ~RowCountWorker();
    RowCountWorker(const RowCountWorker &) = delete;
    RowCountWorker &operator=(const RowCountWorker &) = delete;

    void post(Job job);
    // Jobs posted and not yet delivered.
    int pending() const { return m_pending; }
    // A delivered result was taken or dropped.
    void delivered() { --m_pending; }

    // The rows of each line of `bytes`, split as the record splits them: at each CR LF.
    static std::vector<int> count(const RowBreaker &breaker, const QByteArray &bytes);

private:
    void run();

    QObject *m_receiver;
    Deliver m_deliver;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    int m_pending = 0; // the receiver's thread only
    std::thread m_thread;
};
