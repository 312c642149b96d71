#pragma once
// The sizes of a job's files, measured before it starts. A course of ten thousand small files
// spends most of a re-run (nothing left to send) in these look-ups, one by one; spread over a
// few threads they cost a fraction of that.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kastrel {

struct TFileSizes {
    std::vector<std::int64_t> sizes; // in the order of the files, when every one was measured
    std::string failedFile;          // else the first file in that order that could not be
    std::string reason;              // and the system's reason
    bool Ok() const { return failedFile.empty(); }
};

// files: UTF-8 paths. threads: at most this many look at the files at once, and never more
// than the machine has cores (a short list is measured on the calling thread).
TFileSizes MeasureFileSizes(const std::vector<std::string>& files, unsigned threads = 8);

} // namespace kastrel
