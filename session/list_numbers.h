#pragma once

#include <QByteArrayView>
#include <QList>

// The message numbers a reply to LIST lists (RFC 1939 §5: "+OK", then a line "n size" for each
// message, then "."), read from its bytes as they arrive, in blocks cut anywhere. Numbers that
// follow one another are kept as one run, so a million messages cost a few bytes; nothing is
// allocated per line.
class ListNumbers {
public:
    struct Run {
        int first = 0;
        int last = 0;
        bool operator==(const Run &) const = default;
    };

    // A new reply begins: the numbers of the last one are forgotten.
    void start();
    // Takes the reply's next bytes; anything after its end is left alone.
    void take(QByteArrayView block);
    // The reply has ended (its "." line, or a status line other than "+OK").
    bool done() const { return m_step == Step::Done; }
    const QList<Run> &runs() const { return m_runs; }

private:
    enum class Step { Status, Body, Done };
    void lineEnded();

    Step m_step = Step::Done;
    QList<Run> m_runs;
    // The line under way: its length, its first and last bytes, its leading number.
    qsizetype m_length = 0;
    char m_head[3] = {};
    char m_lastByte = 0;
    qint64 m_number = 0;
    bool m_inNumber = true; // still in the leading digits
    bool m_numbered = false; // a number, then a space or the line's end
};
