// libFuzzer target: the XML files the programs read that a peer or another program wrote: the
// task file (CourseInfo.xml), a course's index.xml (Index.xml: the same reader, names compared
// ignoring case), the download rows and course lists (DownXml.xml style), a course's
// RecordInfo.xml with every entry judged as a download would, and the editor's Project.ms
// (read, changed and written back), each written to a scratch file and read by the readers
// the programs use.
#include "client/download/uDownLoadFlow.h"
#include "client/download/uDownLoadRows.h"
#include "client/download/uDownLoadUrls.h"
#include "client/download/uProjectFile.h"
#include "client/upload/uCourseIndex.h"
#include "client/upload/uCourseInfoFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace kastrel;
using namespace kastrel::client;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("kastrel-fuzz-xml-" + std::to_string(::getpid()));
        fs::create_directories(d);
        ::setenv("KASTREL_MACHINE_DIR", d.c_str(), 1);
        return d;
    }();
    const fs::path file = dir / "input.xml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    LoadTaskList(file.string(), [](const std::string&) {});
    TSchedule schedule;
    (void)ReadIndexXml(file.string(), schedule);
    (void)LoadDownLoadRows(file.string(), "Waiting");
    std::vector<std::string> entries;
    if (ReadRecordInfoList(file.string(), entries)) {
        for (const auto& entry : entries) {
            std::string relative, reason;
            if (!CourseRelativePath(entry, relative, reason)) continue;
            // An accepted entry stays inside the course folder and out of the partial files.
            if (relative.empty() || relative[0] == '/' || relative.find('\\') != std::string::npos)
                __builtin_trap();
            for (std::size_t at = 0; at != std::string::npos;) {
                std::size_t end = relative.find('/', at);
                const std::string part = relative.substr(at, end == std::string::npos ? end : end - at);
                if (part == ".." || (at == 0 && part == PARTIAL_FOLDER)) __builtin_trap();
                at = end == std::string::npos ? end : end + 1;
            }
            (void)CourseFileUrl("http://127.0.0.1:9701/Courseware/CW1/", relative);
        }
    }
    (void)ReadCourseList(file.string(), entries);
    fs::copy_file(file, dir / PROJECT_FILE_NAME, fs::copy_options::overwrite_existing);
    (void)UpdateProjectFile(dir.string() + "/", "Course", "127.0.0.1", "80");
    return 0;
}
