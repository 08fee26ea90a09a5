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
    const auto it = std::upper_bound(m_starts.cbegin(), m_starts.cend(), qint64(index.row()));
    const qint64 start = *(it - 1);
    return QString::number(index.row() - start + 1);
}

void NumberListModel::appendRun(int last)
{
    // A list model counts its rows in an int.
    last = int(std::min<qint64>(last, std::numeric_limits<int>::max() - m_rows));
    if (last <= 0)
        return;
    beginInsertRows({}, int(m_rows), int(m_rows + last - 1));
    m_starts.append(m_rows);
    m_rows += last;
    endInsertRows();
}

void NumberListModel::clear()
{
    beginResetModel();
    m_starts.clear();
    m_rows = 0;
    endResetModel();
}
