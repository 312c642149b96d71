// libFuzzer target: the journal beside the task file ("CourseInfo.journal"), replayed over a
// small task file of three tasks. The first byte chooses the form of the input:
//   even: the bytes are the whole journal (a base record that may or may not match, garbage);
//   odd:  changes (Put/Remove of a few keys) written as whole records after the right base
//         record, followed by the rest of the bytes as they are. Every whole change before
//         the first damaged byte must be kept, so the loaded tasks are the changes replayed
//         over the three tasks whenever the tail holds no whole record of its own.
#include "client/upload/uCourseInfoFile.h"
#include "client/upload/uTaskJournal.h"
#include "common/uFileUtil.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

using namespace kastrel;
using namespace kastrel::client;
namespace fs = std::filesystem;

namespace {

void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct TSeed {
    fs::path dir, file, journal;
    std::string fileBytes;
    std::map<std::uint64_t, std::string> tasks{
        {1, "RoomName=R&Path=/rec/c1&CWName="}, {2, "a & b <c>"}, {3, "RoomName=R&Path=/rec/c3&CWName=x"}};
};

const TSeed& Seed() {
    static const TSeed seed = [] {
        TSeed s;
        s.dir = fs::temp_directory_path() / ("kastrel-fuzz-journal-" + std::to_string(::getpid()));
        fs::create_directories(s.dir);
        ::setenv("KASTREL_MACHINE_DIR", s.dir.c_str(), 1);
        s.file = s.dir / TASK_FILE_NAME;
        s.journal = TaskJournalName(s.file.string());
        TTaskFileKeeper keeper(s.file.string());
        keeper.Load();
        if (!keeper.Reset({s.tasks.begin(), s.tasks.end()}).empty()) __builtin_trap();
        s.fileBytes = ReadFile(s.file.string());
        return s;
    }();
    return seed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TSeed& seed = Seed();
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string journal;
    std::map<std::uint64_t, std::string> model = seed.tasks;
    bool checked = false;
    if ((data[0] & 1) == 0) {
        journal = input;
    } else {
        TJournalBase base{seed.fileBytes.size(), Crc32(seed.fileBytes), {1, 2, 3}};
        journal = EncodeJournalRecord({TJournalRecord::Base, 0, EncodeJournalBase(base)});
        // Changes: <op> <key> <length> <text>..., ended by an op of 0xFF or the end of input.
        std::size_t at = 0;
        while (at + 3 <= input.size() && static_cast<unsigned char>(input[at]) != 0xFF) {
            const bool put = (input[at] & 1) != 0;
            const std::uint64_t key = static_cast<unsigned char>(input[at + 1]) % 6 + 1;
            const std::size_t length =
                std::min<std::size_t>(static_cast<unsigned char>(input[at + 2]), input.size() - at - 3);
            const std::string text = input.substr(at + 3, length);
            at += 3 + length;
            journal += EncodeJournalRecord(
                {put ? TJournalRecord::Put : TJournalRecord::Remove, key, put ? text : std::string()});
            if (put)
                model[key] = text;
            else
                model.erase(key);
        }
        const std::string tail = at < input.size() ? input.substr(at + 1) : std::string();
        journal += tail;
        checked = DecodeJournal(tail).Records.empty();
    }
    Write(seed.file, seed.fileBytes);
    Write(seed.journal, journal);
    TTaskFileKeeper keeper(seed.file.string());
    const std::vector<std::string> loaded = keeper.Load();
    if (checked) {
        std::vector<std::string> expected;
        for (const auto& [key, text] : model) expected.push_back(text);
        if (loaded != expected) __builtin_trap();
    }
    return 0;
}
