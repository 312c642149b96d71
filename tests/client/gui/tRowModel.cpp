// A list of 10,000 rows: the view fetches the cells of the rows it shows, and a row change
// costs that row, not the list.
#include <QApplication>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

#include "client/gui/frmRowModel.h"
#include "client/upload/uTaskList.h"
#include "tests/client/upload/uUploadFakes.h"

using namespace kastrel::client;
using namespace kastrel::testing;

namespace {

// Wraps the model under test and notes each cell read that passes through the virtual data(),
// keeping the distinct rows in a set. This tells the rows the view really fetched from the rows
// that merely exist.
class TCountingModel : public TRowModel {
public:
    using TRowModel::TRowModel;
    QVariant data(const QModelIndex& index, int role) const override {
        ++calls;
        rows.insert(index.row());
        return TRowModel::data(index, role);
    }
    mutable int calls = 0;
    mutable std::set<int> rows;
    void Reset() {
        calls = 0;
        rows.clear();
    }
};

} // namespace

// Changes run from the task list through OnChange to the model's row notices, and from there to
// the view, which asks data() for the cells it needs.
TEST(UploadRowModel, TenThousandRowsCostWhatTheVisibleRowsCost) {
    TStateTexts texts = StateTextsFrom(TLanguageTable(TLanguageSet::Other));
    TFakeHost host;
    TFakeSender sender;
    TTaskList list{texts, host, sender};
    TCountingModel model([&] { return list.Count(); },
                         [&](int row, int column) {
                             const TUploadRow& r = list.Row(row);
                             return column == 0 ? r.Caption : column == 1 ? r.Target : r.State;
                         },
                         {"Local Path", "Target", "State"});
    // A change that is neither Added nor Removed is passed on as an update of that one row.
    list.OnChange = [&](int row, TRowChange change) {
        if (change == TRowChange::Added)
            model.RowAdded(row);
        else if (change == TRowChange::Removed)
            model.RowRemoved(row);
        else
            model.RowUpdated(row);
    };
    int rebuilds = 0; // the view told to forget every row
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++rebuilds; });
    QObject::connect(&model, &QAbstractItemModel::layoutChanged, [&] { ++rebuilds; });
    QTableView view;
    view.setModel(&model);
    view.resize(600, 300);
    view.show();
    // The view is already shown while the rows are added, so fetching a row for each addition
    // would show in model.rows.
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(list.AddUploadTask("RoomName=R&IP=10.0.0.5&Port=80&Path=/rec/c" + std::to_string(i) +
                                       "&ArrangeDate=2013-10-15"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QApplication::processEvents();
    EXPECT_EQ(model.rowCount(), 10000);
    EXPECT_LT(model.rows.size(), 100u) << "rows fetched while 10,000 were added";

    // The first row starts: at most the rows in sight are fetched again.
    const int shown = view.rowAt(view.viewport()->height() - 1) + 1;
    // rowAt gives -1 where no row lies, which would make shown 0. The added 1 turns the last
    // visible index into a count: index 8 means 9 rows.
    ASSERT_GT(shown, 0);
    ASSERT_LT(shown, 100);
    model.Reset();
    ASSERT_TRUE(list.SelectNextTask(true));
    list.ShowProgress(45);
    QApplication::processEvents();
    EXPECT_EQ(model.rows.count(0), 1u);
    // The set is ordered, so rbegin is the highest row fetched.
    EXPECT_LE(*model.rows.rbegin(), shown);
    EXPECT_EQ(model.index(0, 2).data().toString(), "Upload 45%");

    // A row out of sight changes or goes: nothing is fetched for it.
    model.Reset();
    ASSERT_TRUE(list.RewriteTask(9000, list.Row(9000).Params, "10.0.0.6:80"));
    ASSERT_TRUE(list.DeleteTask(9001));
    QApplication::processEvents();
    // This check must come before the reads through index() below, because they pass through
    // data() too and would enter row 9000 in the set.
    EXPECT_EQ(model.rows.count(9000), 0u);
    EXPECT_EQ(model.rowCount(), 9999);
    EXPECT_EQ(model.index(9000, 1).data().toString(), "10.0.0.6:80");
    // Tasks were numbered from 0, so row n held /rec/cn. With row 9001 deleted, the task from row
    // 9002 moves up into its place.
    EXPECT_EQ(model.index(9001, 0).data().toString(), "/rec/c9002");
    EXPECT_EQ(rebuilds, 0);
}
