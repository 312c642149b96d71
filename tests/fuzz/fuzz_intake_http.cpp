// libFuzzer target: one HTTP request through Dispatra's intake answer function, headless (no
// sockets): the input is a request head ("GET /AddCourse?Path=...&... HTTP/1.1", then header
// lines such as Origin and Referer) from an allowed caller, answered against a host that
// records the tasks it is given. The first byte picks the code page and the caller.
#include "client/intake/uHttpIntake.h"
#include "common/uParams.h"
#include "tests/client/intake/uIntakeTestKit.h"
#include "tests/fuzz/uFuzzRequest.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace kastrel;
using namespace kastrel::client;

namespace {

struct TWorld {
    test::TFakeHost host;
    THttpIntake utf8{host, [](std::function<void()> f) { f(); }, TAllowList("127.0.0.0/8"), 65001};
    THttpIntake gbk{host, [](std::function<void()> f) { f(); }, TAllowList("127.0.0.0/8"), 936};
    TWorld() {
        host.trustedList = "127.0.0.1, cms.school.lan";
        host.rows = {{"P1", "Succeeded"}, {"P2", "Failed"}, {"P3", "Upload 45%"}};
        host.curProcessingID = "P3";
        host.taskRunning = true;
        host.percent = 45;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TWorld world;
    if (size == 0) return 0;
    const std::string head(reinterpret_cast<const char*>(data) + 1, size - 1);
    THttpRequest req;
    req.peerIP = data[0] & 1 ? "127.0.0.1" : "10.1.2.3"; // allowed, or refused at the door
    std::size_t lineEnd = head.find('\n');
    const std::string first = head.substr(0, lineEnd);
    const std::size_t sp1 = first.find(' ');
    req.method = first.substr(0, sp1);
    std::string target = sp1 == std::string::npos ? "" : first.substr(sp1 + 1);
    target = target.substr(0, target.find(' '));
    fuzz::TTarget t = fuzz::SplitTarget(target);
    req.path = t.document;
    req.rawQuery = t.rawQuery;
    req.params = t.params;
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 1;
        lineEnd = head.find('\n', start);
        std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers.emplace_back(line.substr(0, colon), value);
    }
    THttpResponse res;
    (data[0] & 2 ? world.gbk : world.utf8).Answer(req, res);
    if (res.status != 200 && res.status != 403 && res.status != 404) __builtin_trap();
    // A task is only ever made of a usable path.
    for (const auto& task : world.host.Tasks())
        if (!UnusablePathReason(ParamPath(task)).empty()) __builtin_trap();
    std::lock_guard lock(world.host.mutex);
    world.host.tasks.clear();
    return 0;
}
