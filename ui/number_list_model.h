#pragma once

#include <QAbstractListModel>
#include <QList>

// The items of the message-number selector: runs of numbers ("1" .. n, or "first" .. "last")
// appended one after another. A run is stored as where it starts, so a LIST of a large mailbox (or
// a line count after a long RETR) fills the selector at once instead of making a million strings.
class NumberListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Appends the items "1" .. last.
    void appendRun(int last);
    // Appends the items "first" .. "last".
    void appendRun(int first, int last);
    void clear();

private:
    QList<qint64> m_starts; // row of each run's first item
    QList<int> m_firsts; // the number of each run's first item
    qint64 m_rows = 0;
};
