/*
 * Searches the record's bytes for a text, going round past the end, and provides the bar that asks
 * for it. findText turns the text into bytes, folds case if asked, and tries each start in the two
 * runs searchRuns lays out from the selection. The bar does not search: it emits findRequested,
 * true for backwards, and is told the outcome through showFound. Its shortcuts belong to the pane,
 * so they work while the bar is hidden.
 */
#include "transcript_find.h"

#include "cp1251.h"
#include "transcript.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

namespace {

// The byte of each byte's character in lower case, for finding regardless of case.
struct FoldTable {
    uchar folded[256] = {};

    FoldTable()
    {
        const auto &t = Cp1251Table::get();
        for (int b = 0; b < 256; ++b) {
            // A capital maps to its small letter, as 0x41 (A) to 0x61 (a). A byte whose lower case
            // has no byte of its own stays as it is.
            const int lower = t.shownByteOf(t.shown(uchar(b)).toLower());
            folded[b] = lower < 0 ? uchar(b) : uchar(lower);
        }
    }
};

const FoldTable &folding()
{
    static const FoldTable t;
    return t;
}

} // namespace

// Both ends of a run are included, and a run whose first lies past its last, in the direction of
// search, is empty. With lastStart 7 and bytes 4 to 7 selected, forwards gives 5 to 7, then 0 to
// 4; backwards gives 3 down to 0, then 7 down to 4. A text longer than the record makes lastStart
// negative and both runs empty.
std::array<SearchRun, 2> searchRuns(
    qsizetype lastStart, qsizetype anchor, qsizetype caret, bool backward)
{
    const qsizetype selFrom = std::min(anchor, caret);
    if (!backward) {
        // One past the selection's start, not its end, so a match overlapping the current one is
        // found too. Without a selection, a match right at the caret counts.
        const qsizetype from = anchor != caret ? selFrom + 1 : caret;
        // Round from the start, up to and including the current match.
        return { SearchRun { from, lastStart }, SearchRun { 0, std::min(lastStart, from - 1) } };
    }
    // The caret may stand nearer the end than a match can start, hence the limit.
    const qsizetype from = std::min(lastStart, selFrom - 1);
    // Round from the end, down to and including the current match.
    return { SearchRun { from, 0 }, SearchRun { lastStart, from + 1 } };
}

std::optional<TextMatch> findText(const Transcript &transcript, QStringView text, qsizetype anchor,
    qsizetype caret, bool backward, bool caseSensitive)
{
    // Besides having nothing to find, an empty text would leave matchesAt without the first byte
    // it reads.
    if (text.isEmpty())
        return std::nullopt;
    // The text as shown maps back to bytes one character each; a character the pane never
    // shows cannot be found.
    const auto &t = Cp1251Table::get();
    QByteArray needle;
    for (const QChar c : text) {
        const int b = t.shownByteOf(c);
        if (b < 0)
            return std::nullopt;
        needle += char(b);
    }
    // A CR LF in the record is always a line break, never two characters on a row.
    if (needle.contains("\r\n"))
        return std::nullopt;
    const uchar *folded = folding().folded;
    const auto fold = [&](uchar b) { return caseSensitive ? b : folded[b]; };
    // The needle is folded once here, the record's bytes as they are compared.
    for (char &c : needle)
        c = char(fold(uchar(c)));

    const auto *hay = reinterpret_cast<const uchar *>(transcript.view().data());
    const qsizetype n = needle.size();
    const auto *nd = reinterpret_cast<const uchar *>(needle.constData());
    // Reads n bytes from `at`, which stays within the record because no run goes past size - n.
    // The line is looked up only after the bytes agree. For the bytes b CR in "ab", CR LF, the
    // match at 1 would end at 3, past the line's end at 2, and is refused.
    const auto matchesAt = [&](qsizetype at) {
        if (fold(hay[at]) != nd[0])
            return false;
        for (qsizetype k = 1; k < n; ++k) {
            if (fold(hay[at + k]) != nd[k])
                return false;
        }
        // Within one line: a CR or LF of a line break is not a character of the text.
        return at + n <= transcript.lineEnd(transcript.lineAt(at));
    };
    const qsizetype step = backward ? -1 : 1;
    for (const SearchRun &run : searchRuns(transcript.size() - n, anchor, caret, backward)) {
        // Multiplying by the step lets one test serve both directions: backwards from 3 to 0 it
        // gives 3, 2, 1, 0, then -1 at position -1, which ends the run.
        for (qsizetype at = run.first; (run.last - at) * step >= 0; at += step) {
            if (matchesAt(at))
                return TextMatch { at, at + n };
        }
    }
    return std::nullopt;
}

