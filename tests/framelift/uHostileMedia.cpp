/*
 * Makes the inputs for the refusal tests and looks for signs that one of them was followed.
 * MakeOutsideSegment comes first, since its path is written into most of the lists by
 * WriteHostile. HoldsTraceOf then searches a folder for what a read of that segment would leave
 * behind: its bytes, its frame size in a text, or a video of that size. The two size constants tie
 * both ends together, so they must stay unlike the size of any other test video. Setup failures
 * are thrown as exceptions, so a test does not go on with a missing input.
 */
#include "tests/framelift/uHostileMedia.h"

#include "tests/framelift/uTestVideos.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace framelift::test {

fs::path MakeOutsideSegment(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path ts = folder / "outside.ts";
    const std::string size = std::to_string(OUTSIDE_WIDTH) + "x" + std::to_string(OUTSIDE_HEIGHT);
    // At 10 frames per second for 2 s this gives 20 frames, with a key frame at least every 5.
    if (RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=" + size + ":rate=10", "-t", "2", "-c:v", "libx264", "-preset",
                    "ultrafast", "-g", "5", ts.string()})
            .exitCode != 0)
        throw std::runtime_error("ffmpeg could not make " + ts.string());
    return ts;
}

// Truncates whatever is at path, so a test can write one kind after another under the same name.
// ConcatSelf uses path itself and ignores outside.
void WriteHostile(EHostile kind, const fs::path& path, const fs::path& outside) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    switch (kind) {
    case EHostile::HlsOutside:
        out << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" << outside.string() << "\n#EXT-X-ENDLIST\n";
        break;
    case EHostile::HlsLive:
        // Without an end marker a player takes the playlist as still growing and keeps asking for
        // more.
        out << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n"
            << outside.string() << "\n";
        break;
    case EHostile::ConcatRepeat:
        out << "ffconcat version 1.0\n";
        for (int i = 0; i < 20000; ++i) out << "file '" << outside.string() << "'\n";
        break;
    case EHostile::ConcatSelf:
        out << "ffconcat version 1.0\nfile '" << path.string() << "'\n";
        break;
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void MakeLargePicture(const fs::path& path, int width, int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=blue:s=" + size + ":r=1:d=1", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f",
                    "matroska", path.string()})
            .exitCode != 0)
        throw std::runtime_error("ffmpeg could not make " + path.string());
}

bool HoldsTraceOf(const fs::path& folder, const fs::path& needle) {
    std::vector<uint8_t> head = ReadBytes(needle);
    // A shorter needle is compared whole.
    head.resize(std::min<size_t>(head.size(), 4096));
    const std::string w = std::to_string(OUTSIDE_WIDTH), h = std::to_string(OUTSIDE_HEIGHT);
    std::error_code ec;
    // An error ends the walk rather than throwing, so a folder that does not exist gives false.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::vector<uint8_t> bytes = ReadBytes(it->path());
        // An empty needle would be found at the start of every non-empty file, hence the check on
        // head.
        if (!head.empty() && std::search(bytes.begin(), bytes.end(), head.begin(), head.end()) != bytes.end())
            return true;
        const std::string text(bytes.begin(), bytes.end());
        // Both numbers must stand in quotes, as attribute or string values do; a bare 656 inside a
        // longer number does not count.
        if (text.find("\"" + w + "\"") != std::string::npos &&
            text.find("\"" + h + "\"") != std::string::npos)
            return true;
        // An output made from the outside video carries its frame size in its headers. The
        // hostile lists themselves are not probed: ffprobe would follow them outside.
        const bool list = text.rfind("#EXTM3U", 0) == 0 || text.rfind("ffconcat", 0) == 0;
        if (!list && (it->path().extension() == ".mp4" || it->path().extension() == ".part")) {
            const TProbe p = Probe(it->path());
            if (p.width == OUTSIDE_WIDTH && p.height == OUTSIDE_HEIGHT) return true;
        }
    }
    return false;
}

} // namespace framelift::test
