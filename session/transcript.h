#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QThreadPool>

#include <memory>

// Counts the displayed rows of lines for one width and font. A line always takes at least one
// row. A counter may be made on one thread and used on another, but by one thread at a time.
class RowCounter {
public:
    virtual ~RowCounter() = default;
    virtual int rows(const QByteArray &line) = 0;
};

// Makes counters for the window's current width and font. Called on the transcript's thread.
class RowMeter {
public:
    virtual ~RowMeter() = default;
    virtual std::unique_ptr<RowCounter> counter() const = 0;
};

// The transcript: the program's record of every line it wrote and every block the server sent,
// as Windows-1251 bytes with CR LF line breaks. It is kept as its lines (the bytes between
// CR LF pairs) with the rows each one takes, so that counting after a block costs only the
// lines that block touched. A large block's new lines are counted on a worker thread while the
// window shows them; the count is waited for only when it is asked for.
class Transcript : public QObject {
    Q_OBJECT
public:
    explicit Transcript(QObject *parent = nullptr);
    ~Transcript() override;

    // Appends text as a new last line. Only CR LF pairs inside it break lines; every byte is
    // kept, NUL included.
    void addLine(const QByteArray &text);
    // A received block goes in exactly like a line.
    void appendBlock(const QByteArray &block) { addLine(block); }
    void clear();
    // Displayed rows, less one when the last row is empty: "" counts 0, CR LF counts 1.
    int lineCount() const;

    QByteArray bytes() const;
    qsizetype size() const { return m_size - 2; }
    int lines() const { return int(m_lines.size()); }
    const QByteArray &line(int i) const { return m_lines.at(i); }

    // Replaces lines [first, first + count) by the lines of the given bytes. This is how text
    // the user types joins the record.
    void replaceLines(int first, int count, const QByteArray &bytes);

    // nullptr counts one row per line. The meter must outlive the transcript or be reset.
    void setRowMeter(const RowMeter *meter);
    // Measures every line again, after the meter's width or font changed. A large transcript's
    // new count is made in the background.
    void remeasure();

    static QList<QByteArray> splitLines(const QByteArray &bytes);

signals:
    // Lines [first, first + removed) were replaced by lines [first, first + added).
    void linesReplaced(int first, int removed, int added);
    void cleared();

private:
    struct Job;
    int measure(const QByteArray &line) const;
    void splice(int first, int count, QList<QByteArray> &&lines);
    void measureInBackground(int first, int count);
    // Takes in the rows the pending job counted, waiting for it if need be.
    void settle() const;
    void cancelPending();

    QList<QByteArray> m_lines { QByteArray() };
    mutable QList<int> m_rows { 1 };
    mutable qint64 m_totalRows = 1;
    qsizetype m_size = 2; // every line's bytes plus a CR LF, so the record's size + 2
    const RowMeter *m_meter = nullptr;
    // Counts on this thread, made anew whenever the meter's width or font changes.
    mutable std::unique_ptr<RowCounter> m_counter;
    mutable std::shared_ptr<Job> m_pending;
    QThreadPool m_pool;
};
