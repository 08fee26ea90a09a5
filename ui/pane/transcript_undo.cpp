/*
 * Keeps edits in two queues, one to undo and one to redo, under a shared byte count. record()
 * drops the redo queue, joins the edit to the newest one or appends it, then trims from the oldest
 * end. Taking an undo or redo moves the edit across, so the byte count stays the same. m_sealed
 * tells merge() to leave the newest edit alone.
 */
#include "transcript_undo.h"

TranscriptUndo::TranscriptUndo(int maxEdits, qsizetype maxBytes)
    : m_maxEdits(maxEdits)
    , m_maxBytes(maxBytes)
{
}

void TranscriptUndo::clear()
{
    m_undo.clear();
    m_redo.clear();
    m_bytes = 0;
    m_sealed = true;
}

// Another character typed right after the last, another Backspace right before it, another
// Delete at the same place: one edit, as in Qt's own editors.
bool TranscriptUndo::merge(const Edit &e)
{
    if (m_sealed || m_undo.empty() || m_undo.back().kind != e.kind)
        return false;
    Edit &last = m_undo.back();
    switch (e.kind) {
    case Kind::Typing:
        // "a" typed at 5 is continued by "b" at 6, as 5 + 1 = 6; a character that replaced a
        // selection starts a new edit.
        if (!e.removed.isEmpty() || e.at != last.at + last.inserted.size())
            return false;
        last.inserted += e.inserted;
        break;
    case Kind::Backspace:
        if (!last.inserted.isEmpty() || e.at + e.removed.size() != last.at)
            return false;
        // Backspace works leftwards, so the newly removed byte goes in front and the edit's offset
        // moves back to it.
        last.removed.prepend(e.removed);
        last.at = e.at;
        break;
    case Kind::Delete:
        if (!last.inserted.isEmpty() || e.at != last.at)
            return false;
        last.removed += e.removed;
        break;
    case Kind::Other:
        return false;
    }
    m_bytes += weight(e);
    return true;
}

void TranscriptUndo::record(Edit edit)
{
    for (const Edit &e : m_redo)
        m_bytes -= weight(e);
    m_redo.clear();
    if (!fits(edit.removed.size(), edit.inserted.size())) {
        clear();
        return;
    }
    // A merged edit keeps the first one's anchor and position, so undoing the run brings back the
    // selection from before it began.
    if (!merge(edit)) {
        m_bytes += weight(edit);
        m_undo.push_back(std::move(edit));
    }
    m_sealed = m_undo.back().kind == Kind::Other;
    trim();
}

void TranscriptUndo::trim()
{
    while (!m_undo.empty() && (int(m_undo.size()) > m_maxEdits || m_bytes > m_maxBytes)) {
        m_bytes -= weight(m_undo.front());
        m_undo.pop_front();
    }
    // Even the newest edit can go, when merging has made it heavier than the limit.
    if (m_undo.empty())
        m_sealed = true;
}

std::optional<TranscriptUndo::Edit> TranscriptUndo::takeUndo()
{
    // What is typed after an undo must not join an older edit; takeRedo seals for the same reason.
    m_sealed = true;
    if (m_undo.empty())
        return std::nullopt;
    m_redo.push_back(std::move(m_undo.back()));
    m_undo.pop_back();
    return m_redo.back();
}

std::optional<TranscriptUndo::Edit> TranscriptUndo::takeRedo()
{
    m_sealed = true;
    if (m_redo.empty())
        return std::nullopt;
    m_undo.push_back(std::move(m_redo.back()));
    m_redo.pop_back();
    return m_undo.back();
}