TranscriptFindBar::TranscriptFindBar(QWidget *pane)
    : QWidget(pane)
{
    auto *bar = new QHBoxLayout(this);
    bar->setContentsMargins(2, 2, 2, 2);
    bar->addWidget(new QLabel(QStringLiteral("Найти:"), this));
    m_edit = new QLineEdit(this);
    bar->addWidget(m_edit, 1);
    auto *previous = new QToolButton(this);
    previous->setText(QStringLiteral("Назад"));
    previous->setToolTip(QStringLiteral("Найти предыдущее (Shift+F3)"));
    bar->addWidget(previous);
    auto *next = new QToolButton(this);
    next->setText(QStringLiteral("Далее"));
    next->setToolTip(QStringLiteral("Найти следующее (F3)"));
    bar->addWidget(next);
    m_status = new QLabel(this);
    bar->addWidget(m_status);
    auto *close = new QToolButton(this);
    close->setText(QStringLiteral("×"));
    close->setToolTip(QStringLiteral("Закрыть"));
    bar->addWidget(close);
    hide();
    connect(next, &QToolButton::clicked, this, [this] { emit findRequested(false); });
    connect(previous, &QToolButton::clicked, this, [this] { emit findRequested(true); });
    // textEdited comes only from the user's typing, not from setText, so a message is cleared once
    // the text it was about is changed by hand.
    connect(m_edit, &QLineEdit::textEdited, m_status, &QLabel::clear);
    connect(close, &QToolButton::clicked, this, &TranscriptFindBar::closeRequested);
    // Lets the bar see Enter and Escape before the field handles them.
    m_edit->installEventFilter(this);

    // The keys work anywhere in the pane, the bar included.
    const auto addKey = [pane](QKeySequence::StandardKey key) {
        // The action is the pane's, not the bar's: a hidden widget's shortcuts do not fire, and
        // these must open the bar or repeat a search while it is closed.
        auto *action = new QAction(pane);
        action->setShortcut(key);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        pane->addAction(action);
        return action;
    };
    connect(
        addKey(QKeySequence::Find), &QAction::triggered, this, &TranscriptFindBar::openRequested);
    connect(addKey(QKeySequence::FindNext), &QAction::triggered, this,
        [this] { emit findRequested(false); });
    connect(addKey(QKeySequence::FindPrevious), &QAction::triggered, this,
        [this] { emit findRequested(true); });
}

QString TranscriptFindBar::text() const { return m_edit->text(); }

// An empty text keeps what was last searched for. The field is selected whole so that typing
// replaces it, and the bar is shown first so that the field can take the focus.
void TranscriptFindBar::open(const QString &text)
{
    show();
    if (!text.isEmpty())
        m_edit->setText(text);
    m_edit->selectAll();
    m_edit->setFocus(Qt::ShortcutFocusReason);
}

void TranscriptFindBar::showFound(bool found)
{
    m_status->setText(found ? QString() : QStringLiteral("не найдено"));
}

bool TranscriptFindBar::eventFilter(QObject *watched, QEvent *e)
{
    if (watched == m_edit && e->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            // With Shift held the search goes backwards, as with Shift+F3.
            emit findRequested(k->modifiers() & Qt::ShiftModifier);
            // Returning true keeps the key from the field and from the widgets around it.
            return true;
        }
        if (k->key() == Qt::Key_Escape) {
            emit closeRequested();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}
