/*
 * Makes test clips with ffmpeg and reports what a converted file holds. MakeClip builds one
 * command line from the clip's settings and throws if ffmpeg fails, so a test does not go on
 * without its source. ProbeOutput combines two views of a file: ffprobe's text for duration,
 * codecs and size, and the raw bytes for the order of the MP4 boxes.
 */
#include "tests/transcode/uTransCodeVideos.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace transcode::test {

using framelift::test::ReadBytes;
using framelift::test::RunProgram;

void MakeClip(const fs::path& path, const TClip& clip) {
    const std::string size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
    std::vector<std::string> args{
        "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25"};
    if (clip.audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
    // The generated inputs have no end of their own; -t is what bounds the clip.
    args.insert(args.end(), {"-t", std::to_string(clip.seconds), "-c:v", "libx264", "-preset", "ultrafast",
                             "-pix_fmt", clip.pixFmt});
    if (clip.audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
    args.push_back(path.string());
    if (RunProgram(args).exitCode != 0) throw std::runtime_error("ffmpeg could not make " + path.string());
}

TOutputProbe ProbeOutput(const fs::path& video) {
    TOutputProbe p;
    // The compact form prints one line per stream and one for the format, with fields such as
    // "width=320" split by '|'.
    auto run = RunProgram({"ffprobe", "-v", "error", "-show_entries",
                           "format=duration:stream=codec_type,codec_name,width,height,pix_fmt", "-of",
                           "compact=p=0", video.string()});
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            auto eq = field.find('=');
            if (eq != std::string::npos) f[field.substr(0, eq)] = field.substr(eq + 1);
        }
        // "N/A" would make stod throw. Seconds become whole milliseconds: "1.5" gives 1500.
        if (f.count("duration") && f["duration"] != "N/A")
            p.durationMs = std::llround(std::stod(f["duration"]) * 1000);
        // The format line has no codec_type; the lookup gives an empty string and neither branch
        // is taken.
        if (f["codec_type"] == "video") {
            p.videoCodec = f["codec_name"];
            p.pixFmt = f["pix_fmt"];
            p.width = std::stoi(f["width"]);
            p.height = std::stoi(f["height"]);
        } else if (f["codec_type"] == "audio") {
            p.audioCodec = f["codec_name"];
        }
    }
    auto bytes = ReadBytes(video);
    const std::string moov = "moov", mdat = "mdat";
    auto a = std::search(bytes.begin(), bytes.end(), moov.begin(), moov.end());
    auto b = std::search(bytes.begin(), bytes.end(), mdat.begin(), mdat.end());
    // Both names must be found, and "moov" first, which lets a player read the index before the
    // media data.
    p.indexFirst = a != bytes.end() && b != bytes.end() && a < b;
    return p;
}

} // namespace transcode::test
