#pragma once
// Puts the operator's view on Receptra's HTTP command port: "/status" (the page),
// "/status.js" (its script), "/status.json" and "/metrics", for HttpAllowFrom and
// StatusAllowFrom; and the observer that counts every request of the port by document and
// status and lists packagings and refusals on the board.
#include <functional>

#include "common/uAllowFrom.h"
#include "common/uMetrics.h"
#include "server/http/uHttpService.h"
#include "server/status/uStatusReport.h"

namespace kastrel::server {

class TStatusBoard;

// sources is called once per request, on an HTTP worker.
void AddStatusPages(THttpCommandService& http, std::function<TStatusSources()> sources,
                    TAllowList statusAllow);
THttpAnswerObserver StatusObserver(TStatusBoard& board, THttpRequestCounts& counts);

} // namespace kastrel::server
