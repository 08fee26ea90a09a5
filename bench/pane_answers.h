#pragma once

class Transcript;
class TranscriptMemo;

// The pane at the size and in the font of the program's window, shown.
void setUpPane(TranscriptMemo &memo);

struct PaneAnswers {
    double typeMs = -1; // the slowest of a few keys typed at the end
    double findMs = -1;
    double resizeMs = -1; // the pane made narrower, until every line's rows are counted again
    double resizeStallMs = -1; // the longest event-loop stall over ten resizes in a row
    double extendMs = -1; // the slowest Shift+Up with the whole record selected, painted
};

// With the reply in the pane: how long one character typed at the end of the transcript takes
// to be in the record and painted; how long finding a word near the end takes, from the start,
// until the match is selected and painted; how long a resize takes until the rows are all
// counted, and the longest the event loop stalls over ten resizes in a row; and how long the
// selection of the whole record takes to shrink by a row.
PaneAnswers paneAnswers(TranscriptMemo &memo, Transcript &t);
