#include "transcript_editor.h"

#include "cp1251.h"
#include "transcript.h"
#include "transcript_positions.h"

#include <QAccessible>

namespace {

QByteArray typedBytes(const QString &text)
{
    // Any line break, as typed or pasted, is a CR LF in the record.
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    t.replace(QLatin1Char('\n'), QChar(QChar::ParagraphSeparator));
    return cp1251::unrender(t);
}

} // namespace

TranscriptEditor::TranscriptEditor(QObject *parent)
    : QObject(parent)
{
}

void TranscriptEditor::setTranscript(Transcript *transcript)
{
    if (m_transcript)
        m_transcript->disconnect(this);
    m_transcript = transcript;
    m_undo.clear();
    m_anchor = m_pos = 0;
    m_knownSize = m_transcript ? m_transcript->size() : 0;
    if (m_transcript) {
        connect(m_transcript, &Transcript::linesReplaced, this, &TranscriptEditor::onLinesReplaced);
        connect(m_transcript, &Transcript::cleared, this, &TranscriptEditor::onCleared);
    }
}

void TranscriptEditor::onLinesReplaced()
{
    if (!m_editing) {
        // A received block (or any change not made here) ends what can be undone: the offsets
        // of the edits before it no longer hold, and a block is never undone.
        m_undo.clear();
        // A caret at the end stays at the end, as text arrives after it.
        const auto follow
            = [&](qsizetype p) { return normalised(p == m_knownSize ? m_transcript->size() : p); };
        m_anchor = follow(m_anchor);
        m_pos = follow(m_pos);
    }
    m_knownSize = m_transcript->size();
}

void TranscriptEditor::onCleared()
{
    m_undo.clear();
    m_anchor = m_pos = m_knownSize = 0;
}

qsizetype TranscriptEditor::normalised(qsizetype position) const
{
    return m_transcript ? TranscriptPositions(*m_transcript).normalised(position) : 0;
}

qsizetype TranscriptEditor::characterOffset(qsizetype position) const
{
    return m_transcript ? TranscriptPositions(*m_transcript).characterOffset(position) : 0;
}

qsizetype TranscriptEditor::positionOfCharacter(qsizetype offset) const
{
    return m_transcript ? TranscriptPositions(*m_transcript).positionOfCharacter(offset) : 0;
}

QByteArray TranscriptEditor::selectedBytes() const
{
    if (!m_transcript)
        return {};
    const qsizetype a = selectionStart();
    return m_transcript->view().sliced(a, selectionEnd() - a).toByteArray();
}

QString TranscriptEditor::selectedText() const { return cp1251::renderLines(selectedBytes()); }

QString TranscriptEditor::toPlainText() const
{
    return m_transcript ? cp1251::renderLines(m_transcript->view()) : QString();
}

void TranscriptEditor::placeCursor(qsizetype position, bool keepAnchor)
{
    m_pos = normalised(position);
    if (!keepAnchor)
        m_anchor = m_pos;
    emit cursorMoved();
    const std::pair<qsizetype, qsizetype> selection
        = hasSelection() ? std::pair(m_anchor, m_pos) : std::pair(qsizetype(-1), qsizetype(-1));
    const bool selectionMoved = selection != m_reportedSelection;
    m_reportedSelection = selection;
    if (!QAccessible::isActive())
        return;
    // As Qt's own text widgets tell it: the selection when it changed, then the caret.
    const int caret = int(characterOffset(m_pos));
    if (selectionMoved) {
        emit toolsSelectionChanged(
            int(characterOffset(selectionStart())), int(characterOffset(selectionEnd())), caret);
    }
    emit toolsCursorMoved(caret);
}

void TranscriptEditor::select(qsizetype anchor, qsizetype position)
{
    m_undo.seal();
    m_anchor = normalised(anchor);
    placeCursor(position, true);
    m_goalX = -1;
}

void TranscriptEditor::selectAll()
{
    if (m_transcript)
        select(0, m_transcript->size());
}

