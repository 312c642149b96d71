// The language table and the state texts the upload and download logic compare.
#include <gtest/gtest.h>

#include "client/texts/uLanguage.h"

using namespace kastrel::client;

// Valid keys run from 1 to 71. A key outside them yields an empty text in both sets instead of an
// error.
TEST(Language, BothSetsAndLookups) {
    TLanguageTable zh(TLanguageSet::Chinese), en(TLanguageSet::Other);
    EXPECT_EQ(zh.Text(6), "上传");
    EXPECT_EQ(en.Text(6), "Upload");
    EXPECT_EQ(zh.Text(5), "Kastrel Dispatra");
    EXPECT_EQ(en.Text(5), "Kastrel Dispatra");
    EXPECT_EQ(zh.Text(47), en.Text(47));
    // The two direct neighbours of the valid range, and a negative key.
    for (int key : {0, 72, -1}) {
        EXPECT_EQ(zh.Text(key), "");
        EXPECT_EQ(en.Text(key), "");
    }
    // Catches a gap in either set: a key left out of one language would otherwise show up only as
    // a blank text.
    for (int key = 1; key <= 71; ++key) {
        EXPECT_FALSE(zh.Text(key).empty()) << key;
        EXPECT_FALSE(en.Text(key).empty()) << key;
    }
    EXPECT_EQ(en.Text(71), "Batch Upload");
    EXPECT_EQ(zh.Text(54), "平台服务器与平台端口不能为空");
}

TEST(Language, StateTextsInBothLanguages) {
    // The texts are matched to the fields of TStateTexts by position, so the lists must follow its
    // declaration order. A field inserted in the middle shifts every text after it.
    struct {
        TLanguageSet set;
        TStateTexts expected;
    } cases[] = {
        {TLanguageSet::Chinese,
         {"正在上传",
          "等待上传",
          "上传失败",
          "上传成功",
          "正在下载",
          "下载成功",
          "下载失败",
          "等待下载",
          "获取平台信息失败",
          "获取GetURL.htm信息失败",
          "写入数据库失败",
          "目标服务器Server连接失败",
          "打开文件失败，上传终止",
          "网络发送文件错误，上传终止",
          "文件拷贝失败",
          "下载RecordInfo.xml文件失败",
          "读取RecordInfo.xml文件失败",
          "下载文件时出错",
          "课件地址：",
          "正在拷贝文件",
          "Open File Error!",
          "Delivery Check Fail",
          "上传被拒绝，课件文件夹属于 "}},
        {TLanguageSet::Other,
         {"Upload",
          "Wait For",
          "Fail",
          "Succeed",
          "DownLoad",
          "Succeed",
          "Fail",
          "Wait For",
          "Get CMS Info Fail",
          "Get GetURL.htm Info Fail",
          "Write Database Fail",
          "Target Server Connect Fail",
          "Open File Fail,Upload Stop",
          "Send Info Error,Upload Stop",
          "File Copy Fail",
          "DownLoad RecordInfo.xml File Fail",
          "Read RecordInfo.xml File Fail",
          "DownLoad File Error",
          "Course Path:",
          "Copy File Now",
          "Open File Error!",
          "Delivery Check Fail",
          "Upload Refused, Course Folder Belongs To "}},
    };
    for (const auto& c : cases) {
        // The table is a temporary that is gone after this statement, so the texts compared below
        // must not depend on it staying alive.
        TStateTexts s = StateTextsFrom(TLanguageTable(c.set));
        const TStateTexts& e = c.expected;
        // In English some upload and download states share a text, such as "Fail" for both Failed
        // and DownFailed. Only the Chinese case can tell such a pair apart if the two were
        // swapped.
        EXPECT_EQ(s.Uploading, e.Uploading);
        EXPECT_EQ(s.Waiting, e.Waiting);
        EXPECT_EQ(s.Failed, e.Failed);
        EXPECT_EQ(s.Succeeded, e.Succeeded);
        EXPECT_EQ(s.Downloading, e.Downloading);
        EXPECT_EQ(s.DownSucceeded, e.DownSucceeded);
        EXPECT_EQ(s.DownFailed, e.DownFailed);
        EXPECT_EQ(s.DownWaiting, e.DownWaiting);
        EXPECT_EQ(s.GetCmsInfoFail, e.GetCmsInfoFail);
        EXPECT_EQ(s.GetUrlFail, e.GetUrlFail);
        EXPECT_EQ(s.WriteDbFail, e.WriteDbFail);
        EXPECT_EQ(s.ConnectFail, e.ConnectFail);
        EXPECT_EQ(s.OpenFileFail, e.OpenFileFail);
        EXPECT_EQ(s.SendFail, e.SendFail);
        EXPECT_EQ(s.CopyFail, e.CopyFail);
        EXPECT_EQ(s.DownRecordFail, e.DownRecordFail);
        EXPECT_EQ(s.ReadRecordFail, e.ReadRecordFail);
        EXPECT_EQ(s.DownFileError, e.DownFileError);
        // Compared with its closing colon, as the main form's log line puts the folder directly
        // after it.
        EXPECT_EQ(s.CoursePathPrefix, e.CoursePathPrefix);
        EXPECT_EQ(s.Copying, e.Copying);
        EXPECT_EQ(s.OpenFileError, e.OpenFileError);
        // The trailing space belongs to the expected text.
        EXPECT_EQ(s.RefusedByOwner, e.RefusedByOwner);
    }
}

// Either sign is enough for Chinese: code page 936, or a locale that begins with "zh".
TEST(Language, ChoiceOfSet) {
    // 936 is the Windows code page for Simplified Chinese, and it wins over an English locale.
    EXPECT_EQ(ChooseLanguageSet(936, "en_US.UTF-8"), TLanguageSet::Chinese);
    // 65001 is UTF-8, which says nothing about the language, so the locale decides.
    EXPECT_EQ(ChooseLanguageSet(65001, "zh_CN.UTF-8"), TLanguageSet::Chinese);
    // Letter case doesn't matter, and neither the region nor a missing encoding suffix changes the
    // result.
    EXPECT_EQ(ChooseLanguageSet(65001, "ZH_TW"), TLanguageSet::Chinese);
    EXPECT_EQ(ChooseLanguageSet(65001, "en_US.UTF-8"), TLanguageSet::Other);
    // An empty locale and the plain "C" locale name no language and fall back to the other set.
    EXPECT_EQ(ChooseLanguageSet(65001, ""), TLanguageSet::Other);
    EXPECT_EQ(ChooseLanguageSet(65001, "C"), TLanguageSet::Other);
}
