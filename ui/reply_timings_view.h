#pragma once

#include "reply_timings.h"

#include <QObject>
#include <QString>

class QAction;
class QAbstractScrollArea;
class QDockWidget;
class QLabel;
class QMainWindow;
class QMenu;
class QTableView;
class QTimer;
class TimingsModel;

// "Вид / Время ответов" and "Вид / Ход длинного ответа": the session's reply timings in a table
// beside the window, and a long reply's progress in a corner of the pane, over its rows.
// Both are off at first, and neither moves the panel or the pane while off; what they show is
// looked at a few times a second, never per received block.
class ReplyTimingsView : public QObject {
    Q_OBJECT
public:
    ReplyTimingsView(
        QMainWindow &window, QMenu *viewMenu, QAbstractScrollArea *pane, ReplyTimings &timings);

    QAction *timingsAction() const { return m_timingsAction; }
    QAction *progressAction() const { return m_progressAction; }
    QDockWidget *dock() const { return m_dock; }
    QTableView *table() const { return m_table; }
    QLabel *progressLabel() const { return m_progress; }

    // A reply shows its progress once it has been arriving this long.
    static constexpr qint64 ProgressAfterNs = qint64(1000) * 1000 * 1000;
    static QString progressText(const ReplyTimings::Progress &progress);
    static QString sizeText(qint64 bytes);

private:
    void refresh();
    void placeProgress();
    void updateTimer();

    ReplyTimings &m_timings;
    QAbstractScrollArea *m_pane;
    QAction *m_timingsAction = nullptr;
    QAction *m_progressAction = nullptr;
    QDockWidget *m_dock = nullptr;
    QTableView *m_table = nullptr;
    TimingsModel *m_model = nullptr;
    QLabel *m_progress = nullptr;
    QTimer *m_timer = nullptr;
    bool m_placed = false; // the table's window has had its first place
};
