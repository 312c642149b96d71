// The dialogs' own rules: digit-only port fields, the refused empty address, the timing
// pickers following their check box, the save path's folder and free-space rules, and one
// modal round trip through the dialog interface.
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>

#include "client/gui/frmAddCourseForm.h"
#include "client/gui/frmAddVideoForm.h"
#include "client/gui/frmDownLoadForm.h"
#include "client/gui/frmSettingPortForm.h"
#include "client/gui/frmShellDialogs.h"
#include "client/gui/frmTimingForm.h"
#include "client/gui/frmUpdateInfoForm.h"
#include "client/texts/uLanguage.h"

using namespace kastrel::client;

namespace {

class DialogFormsTest : public ::testing::Test {
protected:
    // The table is filled before each test because message texts are compared word for word.
    void SetUp() override { FillLanguageTable(TLanguageSet::Other); }
};

// Types the keys into the field, then one backspace.
std::string TypeInto(QLineEdit* edit, const char* keys) {
    edit->clear();
    edit->setFocus();
    // Sends real key events, which pass through the field's filter; setText would go around it.
    QTest::keyClicks(edit, keys);
    QTest::keyClick(edit, Qt::Key_Backspace);
    return edit->text().toStdString();
}

constexpr long long GiB = 1073741824LL;

} // namespace

TEST_F(DialogFormsTest, PortFieldsTakeOnlyDigitsAndBackspace) {
    TAddCourseForm course({}, nullptr);
    TAddVideoForm video({}, nullptr);
    TUpdateInfoForm update("", "", nullptr);
    TSettingPortForm port("", "", nullptr);
    // Of "8a0-8 0x" only 8, 0, 8 and 0 get through, and the backspace takes the last one, leaving
    // "808". The result also shows that the filter lets the backspace key pass.
    for (QLineEdit* e : {course.edtServerPort, video.edtServerPort, update.edtServerPort, port.edtUploadPort})
        EXPECT_EQ(TypeInto(e, "8a0-8 0x"), "808");
    EXPECT_EQ(TypeInto(port.edtHttpPort, "99a0"), "99a"); // the HTTP field has no filter
}

TEST_F(DialogFormsTest, UpdateInfoRefusesEmptyFields) {
    struct TCase {
        const char *ip, *port;
        bool accepted;
    } cases[] = {{"", "80", false}, {"10.0.0.5", "", false}, {"10.0.0.5", "80", true}};
    for (const TCase& c : cases) {
        TUpdateInfoForm f(c.ip, c.port, nullptr);
        std::vector<std::string> messages;
        // Collects the message instead of opening a box, which would wait for a user and hang the
        // test.
        f.FShowMessage = [&](QWidget*, const QString& t) { messages.push_back(t.toStdString()); };
        f.show();
        QTest::mouseClick(f.btnOK, Qt::LeftButton);
        EXPECT_EQ(f.result() == QDialog::Accepted, c.accepted) << c.ip << ":" << c.port;
        // A refused click must leave the dialog open so the user can correct the field; an
        // accepted one closes it.
        EXPECT_EQ(f.isVisible(), !c.accepted);
        EXPECT_EQ(messages, c.accepted ? std::vector<std::string>{}
                                       : std::vector<std::string>{"CMS Server and CMS Port Not Nill"});
    }
}

TEST_F(DialogFormsTest, TimingPickersFollowTheCheckBox) {
    // Times are seconds since midnight: 8 * 3600 is 08:00 and 17 * 3600 is 17:00.
    TTimingForm off(false, 8 * 3600, 17 * 3600, nullptr);
    EXPECT_FALSE(off.dtpStartTime->isEnabled());
    EXPECT_FALSE(off.dtpStopTime->isEnabled());
    off.chkActive->setChecked(true);
    EXPECT_TRUE(off.dtpStartTime->isEnabled());
    EXPECT_TRUE(off.dtpStopTime->isEnabled());
    off.chkActive->setChecked(false);
    EXPECT_FALSE(off.dtpStopTime->isEnabled());

    // The start lies after the stop, 22:00:05 to 06:00:00, as for a span across midnight. Both
    // values must come back unchanged, neither swapped nor rounded to the minute.
    TTimingForm on(true, 22 * 3600 + 5, 6 * 3600, nullptr);
    EXPECT_TRUE(on.dtpStartTime->isEnabled());
    EXPECT_EQ(on.StartTime(), 22 * 3600 + 5);
    EXPECT_EQ(on.StopTime(), 6 * 3600);
}

