#pragma once

#include <QWidget>

#include <array>
#include <optional>

class QLabel;
class QLineEdit;
class Transcript;

// Finding text in the transcript as the pane shows it: the byte search and the find bar.

// A run of places a match may begin, looked at from `first` to `last`: up when searching on,
// down when searching back. An empty run has its ends the other way round.
struct SearchRun {
    qsizetype first = 0;
    qsizetype last = -1;
    bool operator==(const SearchRun &) const = default;
};

// The runs a search looks at, in order, for matches that may begin at 0 .. lastStart: on, from
// the caret (or past the selection's start) to the end, then round from the start; back, from
// before the selection's start (or the caret) to the start, then round from the end. Together
// they look at every place once, and at the current match (the selection's start) last, so
// that it is found again when it is the only one.
std::array<SearchRun, 2> searchRuns(
    qsizetype lastStart, qsizetype anchor, qsizetype caret, bool backward);

// Where text as the pane shows it occurs next, from the selection (anchor, caret) on or back:
// within one line, one character a byte. Returns the match's bytes [from, to), or nothing.
struct TextMatch {
    qsizetype from = 0;
    qsizetype to = 0;
};
std::optional<TextMatch> findText(const Transcript &transcript, QStringView text, qsizetype anchor,
    qsizetype caret, bool backward, bool caseSensitive);

// The find bar below the transcript pane's rows: the text to find, back and on, whether it was
// found, and close. Ctrl+F, F3 and Shift+F3 work anywhere in the pane, Return and Shift+Return
// in the text, and Escape closes the bar.
class TranscriptFindBar : public QWidget {
    Q_OBJECT
public:
    // The bar and its keys go into the pane.
    explicit TranscriptFindBar(QWidget *pane);

    QString text() const;
    // Shows the bar with the text to find (text, when there is one) selected and focused.
    void open(const QString &text);
    // "не найдено", or nothing.
    void showFound(bool found);

    QLineEdit *edit() const { return m_edit; }
    QLabel *status() const { return m_status; }

signals:
    void openRequested();
    void findRequested(bool backward);
    void closeRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QLineEdit *m_edit = nullptr;
    QLabel *m_status = nullptr;
};
