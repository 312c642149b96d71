// The exposition text: families, samples and the escaping a scraper needs, checked by the
// real linter where it is installed.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "common/uFileUtil.h"
#include "common/uMetrics.h"
#include "tests/support/uRunProgram.h"

using namespace kastrel;

namespace {

TEST(MetricsText, FamiliesAndEscapedLabels) {
    TMetricsText m;
    m.Counter("kastrel_files_total", "Files.\nSecond line \\ here.", 3);
    // The family's header is written once, and the samples that follow take their name from it:
    // two samples, one HELP and one TYPE line.
    m.Family("kastrel_storage_free_bytes", "gauge", "Free space.");
    // A label value needs its quotes escaped besides backslash and line break, as it stands
    // between quotes itself. The large double must come out in plain digits, not as 1.5e+12.
    m.Sample(1.5e12, {{"root", "C:\\Store \"main\"\nx"}});
    m.Sample(std::uint64_t{0}, {{"root", "/srv/讲义"}});
    EXPECT_EQ(m.Text(), "# HELP kastrel_files_total Files.\\nSecond line \\\\ here.\n"
                        "# TYPE kastrel_files_total counter\n"
                        "kastrel_files_total 3\n"
                        "# HELP kastrel_storage_free_bytes Free space.\n"
                        "# TYPE kastrel_storage_free_bytes gauge\n"
                        "kastrel_storage_free_bytes{root=\"C:\\\\Store \\\"main\\\"\\nx\"} 1500000000000\n"
                        "kastrel_storage_free_bytes{root=\"/srv/讲义\"} 0\n");
}

TEST(MetricsText, PromtoolAcceptsHostileLabelsAndEveryRequestCount) {
    if (!kastrel::testing::OnPath("promtool"))
        GTEST_SKIP() << "promtool (Debian prometheus) is not installed";
    THttpRequestCounts counts;
    counts.Count("/status", 200);
    counts.Count("/status", 403);
    counts.Count("other", 404);
    TMetricsText m;
    m.Counter("kastrel_received_files_total", "Files received.", 12);
    m.Family("kastrel_upload_refusals_total", "counter", "Refusals by reason.");
    m.Sample(std::uint64_t{1}, {{"reason", "a\"b\\c\nd"}});
    m.Gauge("kastrel_uptime_seconds", "Seconds up.", 12.25);
    counts.Write(m, "command");
    const auto dir =
        std::filesystem::temp_directory_path() / ("kastrel-metrics-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is closed and complete before promtool reads it.
    std::ofstream((dir / "in.txt").string(), std::ios::binary) << m.Text();
    int rc = kastrel::testing::RunProgram({"promtool", "check", "metrics"}, (dir / "in.txt").string(),
                                          (dir / "out.txt").string());
    // The output is read before the folder goes, and the folder goes before the checks, so a
    // failure leaves nothing behind.
    std::string said = ReadFile((dir / "out.txt").string());
    std::filesystem::remove_all(dir);
    EXPECT_EQ(rc, 0) << said << m.Text();
    // Promtool also prints advice on style, so silence is asked for as well as exit code 0.
    EXPECT_EQ(said, "") << m.Text();
}

} // namespace
