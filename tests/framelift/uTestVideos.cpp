/*
 * Creates test videos by running ffmpeg, and reads back what ffprobe, ffmpeg and TurboJPEG make of
 * them. All the external programs go through RunProgram, which blocks until the child ends and
 * returns its standard output. Video makes each kind on first request and keeps it in a folder
 * shared by the process; Place links it into a test's folder. The reading helpers mostly report
 * failure through default or empty values, while the making helpers throw. Pictures to be compared
 * are tightly packed BGR bytes, whether they come from ReferencePicture or ReadJpeg.
 */
#include "tests/framelift/uTestVideos.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

extern char** environ;

namespace framelift::test {

// Throws when the pipe or the start fails; a program that starts and then fails is reported
// through exitCode alone, which callers must check.
TRunResult RunProgram(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end. Both original descriptors are then
    // closed in the child, as the duplicate is all it needs.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the spawn call; the list must end
    // with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    TRunResult result;
    if (rc != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    char buf[65536];
    ssize_t n;
    // Reads to the end before waiting: a child with more output than the pipe holds would block on
    // its write and never exit. The end is seen only because the parent has already closed its own
    // copy of the write end.
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and gives -1, which matches no code a program can
    // return.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TTempDir::TTempDir() {
    std::string templ = (fs::temp_directory_path() / "framelift-test-XXXXXX").string();
    // mkdtemp replaces the X characters in templ itself, so the string holds the real name
    // afterwards.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = templ;
}

TTempDir::~TTempDir() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(FPath, ec);
}

namespace {

// Every frame differs in colour from its neighbours, so a picture names its frame.
std::string Source(int width, int height) {
    // At 2 frames per second T grows by 0.5 a frame, so blue goes 0, 26.5, 53 over the first three
    // frames while the red and green ramps shift as well.
    return "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) +
           ":r=2,geq=r='mod(X+T*37,256)':g='mod(Y+T*91,256)':b='mod(T*53,256)'";
}

// The output path must be the last argument, as the error message names it from there.
void Ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    if (RunProgram(args).exitCode != 0) throw std::runtime_error("ffmpeg could not make " + args.back());
}

// The key frame interval is fixed at 16 frames, 8 s at 2 frames per second. Scene cut detection is
// off because it could insert further key frames. The extra arguments go in just before the output
// path, so ffmpeg applies them to the output.
void MakeVideo(const fs::path& out, int seconds, const std::string& pixFmt, int width = 160, int height = 120,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-f",
                                  "lavfi",
                                  "-i",
                                  Source(width, height),
                                  "-t",
                                  std::to_string(seconds),
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "veryfast",
                                  "-pix_fmt",
                                  pixFmt,
                                  "-g",
                                  "16",
                                  "-keyint_min",
                                  "16",
                                  "-sc_threshold",
                                  "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out.string());
    Ffmpeg(args);
}

void Make(EVideo kind, const fs::path& out) {
    switch (kind) {
    case EVideo::Five:
        return MakeVideo(out, 5, "yuv420p");
    case EVideo::Sixty:
        return MakeVideo(out, 60, "yuv420p");
    case EVideo::Ten:
        return MakeVideo(out, 10, "yuv420p");
    case EVideo::Yuv422:
        return MakeVideo(out, 5, "yuv422p", 176, 144);
    case EVideo::Yuv444:
        return MakeVideo(out, 5, "yuv444p");
    case EVideo::Yuv420p10:
        return MakeVideo(out, 5, "yuv420p10le");
    case EVideo::Yuv422p10:
        return MakeVideo(out, 5, "yuv422p10le");
    case EVideo::AudioOnly:
        return Ffmpeg({"-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac", out.string()});
    case EVideo::Fragmented:
        return MakeVideo(out, 5, "yuv420p", 160, 120, {"-movflags", "frag_keyframe+empty_moov"});
    case EVideo::RawH264:
        // The explicit format is needed because Video gives every kind an .mp4 name, from which
        // ffmpeg would choose the MP4 container.
        return MakeVideo(out, 5, "yuv420p", 160, 120, {"-f", "h264"});
    case EVideo::OneFrame:
        return Ffmpeg({"-f", "lavfi", "-i", Source(160, 120), "-frames:v", "1", "-c:v", "libx264", "-pix_fmt",
                       "yuv420p", out.string()});
    case EVideo::NoPicture:
        MakeVideo(out, 5, "yuv420p");
        return ZeroMediaData(out);
    }
}

} // namespace

// The lock is held while a video is made, so a second caller waits for the finished file. The
// returned reference stays valid as more kinds are added, since a map does not move its elements.
// If Make throws, nothing is recorded and the next call tries again.
const fs::path& Video(EVideo kind) {
    static std::mutex lock;
    static std::unique_ptr<TTempDir> folder;
    static std::map<EVideo, fs::path> made;
    std::lock_guard guard(lock);
    if (!folder) folder = std::make_unique<TTempDir>();
    auto it = made.find(kind);
    if (it != made.end()) return it->second;
    const fs::path out = folder->Path() / ("video" + std::to_string(static_cast<int>(kind)) + ".mp4");
    Make(kind, out);
    return made.emplace(kind, out).first->second;
}

fs::path Place(EVideo kind, const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    const fs::path target = folder / name;
    // The link shares its data with the cached video: writing into it in place would change that
    // kind for every later test. Linking throws if the name is already taken or the folder is on
    // another file system.
    fs::create_hard_link(Video(kind), target);
    return target;
}