// A caret moved by the user ends the edit being typed: what is typed next is one of its own.
void TranscriptEditor::moveTo(qsizetype position, bool keepAnchor)
{
    m_undo.seal();
    m_goalX = -1;
    placeCursor(position, keepAnchor);
}

void TranscriptEditor::moveVertically(qsizetype position, bool keepAnchor, qreal goalX)
{
    m_undo.seal();
    placeCursor(position, keepAnchor);
    m_goalX = goalX;
}

void TranscriptEditor::setCursor(qsizetype position, bool keepAnchor)
{
    m_goalX = -1;
    placeCursor(position, keepAnchor);
}

void TranscriptEditor::setSelection(qsizetype anchor, qsizetype position)
{
    m_anchor = normalised(anchor);
    placeCursor(position, true);
}

void TranscriptEditor::replaceSelection(
    QByteArrayView bytes, TranscriptUndo::Kind kind, qsizetype caretBefore)
{
    if (!m_transcript)
        return;
    const qsizetype a = selectionStart();
    const qsizetype b = selectionEnd();
    if (a == b && bytes.isEmpty())
        return;
    if (m_undo.fits(b - a, bytes.size())) {
        // An undo puts back the selection the user had, or the caret a deletion started from.
        const qsizetype anchor = caretBefore >= 0 ? caretBefore : m_anchor;
        const qsizetype position = caretBefore >= 0 ? caretBefore : m_pos;
        m_undo.record({ a, m_transcript->view().sliced(a, b - a).toByteArray(), bytes.toByteArray(),
            anchor, position, kind });
    } else {
        m_undo.clear();
    }
    replaceRange(a, b, bytes);
}

// Replaces bytes [a, b) of the record, telling accessibility tools, and puts the caret after them.
void TranscriptEditor::replaceRange(qsizetype a, qsizetype b, QByteArrayView bytes)
{
    const bool told = QAccessible::isActive() && (a != b || !bytes.isEmpty());
    const QString removed
        = told ? cp1251::renderLines(m_transcript->view().sliced(a, b - a)) : QString();
    m_editing = true;
    m_transcript->replaceBytes(a, b, bytes);
    m_editing = false;
    m_goalX = -1;
    m_anchor = m_pos = a; // where the record is whole while tools hear of the change
    if (told) {
        const int at = int(characterOffset(a));
        const QString inserted = cp1251::renderLines(bytes);
        if (inserted.isEmpty())
            emit toolsTextRemoved(at, removed);
        else if (removed.isEmpty())
            emit toolsTextInserted(at, inserted);
        else
            emit toolsTextUpdated(at, removed, inserted);
    }
    placeCursor(a + bytes.size(), false);
}

void TranscriptEditor::insertText(const QString &text, TranscriptUndo::Kind kind)
{
    replaceSelection(typedBytes(text), kind);
}

void TranscriptEditor::deleteTo(qsizetype position, TranscriptUndo::Kind kind)
{
    if (hasSelection()) {
        replaceSelection({});
        return;
    }
    const qsizetype caret = m_pos;
    m_anchor = position;
    replaceSelection({}, kind, caret);
}

void TranscriptEditor::deleteBackward()
{
    if (m_transcript)
        deleteTo(
            TranscriptPositions(*m_transcript).previous(m_pos), TranscriptUndo::Kind::Backspace);
}

void TranscriptEditor::deleteForward()
{
    if (m_transcript)
        deleteTo(TranscriptPositions(*m_transcript).next(m_pos), TranscriptUndo::Kind::Delete);
}

void TranscriptEditor::deleteSelection()
{
    if (hasSelection())
        replaceSelection({});
}

void TranscriptEditor::undo()
{
    const std::optional<TranscriptUndo::Edit> e = m_transcript ? m_undo.takeUndo() : std::nullopt;
    if (!e)
        return;
    replaceRange(e->at, e->at + e->inserted.size(), e->removed);
    setSelection(e->anchor, e->position);
}

void TranscriptEditor::redo()
{
    const std::optional<TranscriptUndo::Edit> e = m_transcript ? m_undo.takeRedo() : std::nullopt;
    if (e)
        replaceRange(e->at, e->at + e->removed.size(), e->inserted);
}
