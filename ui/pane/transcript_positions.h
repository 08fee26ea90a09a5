#pragma once

#include <QtGlobal>

#include <utility>

class Transcript;

// Positions in the record as the pane's caret moves over them. A position is an offset into the
// record's bytes; a CR LF pair is one character, the line break, and no position lies inside
// it. A word is a run of letters, digits and '_' as the pane shows them.
class TranscriptPositions {
public:
    explicit TranscriptPositions(const Transcript &transcript)
        : m_transcript(transcript)
    {
    }

    // Any offset as a position: within the record, after a CR LF rather than inside it.
    qsizetype normalised(qsizetype position) const;
    // One character back and on.
    qsizetype previous(qsizetype position) const;
    qsizetype next(qsizetype position) const;
    // The start of the word before a position, and of the next word after it.
    qsizetype previousWord(qsizetype position) const;
    qsizetype nextWord(qsizetype position) const;
    // The word under a position, within its line: a run of word characters or of the others.
    // Empty (from == to) where the line is.
    std::pair<qsizetype, qsizetype> wordAt(qsizetype position) const;
    // The line a position is on, through its line break (the last line has none).
    std::pair<qsizetype, qsizetype> lineThrough(qsizetype position) const;
    // The character offset (a line break counts one) of a position, and back.
    qsizetype characterOffset(qsizetype position) const;
    qsizetype positionOfCharacter(qsizetype offset) const;

private:
    const Transcript &m_transcript;
};
