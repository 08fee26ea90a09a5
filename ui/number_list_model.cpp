/*
 * Presents runs of consecutive numbers as list rows, making a row's text when it is asked for.
 * Appending and clearing keep both run lists in step with m_rows.
 */
#include "number_list_model.h"

#include <algorithm>
#include <limits>

int NumberListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows);
}

QVariant NumberListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows
        || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    // After runs 1..3 and 10..12 the starts are {0, 3}: row 4 falls in run 1 and shows 4 - 3 + 10
    // = 11.
    const auto it = std::upper_bound(m_starts.cbegin(), m_starts.cend(), qint64(index.row()));
    const qsizetype run = it - m_starts.cbegin() - 1;
    return QString::number(index.row() - m_starts.at(run) + m_firsts.at(run));
}

void NumberListModel::appendRun(int last) { appendRun(1, last); }

void NumberListModel::appendRun(int first, int last)
{
    // A list model counts its rows in an int.
    const qint64 count
        = std::min<qint64>(qint64(last) - first + 1, std::numeric_limits<int>::max() - m_rows);
    // A backward run or a full model adds nothing, which keeps m_starts strictly rising for the
    // search.
    if (count <= 0)
        return;
    beginInsertRows({}, int(m_rows), int(m_rows + count - 1));
    m_starts.append(m_rows);
    m_firsts.append(first);
    m_rows += count;
    endInsertRows();
}

void NumberListModel::clear()
{
    beginResetModel();
    m_starts.clear();
    m_firsts.clear();
    m_rows = 0;
    endResetModel();
}
