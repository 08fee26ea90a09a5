#pragma once

#include "transcript_memo.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>

// Rows as the pane itself lays them out, less one when the last row is empty: what the
// transcript's line count must equal.
inline int rowsLaidOut(TranscriptMemo &memo)
{
    QTextDocument *doc = memo.document();
    int rows = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        doc->documentLayout()->blockBoundingRect(b); // lays the block out
        rows += b.lineCount();
    }
    return doc->lastBlock().text().isEmpty() ? rows - 1 : rows;
}
