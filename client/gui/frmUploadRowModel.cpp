/*
 * Feeds a Qt view from the task list without copying cells: data() reads the list at the moment it
 * is asked, while rowCount() answers from the separate counter FRows. RowChanged() moves that
 * counter by one row per notification, between Qt's begin and end calls, so the view's idea of the
 * size follows even though the list itself has already changed.
 */
#include "client/gui/frmUploadRowModel.h"

#include "client/gui/frmFormKit.h"

namespace kastrel::client {

TUploadRowModel::TUploadRowModel(const TTaskList& tasks, QStringList columns, QObject* parent)
    : QAbstractTableModel(parent), FTasks(tasks), FColumns(std::move(columns)), FRows(tasks.Count()) {}

int TUploadRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : FRows;
}

int TUploadRowModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

QVariant TUploadRowModel::data(const QModelIndex& index, int role) const {
    // The bound is the list's count, not FRows: after a removal the list is shorter before the
    // view knows. With three rows announced and two left, row 2 yields an empty value.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= FTasks.Count()) return {};
    const TUploadRow& r = FTasks.Row(index.row());
    switch (index.column()) {
    case 0:
        return Q(r.Caption);
    case 1:
        return Q(r.Target);
    case 2:
        return Q(r.State);
    case 3:
        return Q(r.Time);
    case 4:
        return Q(r.Error);
    default:
        return {};
    }
}

QVariant TUploadRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= FColumns.size())
        return {};
    return FColumns[section];
}

void TUploadRowModel::RowChanged(int row, int change) {
    switch (static_cast<TRowChange>(change)) {
    case TRowChange::Added:
        beginInsertRows({}, row, row);
        ++FRows;
        endInsertRows();
        break;
    case TRowChange::Removed:
        beginRemoveRows({}, row, row);
        --FRows;
        endRemoveRows();
        break;
    case TRowChange::Changed:
    case TRowChange::Progress:
        emit dataChanged(index(row, 0), index(row, columnCount() - 1), {Qt::DisplayRole});
        break;
    }
}

} // namespace kastrel::client