namespace {

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// "12.345678" seconds to whole milliseconds, without a round trip through floating point.
int64_t SecondsTextToMs(const std::string& text) {
    const auto dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Padding before the cut makes short fractions count properly: "7.5" gives "5000", then "500",
    // so 7500 ms. Further digits are cut off, not rounded.
    frac = (frac + "000").substr(0, 3);
    return std::stoll(whole) * 1000 + std::stoll(frac);
}

// "key=value|key=value" lines of ffprobe's compact output.
std::vector<std::map<std::string, std::string>> CompactRecords(const std::string& out) {
    std::vector<std::map<std::string, std::string>> records;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> record;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            const auto eq = field.find('=');
            // Splits at the first equals sign; a field without one is dropped, and a line with no
            // usable field gives no record.
            if (eq != std::string::npos) record[field.substr(0, eq)] = field.substr(eq + 1);
        }
        if (!record.empty()) records.push_back(record);
    }
    return records;
}

} // namespace

TProbe Probe(const fs::path& video) {
    TProbe probe;
    const auto format = RunProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                    "default=nw=1:nk=1", video.string()});
    const std::string duration = Trim(format.out);
    // A failed run, no output or "N/A" leaves durationMs at -1.
    if (format.exitCode == 0 && !duration.empty() && duration != "N/A")
        probe.durationMs = SecondsTextToMs(duration);
    const auto stream = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=width,height", "-of", "compact=p=0", video.string()});
    // Without a video stream there are no records, so the size stays 0 x 0.
    for (const auto& record : CompactRecords(stream.out)) {
        probe.width = std::stoi(record.at("width"));
        probe.height = std::stoi(record.at("height"));
    }
    return probe;
}

int KeyFrameAtOrBefore(const fs::path& video, double seconds) {
    const auto frames = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "frame=key_frame,pts_time", "-of", "compact=p=0", video.string()});
    int found = -1;
    int index = 0;
    for (const auto& record : CompactRecords(frames.out)) {
        // Later matches replace earlier ones, while index counts every frame. For Sixty at 10 s,
        // the key frames at 0 s and 8 s qualify and the one at 16 s does not, so the result is 16.
        // With no match it is -1.
        if (record.at("key_frame") == "1" && std::stod(record.at("pts_time")) <= seconds) found = index;
        ++index;
    }
    return found;
}

std::vector<uint8_t> ReferencePicture(const fs::path& video, int index, int width, int height) {
    // The escaped comma keeps ffmpeg from reading the rest of the expression as the next filter.
    const std::string filter = "select=eq(n\\," + std::to_string(index) + "),scale=" + std::to_string(width) +
                               ":" + std::to_string(height) + ":flags=fast_bilinear,format=bgr24";
    const auto run = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", video.string(), "-vf", filter,
                                 "-fps_mode", "passthrough", "-frames:v", "1", "-f", "rawvideo", "pipe:1"});
    // The exit code is not examined; an index past the last frame gives an empty vector, which
    // MeanAbsDiff scores as 1e9.
    return std::vector<uint8_t>(run.out.begin(), run.out.end());
}

// Test ok before using the rest: an empty file or unreadable header leaves it false, and a picture
// that fails to decode does so with width and height already set.
TJpeg ReadJpeg(const fs::path& file) {
    TJpeg jpeg;
    auto bytes = ReadBytes(file);
    if (bytes.empty()) return jpeg;
    tjhandle decoder = tjInitDecompress();
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(decoder, bytes.data(), bytes.size(), &jpeg.width, &jpeg.height, &subsampling,
                            &colorspace) == 0) {
        // Three bytes a pixel and a row step of width * 3 leave no padding, the same layout as
        // ReferencePicture.
        jpeg.bgr.resize(static_cast<size_t>(jpeg.width) * jpeg.height * 3);
        jpeg.ok = tjDecompress2(decoder, bytes.data(), bytes.size(), jpeg.bgr.data(), jpeg.width,
                                jpeg.width * 3, jpeg.height, TJPF_BGR, 0) == 0;
    }
    tjDestroy(decoder);
    return jpeg;
}

double MeanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Pictures that cannot be compared get a huge difference, so a check for a small one fails.
    // For {10, 20} and {12, 20} the result is 2 / 2 = 1.
    if (a.size() != b.size() || a.empty()) return 1e9;
    uint64_t sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += static_cast<uint64_t>(std::abs(int{a[i]} - int{b[i]}));
    return static_cast<double>(sum) / static_cast<double>(a.size());
}

// A file that cannot be opened reads as empty, the same as a file with no bytes.
std::vector<uint8_t> ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ZeroMediaData(const fs::path& file) {
    auto bytes = ReadBytes(file);
    const std::string tag = "mdat";
    auto it = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    // The four bytes before the tag hold the box size, so a tag closer to the start than that
    // cannot be a box.
    if (it == bytes.end() || it - bytes.begin() < 4) throw std::runtime_error("no mdat in " + file.string());
    const size_t at = static_cast<size_t>(it - bytes.begin());
    const size_t boxSize = (size_t{bytes[at - 4]} << 24) | (size_t{bytes[at - 3]} << 16) |
                           (size_t{bytes[at - 2]} << 8) | size_t{bytes[at - 1]};
    // The size counts its own four bytes and the tag. With the tag at 100 and a size of 50, the
    // box spans 96 to 145 and bytes 104 to 145 are cleared. The file keeps its length, so offsets
    // in the headers still hold.
    for (size_t i = at + 4; i < at - 4 + boxSize && i < bytes.size(); ++i) bytes[i] = 0;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names must be sorted before a test can
    // compare them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace framelift::test
