// MeasureFileSizes: every size in the files' order, however the list is split among threads,
// and the first file that cannot be measured.
#include "common/uFileSizes.h"
#include "tests/support/uTempDir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace kastrel;
namespace fs = std::filesystem;

namespace {

struct TCase {
    std::size_t files;
    unsigned threads;
    // Need not be sorted; the test takes the smallest index as the one to be reported.
    std::vector<std::size_t> missing; // indexes of files that are not there
};

class FileSizes : public ::testing::TestWithParam<TCase> {};

TEST_P(FileSizes, EverySizeInOrderOrTheFirstFileThatCannotBeMeasured) {
    const TCase& c = GetParam();
    // The case's numbers go into the directory name, so that cases with different counts do not
    // share files.
    const fs::path dir =
        kastrel::testing::TempDir("file-sizes-" + std::to_string(c.files) + "-" + std::to_string(c.threads) +
                                  "-" + std::to_string(c.missing.size()));
    std::vector<std::string> files;
    for (std::size_t i = 0; i < c.files; ++i) {
        const fs::path p = dir / ("f" + std::to_string(i));
        files.push_back(p.string());
        // File i gets i % 1013 bytes, so neighbours differ in size and a result in the wrong place
        // shows. Files 0 and 1013 are empty, and 0 is a valid size.
        if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end())
            std::ofstream(p, std::ios::binary) << std::string(i % 1013, 'x');
    }
    const TFileSizes got = MeasureFileSizes(files, c.threads);
    if (c.missing.empty()) {
        ASSERT_TRUE(got.Ok()) << got.failedFile << ": " << got.reason;
        ASSERT_EQ(got.sizes.size(), c.files);
        for (std::size_t i = 0; i < c.files; ++i)
            EXPECT_EQ(got.sizes[i], static_cast<std::int64_t>(i % 1013)) << i;
    } else {
        EXPECT_FALSE(got.Ok());
        EXPECT_EQ(got.failedFile, files[*std::min_element(c.missing.begin(), c.missing.end())]);
        EXPECT_FALSE(got.reason.empty());
        // A failure hands back no partial list.
        EXPECT_TRUE(got.sizes.empty());
    }
}

// The lists cover no files, fewer files than threads, a single thread, and 4097 files that three
// threads cannot share evenly (1365 each leaves two). With 4000 and 1300 missing, file 1300 must
// be the one reported.
INSTANTIATE_TEST_SUITE_P(Lists, FileSizes,
                         ::testing::Values(TCase{0, 4, {}}, TCase{3, 4, {}}, TCase{5000, 4, {}},
                                           TCase{5000, 1, {}}, TCase{4097, 3, {}}, TCase{3, 4, {1}},
                                           // the later thread's failure must not hide the earlier one's
                                           TCase{5000, 4, {4000, 1300}}),
                         [](const ::testing::TestParamInfo<TCase>& i) {
                             // gtest needs distinct names; the missing count tells {3, 4, {}} from
                             // {3, 4, {1}}.
                             return std::to_string(i.param.files) + "Files" +
                                    std::to_string(i.param.threads) + "Threads" +
                                    std::to_string(i.param.missing.size()) + "Missing";
                         });

} // namespace