TEST_F(DialogFormsTest, SavePathNeedsAnExistingFolderWithTwoGiBFree) {
    // The temp folder serves as a path that exists on either system; the free space is faked
    // below.
    std::string folder = std::filesystem::temp_directory_path().string();
    struct TCase {
        std::string path;
        long long freeBytes;
        bool enabled, accepted;
    } cases[] = {
        {"", 10 * GiB, false, false},
        {folder + "/no-such-folder-kastrel", 10 * GiB, false, false},
        {folder, GiB + GiB / 2, true, false}, // 1.5 GiB
        {folder, -1, true, false},            // not measurable
        {folder, 2 * GiB + GiB / 2, true, true},
    };
    for (const TCase& c : cases) {
        TDownLoadForm f;
        std::vector<std::string> messages;
        std::string measured;
        f.FShowMessage = [&](QWidget*, const QString& t) { messages.push_back(t.toStdString()); };
        // Stands in for the disk measurement and notes which path was asked about. A result of -1
        // means the space could not be measured, which is refused like too little space.
        f.FDiskFree = [&](const std::string& p) {
            measured = p;
            return c.freeBytes;
        };
        f.show();
        // Setting the text by code must update the button too, not just typing.
        f.edtSavePath->setText(QString::fromStdString(c.path));
        // In this form btnCancel is the button that confirms: clicking it gives Accepted when the
        // space suffices. It is enabled by the folder alone, so the 1.5 GiB row has a live button
        // and is refused only after the click.
        EXPECT_EQ(f.btnCancel->isEnabled(), c.enabled) << c.path;
        // A disabled button ignores the click, so there is nothing more to check for a missing
        // folder.
        if (!c.enabled) continue;
        QTest::mouseClick(f.btnCancel, Qt::LeftButton);
        // The space must be measured for the path in the field, not for some default drive.
        EXPECT_EQ(measured, c.path);
        EXPECT_EQ(f.result() == QDialog::Accepted, c.accepted) << c.freeBytes;
        EXPECT_EQ(messages.size(), c.accepted ? 0u : 1u);
        if (!c.accepted) {
            EXPECT_EQ(messages[0], "磁盘空间小于2个G,请更改下载存放路径");
        }
    }
}

TEST_F(DialogFormsTest, ModalRoundTripThroughTheDialogInterface) {
    TGuiDialogs dialogs;
    // UpdateInfo blocks until its dialog closes, so the input is queued beforehand. The timer
    // fires inside the dialog's own event loop, when the form is the active modal widget.
    QTimer::singleShot(0, [] {
        auto* f = qobject_cast<TUpdateInfoForm*>(QApplication::activeModalWidget());
        ASSERT_NE(f, nullptr);
        f->edtServerIP->setText("10.9.9.9");
        f->edtServerPort->setText("8081");
        QTest::mouseClick(f->btnOK, Qt::LeftButton);
    });
    // Both strings go in as the starting values and come back with what was typed once OK is
    // clicked.
    std::string ip = "10.0.0.5", port = "80";
    EXPECT_TRUE(dialogs.UpdateInfo(ip, port));
    EXPECT_EQ(ip + ":" + port, "10.9.9.9:8081");

    QTimer::singleShot(0, [] {
        auto* f = qobject_cast<TAddCourseForm*>(QApplication::activeModalWidget());
        ASSERT_NE(f, nullptr);
        // The last member of the values passed in must already stand in the path field when the
        // dialog opens.
        EXPECT_EQ(f->edtCoursePath->text(), "/rec/last");
        QTest::mouseClick(f->btnCancel, Qt::LeftButton);
    });
    TCourseDialogValues v{"127.0.0.1", "80", "C", "R", "/rec/last"};
    // Closing with btnCancel must be reported as false, so the caller can tell it from a confirmed
    // course.
    EXPECT_FALSE(dialogs.AddCourse(v));
}
