#pragma once
// The upload page's rows as a model over the task list: the view asks for the cells of the
// rows it shows, when it shows them; a row change repaints that row alone. No item objects
// per row, so a list of thousands costs what its visible rows cost.
#include <QAbstractTableModel>
#include <QStringList>

#include "client/upload/uTaskList.h"

namespace kastrel::client {

class TUploadRowModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // columns: the captions (local path, target, state, time, error).
    TUploadRowModel(const TTaskList& tasks, QStringList columns, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The task list's notification (row, TRowChange), right after the change.
    void RowChanged(int row, int change);

private:
    const TTaskList& FTasks;
    QStringList FColumns;
    int FRows = 0; // the rows the view has been told of
};

} // namespace kastrel::client
