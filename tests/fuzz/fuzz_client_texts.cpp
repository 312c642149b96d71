// libFuzzer target: the texts a peer hands Dispatra. The first byte picks the reader: a
// parameter string and its three readings, a UDP or command-line command, or a CMS answer
// (Geturl.htm, the GetPath page); the rest is the text.
#include "client/intake/uCommandDispatcher.h"
#include "client/upload/uCmsClient.h"
#include "common/uLogText.h"
#include "common/uParams.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace kastrel;
using namespace kastrel::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        (void)ParamValue(text, "Path");
        (void)ParamRoomName(text);
        (void)ParamPath(text);
        (void)ParamValues(text, "IP");
        (void)RemoveParamItems(text, "RoomName");
        (void)LogText(text);
        break;
    }
    case 1: {
        (void)ClassifyCommand(text);
        (void)ParseEditorDownloadCommand(text);
        TCommandSettings settings{"Room", "10.0.0.1", "80", "Course", "Teacher", "Title"};
        (void)BuildProjectParams(text, settings, "2026-12-18");
        break;
    }
    case 2:
        (void)ParseGetUrlAnswer(text);
        break;
    default:
        (void)ParseGetPathAnswer(text);
        break;
    }
    return 0;
}
