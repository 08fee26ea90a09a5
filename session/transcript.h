#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

// Tells how many displayed rows one transcript line takes; the window measures with its font
// and width. A line always takes at least one row.
class RowMeter {
public:
    virtual ~RowMeter() = default;
    virtual int rows(const QByteArray &line) const = 0;
};

// The transcript: the program's record of every line it wrote and every block the server sent,
// as Windows-1251 bytes with CR LF line breaks. It is kept as its lines (the bytes between
// CR LF pairs) with the rows each one takes, so that counting after a block costs only the
// lines that block touched.
class Transcript : public QObject {
    Q_OBJECT
public:
    explicit Transcript(QObject *parent = nullptr);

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
    // Measures every line again, after the meter's width or font changed.
    void remeasure();

    static QList<QByteArray> splitLines(const QByteArray &bytes);

signals:
    // Lines [first, first + removed) were replaced by lines [first, first + added).
    void linesReplaced(int first, int removed, int added);
    void cleared();

private:
    int measure(const QByteArray &line) const;
    void splice(int first, int count, QList<QByteArray> &&lines);

    QList<QByteArray> m_lines { QByteArray() };
    QList<int> m_rows { 1 };
    qint64 m_totalRows = 1;
    qsizetype m_size = 2; // every line's bytes plus a CR LF, so the record's size + 2
    const RowMeter *m_meter = nullptr;
};
