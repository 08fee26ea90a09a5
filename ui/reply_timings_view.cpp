/*
 * Shows reply timings in a floating table and the progress of a long reply in a label over the
 * pane. Two checkable menu entries switch them on, and while either is on one timer polls the
 * timings. On each tick refresh() lets the model catch up with the rows and then updates or hides
 * the label. The timings are held by reference, so they must outlive the view and its model.
 */
#include "reply_timings_view.h"

#include <QAbstractScrollArea>
#include <QAbstractTableModel>
#include <QAction>
#include <QDockWidget>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>

namespace {

constexpr int RefreshMs = 250;

// A negative time means there is none to show, and the cell stays blank; 1234567 ns gives "1.2".
QString milliseconds(qint64 ns)
{
    if (ns < 0)
        return {};
    return QString::number(double(ns) / 1e6, 'f', 1);
}

QString rateText(double bytesPerSecond)
{
    if (bytesPerSecond <= 0)
        return {};
    return ReplyTimingsView::sizeText(qint64(bytesPerSecond)) + QStringLiteral("/с");
}

} // namespace

// The rows of the timings, as the table shows them; looked at again on each refresh.
class TimingsModel : public QAbstractTableModel {
public:
    explicit TimingsModel(const ReplyTimings &timings, QObject *parent)
        : QAbstractTableModel(parent)
        , m_timings(timings)
    {
    }

    int rowCount(const QModelIndex &parent) const override
    {
        // Reports the rows already announced to the table, not the live count, which may have
        // grown since the last follow(). A valid parent has no children, as the table is flat.
        return parent.isValid() ? 0 : m_shown;
    }
    int columnCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : 6; }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        static const QStringList titles { QStringLiteral("Команда"),
            QStringLiteral("Отправлена, мс"), QStringLiteral("Первый байт, мс"),
            QStringLiteral("Конец, мс"), QStringLiteral("Байт"), QStringLiteral("Скорость") };
        return titles.value(section);
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        // Checked against the live rows: they may have become fewer than m_shown before the next
        // follow().
        if (!index.isValid() || index.row() >= m_timings.rows().size())
            return {};
        if (role == Qt::TextAlignmentRole && index.column() > 0)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        if (role != Qt::DisplayRole)
            return {};
        const ReplyTimings::Row &row = m_timings.rows().at(index.row());
        // Connect and handshake rows leave the byte and rate columns blank.
        const bool reply
            = row.kind != ReplyTimings::Kind::Connect && row.kind != ReplyTimings::Kind::Handshake;
        switch (index.column()) {
        case 0:
            return ReplyTimings::title(row);
        case 1:
            return milliseconds(row.sentNs);
        case 2:
            return milliseconds(row.firstByteNs);
        case 3:
            // An ellipsis marks a row that was sent and is still open.
            return row.open() && row.sentNs >= 0 ? QStringLiteral("…") : milliseconds(row.endNs);
        case 4:
            return reply ? QString::number(row.bytes) : QString();
        case 5:
            return reply ? rateText(m_timings.rate(row)) : QString();
        default:
            return {};
        }
    }

    // Follows the rows: a fresh connection starts the table again.
    void follow()
    {
        const int count = int(m_timings.rows().size());
        // Fewer rows than shown means the list was started over, so the table is reset instead of
        // having rows removed one by one.
        if (count < m_shown) {
            beginResetModel();
            m_shown = count;
            endResetModel();
            return;
        }
        if (count > m_shown) {
            // The range is inclusive: going from 3 rows to 5 announces rows 3 to 4. The count has
            // to change between the begin and end calls, as Qt's models require.
            beginInsertRows({}, m_shown, count - 1);
            m_shown = count;
            endInsertRows();
        }
        // All the rows are announced as changed, because one shown earlier may still be open and
        // gaining bytes.
        if (m_shown > 0)
            emit dataChanged(index(0, 0), index(m_shown - 1, columnCount({}) - 1));
    }

private:
    const ReplyTimings &m_timings;
    int m_shown = 0;
};

