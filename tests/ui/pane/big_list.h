#pragma once

#include "pane_fixture.h"

// The long line of sentences that wraps in the middle of BigList.
inline const QByteArray longLine
    = "Sentence one is here. Is this two? " + QByteArray("wrapping words ").repeated(60);

// A record as LIST leaves it, large (about 4 MB): the status line, 300000 "number size" lines
// with one long line of sentences that wraps in the middle, and the closing dot.
struct BigList : PaneFixture {
    QByteArray record;
    BigList()
    {
        QByteArray block = "+OK 300000 messages (1234567890 octets)\r\n";
        for (int i = 1; i <= 300000; ++i) {
            block += QByteArray::number(i) + ' ' + QByteArray::number(1000 + i) + "\r\n";
            if (i == 150000)
                block += longLine + "\r\n";
        }
        block += '.';
        transcript.addLine(block);
        record = block + "\r\n";
    }
    // The character offset of a byte offset: each CR LF before it counts one.
    int characterAt(qsizetype byte) const
    {
        return int(byte - QByteArrayView(record).first(byte).count("\r\n"));
    }
};
