#pragma once

#include <QByteArray>

#include <deque>
#include <optional>

// The pane's undo history: the user's own edits of the record, newest last, each as the bytes it
// took out and put in at an offset, with the selection before it. Offsets stay true only while
// nothing but these edits changes the record, so the editor clears the history whenever anything
// else does (a received block, a clear, another record).
// Typed characters in a row merge into one edit, as Backspaces or Deletes in a row do. The history
// keeps at most `maxEdits` edits and `maxBytes` bytes, the oldest going first; an edit larger than
// `maxBytes` alone cannot be undone and empties the history, as its offsets would be lost.
class TranscriptUndo {
public:
    enum class Kind { Typing, Backspace, Delete, Other };
    struct Edit {
        qsizetype at = 0;
        QByteArray removed;
        QByteArray inserted;
        // The selection before the edit, to put back on undo.
        qsizetype anchor = 0;
        qsizetype position = 0;
        Kind kind = Kind::Other;
    };

    static constexpr int defaultMaxEdits = 100;
    static constexpr qsizetype defaultMaxBytes = qsizetype(4) << 20;

    explicit TranscriptUndo(int maxEdits = defaultMaxEdits, qsizetype maxBytes = defaultMaxBytes);

    // Whether an edit of this many bytes taken out and put in can be kept at all.
    bool fits(qsizetype removed, qsizetype inserted) const
    {
        return removed + inserted <= m_maxBytes;
    }
    // Notes an edit just made; the redo history goes.
    void record(Edit edit);
    // The next edit starts an edit of its own instead of merging.
    void seal() { m_sealed = true; }
    void clear();

    bool canUndo() const { return !m_undo.empty(); }
    bool canRedo() const { return !m_redo.empty(); }
    // The edit to take back, moved to the redo history; and the edit to make again, moved back.
    std::optional<Edit> takeUndo();
    std::optional<Edit> takeRedo();

    int edits() const { return int(m_undo.size() + m_redo.size()); }
    qsizetype bytes() const { return m_bytes; }

private:
    bool merge(const Edit &edit);
    void trim();
    static qsizetype weight(const Edit &e) { return e.removed.size() + e.inserted.size(); }

    std::deque<Edit> m_undo;
    std::deque<Edit> m_redo;
    qsizetype m_bytes = 0;
    bool m_sealed = true;
    int m_maxEdits;
    qsizetype m_maxBytes;
};
