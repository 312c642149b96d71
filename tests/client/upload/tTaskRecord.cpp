// The task record: one Format and one Parse, so that a value with an "&", a blank or a quote
// comes back whole and never adds or changes another key, and plain strings read as before.
#include <gtest/gtest.h>

#include "client/upload/uCourseInfoRec.h"
#include "client/upload/uTaskRecord.h"
#include "common/uConfig.h"

using namespace kastrel::client;

TEST(TaskRecord, ValuesComeBackWholeThroughFormatAndParse) {
    const char* values[] = {"Q&A 2",     "Lecture Two",
                            "a\"b",      "x&IsDelete=1&FKResourceID=99",
                            "trailing ", "\xE8\xAF\xBE \xE5\xA0\x82",
                            "tab\there", "",
                            "plain"};
    for (const char* v : values) {
        SCOPED_TRACE(v);
        for (const auto* layout : {&TTaskRecord::ADD_COURSE, &TTaskRecord::HAND_MADE}) {
            TTaskRecord r;
            r.RoomName = v;
            r.IP = "10.1.1.1";
            r.Port = "80";
            r.Path = std::string("/rec/") + v;
            r.ArrangeDate = "2026-12-18";
            r.IsDelete = "0";
            r.CourseName = v;
            r.ProcessingID = layout == &TTaskRecord::ADD_COURSE ? v : "";
            r.MainTeacher = layout == &TTaskRecord::HAND_MADE ? v : "";
            r.Title = layout == &TTaskRecord::HAND_MADE ? v : "";
            TTaskRecord back = TTaskRecord::Parse(r.Format(*layout));
            // Parse gives every key, with its default where none was written.
            r.Editer = r.FKResourceID = r.Duration = r.RecID = "0";
            r.VideoQality = "2";
            if (r.ProcessingID.empty()) r.ProcessingID = "0";
            EXPECT_EQ(back, r) << r.Format(*layout);
            // The task in progress holds the whole value, encoded for the CMS.
            TCourseInfoRec rec;
            LoadCurrentTask(rec, r.Format(*layout));
            EXPECT_EQ(rec.Path, r.Path);
            EXPECT_EQ(rec.EncodedCourseName, kastrel::UrlEncodeUtf8(v));
            EXPECT_EQ(rec.IsDelete, "0");
        }
    }
}

TEST(TaskRecord, PlainStringsOfOtherProgramsReadAsBefore) {
    const TTaskRecord r =
        TTaskRecord::Parse("RoomName=Room 101&IP=1.2.3.4&Port=80&Path=D:\\My Course\\x&ArrangeDate="
                           "2026-12-18&RoomID=7&IsDelete=1&CourseName=Math&Title=Big Room");
    EXPECT_EQ(r.RoomName, "Room 101");
    EXPECT_EQ(r.Path, "D:\\My Course\\x");
    EXPECT_EQ(r.RoomID, "7");
    EXPECT_EQ(r.IsDelete, "1");
    EXPECT_EQ(r.CourseName, "Math");
    EXPECT_EQ(r.Title, "Big"); // a plain item ends at a blank, as it always has
    // Written again by this program, what it holds stays: the plain form wherever it suffices.
    TTaskRecord plain;
    plain.RoomName = "Room 101";
    plain.Path = "/rec/c1";
    plain.CourseName = "Math";
    EXPECT_EQ(plain.Format(TTaskRecord::ADD_COURSE),
              "RoomName=Room 101&IP=&Port=&Path=/rec/c1&ArrangeDate=&StartTime=&StopTime=&RoomID=&IsDelete="
              "&ScheduleID=&ProcessingID=&CourseName=Math");
}