ReplyTimingsView::ReplyTimingsView(
    QMainWindow &window, QMenu *viewMenu, QAbstractScrollArea *pane, ReplyTimings &timings)
    : QObject(&window)
    , m_timings(timings)
    , m_pane(pane)
{
    // First in the menu, before the form's own entries (the selection's bytes, the server).
    QAction *const formEntries = viewMenu->actions().value(0);
    m_timingsAction = new QAction(QStringLiteral("Время ответов"), viewMenu);
    m_timingsAction->setObjectName(QStringLiteral("actionReplyTimings"));
    m_timingsAction->setCheckable(true);
    m_progressAction = new QAction(QStringLiteral("Ход длинного ответа"), viewMenu);
    m_progressAction->setObjectName(QStringLiteral("actionReplyProgress"));
    m_progressAction->setCheckable(true);
    // In an empty menu formEntries is null: the entries are then appended, and no separator is
    // needed.
    viewMenu->insertActions(formEntries, { m_timingsAction, m_progressAction });
    if (formEntries)
        viewMenu->insertSeparator(formEntries);

    // Beside the window, in a window of its own that never docks: the pane keeps its width, so
    // its rows, LineCount and the number list stay what they are without the table. Made now,
    // shown only while the entry is on; the entry alone opens and closes it.
    m_dock = new QDockWidget(QStringLiteral("Время ответов"), &window);
    m_dock->setObjectName(QStringLiteral("timingsDock"));
    // Without the closable feature the dock has no close button, so it cannot be hidden behind the
    // back of the checked menu entry.
    m_dock->setFeatures(QDockWidget::DockWidgetFloatable);
    m_dock->setAllowedAreas(Qt::NoDockWidgetArea);
    m_table = new QTableView(m_dock);
    m_model = new TimingsModel(timings, m_table);
    m_table->setModel(m_model);
    m_table->verticalHeader()->hide();
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_dock->setWidget(m_table);
    m_dock->setFloating(true);
    m_dock->hide();

    // Over the pane's rows, in the corner by the scroll bar; the pane keeps its place.
    m_progress = new QLabel(pane->viewport());
    m_progress->setObjectName(QStringLiteral("replyProgress"));
    // Clicks and selections go through the label to the rows beneath; the filled background keeps
    // those rows from showing through its text.
    m_progress->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_progress->setAutoFillBackground(true);
    m_progress->setFrameShape(QFrame::Box);
    m_progress->setMargin(3);
    m_progress->hide();

    m_timer = new QTimer(this);
    // Not started here: updateTimer() does that when an entry is switched on.
    m_timer->setInterval(RefreshMs);
    connect(m_timer, &QTimer::timeout, this, &ReplyTimingsView::refresh);
    // Capturing the window by reference holds because this object is its child and the connection
    // ends with it.
    connect(m_timingsAction, &QAction::toggled, this, [this, &window](bool on) {
        if (on && !m_placed) {
            // First shown to the right of the window, as tall as it.
            const QRect frame = window.frameGeometry();
            // QRect::right() is the last column inside the frame, hence the + 1. Later showings
            // skip this and keep the place the user gave the table.
            m_dock->setGeometry(
                frame.right() + 1, window.geometry().top(), 520, window.geometry().height());
            m_placed = true;
        }
        m_dock->setVisible(on);
        updateTimer();
    });
    connect(m_progressAction, &QAction::toggled, this, [this](bool on) {
        // The sizes are read from lists only while the progress entry is on.
        m_timings.setReadListSizes(on);
        updateTimer();
    });
}

void ReplyTimingsView::updateTimer()
{
    if (m_timingsAction->isChecked() || m_progressAction->isChecked()) {
        // Starting a running timer restarts its interval. The refresh right after it fills the
        // view at once instead of a quarter of a second later.
        m_timer->start();
        refresh();
        return;
    }
    // Reached with both entries off. When just the progress entry goes off, refresh() hides the
    // label instead.
    m_timer->stop();
    m_progress->hide();
}

void ReplyTimingsView::refresh()
{
    if (m_timingsAction->isChecked()) {
        QScrollBar *bar = m_table->verticalScrollBar();
        // Noted before the new rows move the maximum. A table left at its end follows them, while
        // one scrolled up stays where the user is reading; if all rows fit, both values are equal
        // and it counts as at the end.
        const bool atEnd = bar->value() == bar->maximum();
        const int before = m_model->rowCount({});
        m_model->follow();
        // Qt measures only the rows on screen.
        if (m_model->rowCount({}) != before)
            m_table->resizeColumnsToContents();
        if (atEnd)
            m_table->scrollToBottom();
    }
    const std::optional<ReplyTimings::Progress> progress = m_timings.progress();
    // The label waits until the reply has been arriving for ProgressAfterNs, so short replies do
    // not make it flash.
    if (!m_progressAction->isChecked() || !progress || progress->arrivingNs < ProgressAfterNs) {
        m_progress->hide();
        return;
    }
    m_progress->setText(progressText(*progress));
    // The size has to follow the new text before placing, since placeProgress() works from the
    // label's width and height.
    m_progress->adjustSize();
    placeProgress();
    m_progress->show();
}

void ReplyTimingsView::placeProgress()
{
    const QRect area = m_pane->viewport()->rect();
    constexpr int Margin = 6;
    // Worked out on every refresh, so the label follows a resized pane. In a viewport 400 wide,
    // right() is 399 and a label 100 wide goes to 294, ending 6 short of the edge.
    m_progress->move(area.right() - m_progress->width() - Margin + 1,
        area.bottom() - m_progress->height() - Margin + 1);
}

QString ReplyTimingsView::sizeText(qint64 bytes)
{
    constexpr double KiB = 1024;
    constexpr double MiB = KiB * 1024;
    // Each unit is kept up to ten of the next, so small sizes stay precise: 10239 is shown in
    // bytes, 10240 as "10.0 КБ".
    if (bytes < 10 * KiB)
        return QStringLiteral("%1 Б").arg(bytes);
    if (bytes < 10 * MiB)
        return QStringLiteral("%1 КБ").arg(QString::number(double(bytes) / KiB, 'f', 1));
    return QStringLiteral("%1 МБ").arg(QString::number(double(bytes) / MiB, 'f', 1));
}

QString ReplyTimingsView::progressText(const ReplyTimings::Progress &p)
{
    QString text = QStringLiteral("Принято %1").arg(sizeText(p.bytes));
    // A negative expected size or time left means unknown, and that part is omitted; 0 is a real
    // value and is shown. A rate of 0 is left out, as rateText() would give an empty string after
    // the comma.
    if (p.expected >= 0)
        text += QStringLiteral(" из %1").arg(sizeText(p.expected));
    if (p.bytesPerSecond > 0)
        text += QStringLiteral(", %1").arg(rateText(p.bytesPerSecond));
    // Rounded to whole seconds: 7.6e9 ns reads as 8.
    if (p.leftNs >= 0)
        text += QStringLiteral(", осталось %1 с")
                    .arg(QString::number(double(p.leftNs) / 1e9, 'f', 0));
    return text;
}
