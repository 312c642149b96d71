/*
 * Presents rows kept elsewhere as a Qt table model: data() fetches a text through FCell when a
 * view asks, and the notification methods keep FRows in step with what the views were told.
 */
#include "client/gui/frmRowModel.h"

#include "client/gui/frmFormKit.h"

namespace kastrel::client {

TRowModel::TRowModel(TCount count, TCell cell, QStringList columns, QObject* parent)
    : QAbstractTableModel(parent), FCount(std::move(count)), FCell(std::move(cell)),
      FColumns(std::move(columns)), FRows(FCount()) {}

int TRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : FRows;
}

int TRowModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FColumns.size());
}

QVariant TRowModel::data(const QModelIndex& index, int role) const {
    // Tests FCount, not FRows: after a removal in the source and before RowRemoved, a view may
    // still ask for the lost row and gets an empty value.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= FCount() ||
        index.column() >= FColumns.size())
        return {};
    return Q(FCell(index.row(), index.column()));
}

QVariant TRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= FColumns.size())
        return {};
    return FColumns[section];
}

void TRowModel::RowAdded(int row) {
    beginInsertRows({}, row, row);
    // The count changes between the begin and end calls, so views see the old count before and the
    // new one after.
    ++FRows;
    endInsertRows();
}

void TRowModel::RowRemoved(int row) {
    beginRemoveRows({}, row, row);
    --FRows;
    endRemoveRows();
}

void TRowModel::RowUpdated(int row) {
    emit dataChanged(index(row, 0), index(row, columnCount() - 1), {Qt::DisplayRole});
}

} // namespace kastrel::client
