#pragma once

#include "transcript.h"

#include <QPlainTextEdit>
#include <QString>
#include <QStringView>

// The transcript pane: shows the transcript's bytes as Windows-1251 text, counts the rows each
// line takes at the pane's width and font, and puts what the user types back into the record.
// Bytes that would not show as themselves (control bytes, a CR or LF that is not part of a
// CR LF pair, NUL, the one byte Windows-1251 leaves undefined) show as visible stand-ins, so
// every byte of the record has exactly one character on the screen.
class TranscriptMemo : public QPlainTextEdit, public RowMeter {
    Q_OBJECT
public:
    explicit TranscriptMemo(QWidget *parent = nullptr);
    ~TranscriptMemo() override;

    void setTranscript(Transcript *transcript);
    Transcript *transcript() const { return m_transcript; }

    std::unique_ptr<RowCounter> counter() const override;

    // One line of the record as shown, and back.
    static QString render(QByteArrayView line);
    static QByteArray unrender(QStringView text);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void showLines(int first, int removed, int added);
    void onLinesReplaced(int first, int removed, int added);
    void onCleared();
    void onContentsChange(int position, int removed, int added);
    void remeasureIfWidthChanged();
    qreal wrapWidth() const;

    Transcript *m_transcript = nullptr;
    bool m_mirroring = false; // the document is being changed to follow the record
    bool m_takingEdit = false; // the record is being changed to follow the user's edit
    int m_measuredWidth = -1;
};
