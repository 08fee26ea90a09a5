#pragma once

#include "transcript_undo.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <algorithm>
#include <utility>

class Transcript;

// The pane's editing, without a widget: the caret and the anchor (offsets into the record's
// bytes; the caret never sits inside a CR LF), the column Up and Down keep to, the edits made
// into the record and their undoing. What accessibility tools are to hear of comes out as
// signals, in character offsets; the pane turns them into Qt's accessibility events.
class TranscriptEditor : public QObject {
    Q_OBJECT
public:
    explicit TranscriptEditor(QObject *parent = nullptr);

    // Another record (or none): the caret goes to the start and the history empties.
    void setTranscript(Transcript *transcript);
    Transcript *transcript() const { return m_transcript; }

    qsizetype cursorPosition() const { return m_pos; }
    qsizetype anchorPosition() const { return m_anchor; }
    qsizetype selectionStart() const { return std::min(m_anchor, m_pos); }
    qsizetype selectionEnd() const { return std::max(m_anchor, m_pos); }
    bool hasSelection() const { return m_anchor != m_pos; }
    QByteArray selectedBytes() const;
    QString selectedText() const;
    // The whole record as shown, lines joined by '\n'.
    QString toPlainText() const;

    // Selects from anchor to position, as the user or a tool chooses it: the edit being typed
    // ends, and Up and Down start from the new caret.
    void select(qsizetype anchor, qsizetype position);
    void selectAll();
    // Moves the caret as a key does, taking the anchor along unless kept.
    void moveTo(qsizetype position, bool keepAnchor);
    // Moves the caret a row up or down, keeping to the column `goalX` (an x in the row).
    void moveVertically(qsizetype position, bool keepAnchor, qreal goalX);
    // The x Up and Down keep to; negative until a vertical move sets it.
    qreal goalX() const { return m_goalX; }
    // Puts the caret where the pointer is, without ending the edit being typed.
    void setCursor(qsizetype position, bool keepAnchor);
    // Sets anchor and caret as a selecting pointer extends them.
    void setSelection(qsizetype anchor, qsizetype position);
    // The next edit starts an edit of its own instead of merging into the last.
    void sealUndo() { m_undo.seal(); }

    // Replaces the selection by bytes. An undo puts back the selection, or with caretBefore the
    // caret a deletion started from.
    void replaceSelection(QByteArrayView bytes,
        TranscriptUndo::Kind kind = TranscriptUndo::Kind::Other, qsizetype caretBefore = -1);
    // Replaces the selection by text as typed or pasted: line breaks of any kind become CR LF,
    // characters Windows-1251 lacks become '?'.
    void insertText(const QString &text, TranscriptUndo::Kind kind = TranscriptUndo::Kind::Other);
    // Deletes the selection, or without one, from the caret to `position`.
    void deleteTo(qsizetype position, TranscriptUndo::Kind kind);
    void deleteBackward();
    void deleteForward();
    void deleteSelection();
    void undo();
    void redo();
    bool isUndoAvailable() const { return m_undo.canUndo(); }
    bool isRedoAvailable() const { return m_undo.canRedo(); }
    const TranscriptUndo &undoHistory() const { return m_undo; }

    // A position made a caret position: within the record, never inside a CR LF.
    qsizetype normalised(qsizetype position) const;
    // Character offset (a line break counts one) and back: how accessibility tools count.
    qsizetype characterOffset(qsizetype position) const;
    qsizetype positionOfCharacter(qsizetype offset) const;

signals:
    // The caret or the anchor moved (also by an edit).
    void cursorMoved();
    // For accessibility tools, only while one listens, in character offsets: the selection
    // changed (start and end, the caret at `caret`); the caret moved; text went out, came in or
    // was replaced at `at`.
    void toolsSelectionChanged(int start, int end, int caret);
    void toolsCursorMoved(int caret);
    void toolsTextRemoved(int at, const QString &removed);
    void toolsTextInserted(int at, const QString &inserted);
    void toolsTextUpdated(int at, const QString &removed, const QString &inserted);

private:
    void onLinesReplaced();
    void onCleared();
    void placeCursor(qsizetype position, bool keepAnchor);
    void replaceRange(qsizetype from, qsizetype to, QByteArrayView bytes);

    Transcript *m_transcript = nullptr;
    qsizetype m_anchor = 0;
    qsizetype m_pos = 0;
    qsizetype m_knownSize = 0; // the record's size when the editor last looked
    qreal m_goalX = -1;
    bool m_editing = false; // the record changes because of an edit made here
    // The selection (anchor, caret) accessibility tools last heard of; -1 for none.
    std::pair<qsizetype, qsizetype> m_reportedSelection { -1, -1 };
    TranscriptUndo m_undo;
};
