#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <deque>

// Which reply each line from the server belongs to. The session notes every command it sends;
// replies come in the order of the commands (RFC 1939 §3), so each line the server sends is
// matched to the oldest reply still awaited. Only the lines of replies the session asked to
// read (a tag other than 0: the greeting, CAPA, a sign-in step) are handed back; every other
// line is only counted past. A line is kept up to LineKept bytes; the rest of it is dropped.
class ReplyLines {
public:
    enum class Shape {
        OneLine, // a status line
        MultiLine, // a status line, and after "+OK" lines up to a line holding a lone "."
    };
    static constexpr qsizetype LineKept = 16384;

    struct Line {
        QByteArray text; // without CR LF
        int tag = 0;
        bool last = false; // the reply's last line
    };

    // The shape of the reply to a command line (RFC 1939 §5, RFC 2449): LIST and UIDL without an
    // argument, RETR, TOP and CAPA have multi-line replies; everything else one line.
    static Shape shapeOf(QByteArrayView command);

    // A reply is awaited: to the command just sent, or the greeting.
    void await(Shape shape, int tag = 0);
    // Forgets every awaited reply and the line under way (a fresh connection).
    void reset();
    // Takes a received block; returns the complete lines of tagged replies, in order. With
    // `ends`, appends the offset just past each reply that ended in the block.
    QList<Line> take(QByteArrayView block, QList<qsizetype> *ends = nullptr);

private:
    struct Awaited {
        Shape shape;
        int tag;
        bool inBody = false; // a multi-line reply past its "+OK"
    };
    // Whether the line ended an awaited reply.
    bool lineEnded(QList<Line> &out);

    std::deque<Awaited> m_awaited;
    static constexpr qsizetype UntaggedKept = 3; // "+OK", or "." and its CR
    QByteArray m_line; // the line under way, as much of it as is kept
    bool m_lineBegun = false; // bytes of the line under way have come
    // The line under way began while no reply was awaited: the server's own, matched to nothing
    // even when it ends after a command has gone out.
    bool m_unsolicited = false;
};
