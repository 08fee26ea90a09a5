#pragma once

#include <QByteArray>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class RowBreaker;

// Counts the rows of lines appended to the record on a thread of its own, so that a large reply
// costs the window's thread only taking the bytes in: the machine's other core breaks the lines
// into rows meanwhile. A job holds its own copy of the lines' bytes (the record may move in
// memory as it grows; a block arriving whole is shared, not copied) and the breaker, which never
// changes once made; the rows come back to the
// receiver's thread, which takes them only if the record and the width are still those the job
// was counted for.
class RowCountWorker {
public:
    struct Job {
        QByteArray bytes; // holds lines [first, first + lines), joined by their CR LF,
        qsizetype offset = 0; // from here
        qsizetype length = 0; // for so many bytes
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
    // When rows are counted, `receiver`'s slot (or Q_INVOKABLE method) `slot`, which takes no
    // arguments, is called in the receiver's thread, and takes them with takeResults(). The
    // receiver owns the worker, whose thread ends before the receiver goes.
    RowCountWorker(QObject *receiver, const char *slot);
    ~RowCountWorker();
    RowCountWorker(const RowCountWorker &) = delete;
    RowCountWorker &operator=(const RowCountWorker &) = delete;

    void post(Job job);
    // The rows counted since the last call, in the order the jobs were posted.
    std::vector<Result> takeResults();
    // Jobs posted whose rows have not been taken yet.
    int pending() const { return m_pending; }

    // The rows of each line of `bytes`, split as the record splits them: at each CR LF.
    static std::vector<int> count(const RowBreaker &breaker, QByteArrayView bytes);

private:
    void run();

    QObject *m_receiver;
    const char *m_slot;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::vector<Result> m_results;
    bool m_stop = false;
    int m_pending = 0; // the receiver's thread only
    std::thread m_thread;
};
