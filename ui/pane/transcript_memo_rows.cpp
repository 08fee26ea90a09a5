// The pane counting the rows of what arrives: a large block's lines on the worker's thread,
// a few lines here, the lines in view at once.

#include "transcript_memo.h"

#include <QScrollBar>

namespace {

// Fewer lines than this, and fewer bytes, are counted at once: a thread's round trip would cost
// more than counting them.
constexpr int FewLines = 256;
constexpr qsizetype FewBytes = qsizetype(16) * 1024;

} // namespace

void TranscriptMemo::countAppended(int first, int added)
{
    if (!m_transcript || added <= 0 || m_transcript->generationOf(first) != Transcript::Uncounted)
        return;
    // The record's last line is counted here: the next block may replace it (an empty line
    // after a CR LF becomes that block's first line) without moving any line before it.
    if (first + added == m_transcript->lines()) {
        m_transcript->recount(first + added - 1, 1);
        --added;
    }
    if (added <= 0)
        return;
    const int last = first + added - 1;
    const qsizetype from = m_transcript->lineStart(first);
    const qsizetype to = m_transcript->lineEnd(last);
    if (added < FewLines && to - from < FewBytes) {
        m_transcript->recount(first, added);
        return;
    }
    // The lines of a block that is arriving lie within it: the worker shares the block.
    qsizetype at = 0;
    const QByteArray &block = m_transcript->arrivingBlock(&at);
    RowCountWorker::Job job { block, from - at, to - from, first, added, m_transcript->epoch(),
        m_transcript->generation(), m_layout.breaker(), m_transcript };
    if (block.isEmpty() || from < at || to > at + block.size()) {
        job.bytes = m_transcript->view().sliced(from, to - from).toByteArray();
        job.offset = 0;
    }
    m_worker->post(std::move(job));
}

void TranscriptMemo::countView()
{
    if (!m_transcript)
        return;
    // Counting the last lines may make them taller and move a view that follows the end up onto
    // lines before them: a few rounds at most.
    for (int round = 0; round < 4; ++round) {
        const int top = m_transcript->rowPlace(topRow()).line;
        const int span = rowsPerPage() + 1;
        const int stale = m_transcript->nextStaleLine(top);
        if (stale < 0 || stale >= top + span)
            return;
        m_transcript->recount(top, span);
    }
}

void TranscriptMemo::takeCounted()
{
    for (const RowCountWorker::Result &result : m_worker->takeResults()) {
        if (m_transcript && result.record == m_transcript)
            m_transcript->counted(result.first, result.rows, result.epoch, result.generation);
    }
    // Whatever the worker could not count (the record or the width changed meanwhile) is
    // counted here, a slice at a time.
    if (m_transcript && m_worker->pending() == 0 && m_transcript->hasStaleRows())
        m_recount.start(0, this);
}
