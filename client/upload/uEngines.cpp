/*
 * Sets up the wrapped socket manager and pairs its files with their server paths for a later
 * comparison.
 */
#include "client/upload/uEngines.h"

namespace kastrel::client {

TSendEngine::TSendEngine(TNotifyFn notify, int codePage, TSendTimings timings, std::string bindIP)
    : FMgr(std::move(notify), timings) {
    FMgr.FCodePage = codePage;
    FMgr.FBindIP = std::move(bindIP);
}

std::vector<std::pair<std::string, std::string>> TSendEngine::CheckItems(bool all) const {
    std::vector<std::pair<std::string, std::string>> out;
    // Without all, just the files ResumedFiles() reports are paired.
    for (const auto& f : all ? FMgr.FFileList : FMgr.ResumedFiles())
        out.emplace_back(f, FMgr.TargetPathOf(f));
    return out;
}

} // namespace kastrel::client
