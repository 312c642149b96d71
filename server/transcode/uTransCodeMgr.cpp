/*
 * Ties a converter handle to an object's lifetime; the coder must outlive the job.
 */
#include "server/transcode/uTransCodeMgr.h"

namespace kastrel::server {

TTransCodeMgr::TTransCodeMgr(ITransCoder& coder) : FCoder(coder), FHandle(coder.CreateTransCodecObject()) {}

TTransCodeMgr::~TTransCodeMgr() {
    FCoder.DestoryTransCodecObject(FHandle);
}

} // namespace kastrel::server
