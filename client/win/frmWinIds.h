#pragma once
// The numbers of Dispatra's native windows: resources, menu commands and the controls of the
// forms. The resource script and the tests that drive the windows by message read them too,
// so this header holds plain macros only.

#define IDI_DISPATRA 1

// The tray menu.
#define IDM_SHOW_WINDOW 40001  // mniShow
#define IDM_SETTING_PORT 40002 // actSettingPort
#define IDM_OPEN_LOG 40003     // actOpenLog
#define IDM_TIMED_UPLOAD 40004 // N1
#define IDM_SHOW_VERSION 40005 // mniShowVer
#define IDM_EXIT 40006         // actExit
// The upload list's pop-up menu.
#define IDM_UPLOAD_COURSE 40011 // actUploadCourse
#define IDM_UPLOAD_VIDEO 40012  // actUploadVideo
#define IDM_BATCH_UPLOAD 40013  // N4
#define IDM_DELETE_INFO 40014   // actdeleteInfo

// The main window's children.
#define IDC_PAGES 100         // pgcMain
#define IDC_UPLOAD_LIST 101   // lvUploadInfo
#define IDC_DOWNLOAD_LIST 102 // lvDownLoad

// The forms' fields (the same number for the same field in every form); OK and Cancel are
// IDOK and IDCANCEL.
#define IDC_SERVER_IP 200   // edtServerIP
#define IDC_SERVER_PORT 201 // edtServerPort
#define IDC_COURSE_NAME 202 // edtCourseName
#define IDC_ROOM_NAME 203   // edtRoomName
#define IDC_COURSE_PATH 204 // edtCoursePath
#define IDC_BROWSE 205      // btnBrowse, btnSavePath
#define IDC_TEACHER 206     // edtTeacherName
#define IDC_TITLE 207       // edtTitle
#define IDC_RECORD_DATE 208 // RzDateTimePicker1
#define IDC_ACTIVE 209      // chkActive
#define IDC_START_TIME 210  // dtpStartTime
#define IDC_STOP_TIME 211   // dtpStopTime
#define IDC_UPLOAD_PORT 212 // edtUploadPort
#define IDC_HTTP_PORT 213   // edtHttpPort
#define IDC_SAVE_PATH 214   // edtSavePath
