// Calls overlapping from many threads, as the server's HTTP threads make them, give the
// results and pictures of single calls.
#include "framelift/uFramelift.h"
#include "tests/framelift/uTestVideos.h"

#include <gtest/gtest.h>
#include <thread>

namespace framelift::test {
namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 50;

// Two calls count as equal only if every field matches, picture bytes included. A field that a
// call leaves unwritten keeps its starting value and so takes part in the comparison too.
struct TOutcome {
    int result = -1;
    int64_t duration = -7;
    int32_t width = -1;
    int32_t height = -1;
    std::vector<uint8_t> picture;
    bool operator==(const TOutcome&) const = default;
};

TOutcome Call(const fs::path& video) {
    TOutcome o;
    std::error_code ec;
    // The previous picture goes first, or a call that saved nothing would pass with the bytes left
    // by the one before. The error code form accepts that the first call finds no file to remove.
    fs::remove(video.parent_path() / "000.jpg", ec);
    o.result = GetVideoSaveJpg(video.c_str(), &o.duration, &o.width, &o.height);
    o.picture = ReadBytes(video.parent_path() / "000.jpg");
    return o;
}

TEST(ConcurrentCalls, EightThreadsGiveTheSingleCallResults) {
    const std::vector<EVideo> kinds{EVideo::Five,   EVideo::Sixty,     EVideo::Yuv420p10,
                                    EVideo::Yuv422, EVideo::AudioOnly, EVideo::NoPicture};
    TTempDir dir;
    // Each thread works in folders of its own, as each package has its own folder.
    std::vector<std::vector<fs::path>> videos(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (size_t k = 0; k < kinds.size(); ++k)
            videos[t].push_back(Place(kinds[k], dir.Path() / std::to_string(t) / std::to_string(k), "v.mp4"));

    std::vector<TOutcome> expected;
    // These calls finish before a thread starts. The other folders hold links to the same videos,
    // so one set of results serves all threads.
    for (const auto& video : videos[0]) expected.push_back(Call(video));
    ASSERT_EQ(expected[0].result, 0);
    ASSERT_FALSE(expected[0].picture.empty());
    ASSERT_EQ(expected[4].result, 1);

    // Each thread adds to its own element, so the counts need no lock; they are read after the
    // joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                // Adding t makes neighbouring threads work on different kinds at the same step:
                // with six kinds, thread 2 starts at kind 2 and wraps to kind 0 at i = 4.
                const size_t k = static_cast<size_t>(i + t) % kinds.size();
                if (!(Call(videos[t][k]) == expected[k])) ++mismatches[t];
            }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

} // namespace
} // namespace framelift::test
