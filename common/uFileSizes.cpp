#include "common/uFileSizes.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/platform/uPath.h"

namespace kastrel {

namespace {

// Below this many files a thread costs more than it saves.
constexpr std::size_t kFilesPerThread = 512;

// Measures files [first, end); a failure is kept as the file's size -1 and its reason.
void MeasureRange(const std::vector<std::string>& files, std::size_t first, std::size_t end,
                  std::vector<std::int64_t>& sizes, std::vector<std::string>& reasons) {
    for (std::size_t i = first; i < end; ++i) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(PathOf(files[i]), ec);
        if (ec) {
            sizes[i] = -1;
            reasons[i] = ec.message();
        } else {
            sizes[i] = static_cast<std::int64_t>(size);
        }
    }
}

} // namespace

TFileSizes MeasureFileSizes(const std::vector<std::string>& files, unsigned threads) {
    TFileSizes out;
    out.sizes.assign(files.size(), 0);
    std::vector<std::string> reasons(files.size());
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores > 0) threads = std::min(threads, cores);
    const std::size_t count =
        std::clamp<std::size_t>(files.size() / kFilesPerThread, 1, std::max(1u, threads));
    if (count == 1) {
        MeasureRange(files, 0, files.size(), out.sizes, reasons);
    } else {
        std::vector<std::thread> pool;
        const std::size_t step = (files.size() + count - 1) / count;
        for (std::size_t first = step; first < files.size(); first += step)
            pool.emplace_back([&, first] {
                MeasureRange(files, first, std::min(files.size(), first + step), out.sizes, reasons);
            });
        MeasureRange(files, 0, std::min(files.size(), step), out.sizes, reasons);
        for (auto& t : pool) t.join();
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        if (out.sizes[i] < 0) {
            out.failedFile = files[i];
            out.reason = reasons[i];
            out.sizes.clear();
            break;
        }
    return out;
}

} // namespace kastrel
