#pragma once
// A list page's rows as a model over the rows the controller keeps: the view asks for the
// cells of the rows it shows, when it shows them; a row change repaints that row alone. No
// item objects per row, so a list of thousands costs what its visible rows cost.
#include <QAbstractTableModel>
#include <QStringList>
#include <functional>
#include <string>

namespace kastrel::client {

class TRowModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using TCount = std::function<int()>;
    using TCell = std::function<std::string(int row, int column)>;
    // count: the rows kept now; cell: a cell's text; columns: the captions.
    TRowModel(TCount count, TCell cell, QStringList columns, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The controller's notifications, right after the change.
    void RowAdded(int row);
    void RowRemoved(int row);
    void RowUpdated(int row);

private:
    TCount FCount;
    TCell FCell;
    QStringList FColumns;
    int FRows = 0; // the rows the view has been told of
};

} // namespace kastrel::client
