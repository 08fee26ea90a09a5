#pragma once

#include "transcript.h"
#include "transcript_memo.h"

#include <QFont>

// A pane over a record of its own, shown, in the font and at the size the pane's tests measure
// rows with: DejaVu Sans at 11 pixels, 408 by 300.
struct PaneFixture {
    Transcript transcript;
    TranscriptMemo memo;

    explicit PaneFixture(QWidget *parent = nullptr)
        : memo(parent)
    {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(11);
        memo.setFont(font);
        memo.resize(408, 300);
        memo.setTranscript(&transcript);
        memo.show();
    }
};
