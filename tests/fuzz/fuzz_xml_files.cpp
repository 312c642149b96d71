// libFuzzer target: the XML files the programs read that a peer or another program wrote: the
// task file (CourseInfo.xml), a course's index.xml and the download rows (DownXml.xml style),
// written to a scratch file and read back by the readers the programs use.
#include "client/download/uDownLoadRows.h"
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
    return 0;
}
