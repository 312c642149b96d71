#include "client/upload/uEngines.h"

namespace kastrel::client {

TSendEngine::TSendEngine(TNotifyFn notify, int codePage, TSendTimings timings)
    : FMgr(std::move(notify), timings) {
    FMgr.FCodePage = codePage;
}

} // namespace kastrel::client
