#pragma once

#include "selection_bytes.h"

#include <QAbstractScrollArea>
#include <QDialog>
#include <QPointer>

#include <vector>

class QLabel;
class QPushButton;
class Transcript;
class TranscriptEditor;

// Rows of a stretch of the record as offset, hex and text, in a fixed-width font. Only the rows
// on screen are made, each time they are painted.
class SelectionBytesView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit SelectionBytesView(QWidget *parent = nullptr);

    void setBytes(const SelectionBytes &bytes);
    const SelectionBytes &bytes() const { return m_bytes; }
    // The rows the last paint made, by their index in the stretch.
    const std::vector<qint64> &paintedRows() const { return m_painted; }
    qint64 topRow() const;
    int rowsPerPage() const;
    // The width a row needs, in pixels.
    int rowWidth() const;
    // The columns' names, spaced to stand over them in the view's font.
    QString header() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Where the hex and the text columns start, and where a row ends, in the viewport.
    struct Columns {
        int hexX = 0;
        int textX = 0;
        int end = 0;
    };
    Columns columns() const;
    void updateScrollRange();
    int offsetDigits() const;

    SelectionBytes m_bytes;
    std::vector<qint64> m_painted;
};

// "Вид / Байты выделения...": the bytes the pane's selection holds in the record (not the
// stand-ins the pane shows for some), as offset, hex and text; it follows the selection while
// open, and copies it as hex.
class SelectionBytesDialog : public QDialog {
    Q_OBJECT
public:
    // A larger selection is not copied: its hex would take three times its size as text.
    static constexpr qsizetype CopyLimit = qsizetype(16) * 1024 * 1024;

    SelectionBytesDialog(TranscriptEditor &editor, QWidget *parent = nullptr);

    const SelectionBytes &bytes() const;
    SelectionBytesView *view() const { return m_view; }
    QPushButton *copyButton() const { return m_copy; }
    // The line under the rows: the stretch's place and size, or why nothing was copied.
    QLabel *statusLabel() const { return m_status; }

    // Puts the selection's hex on the clipboard, a row a line; false (and says why) when the
    // selection is larger than CopyLimit.
    bool copyAsHex();

private:
    // Takes the editor's selection again, within the record as it is now: after any change of
    // the record too, so that nothing shown points past its end.
    void follow();
    void watch(Transcript *record);
    void showRange();

    QPointer<TranscriptEditor> m_editor;
    QPointer<Transcript> m_watched;
    SelectionBytesView *m_view = nullptr;
    QLabel *m_header = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_copy = nullptr;
};
