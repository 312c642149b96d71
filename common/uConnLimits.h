#pragma once
// The connection limits of an HTTP server, per address and in all, decided on accept where
// the address is known. At a limit the server first makes room (closes a connection that is
// only in the way); past it, up to maxRefusalAnswers connections more are let in to be
// answered 503, and the rest refused. Not locked itself: the server's own lock guards it.
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "common/uHttpServer.h"

namespace kastrel {

struct TAdmission {
    bool admitted = false;  // let in (counted, or to be answered 503)
    bool overLimit = false; // let in past a limit only to be answered 503
    std::string key, line;  // when not empty: the refusal line to log, and its summary key
};

class TConnLimits {
public:
    explicit TConnLimits(const THttpServerOptions& options) : FOptions(options) {}

    // makeRoom(ip): closes one connection that is only in the way (of that address when ip is
    // not null), taking it out of the counts with Uncount, and says whether it did.
    using TMakeRoom = std::function<bool(const std::string* ip)>;
    TAdmission Admit(const std::string& ip, const TMakeRoom& makeRoom);
    // A counted connection leaves; one let in past a limit has been answered or gone.
    void Uncount(const std::string& ip);
    void EndRefusalAnswer();
    void Clear();

    std::size_t Connections() const { return FConnections; }
    std::size_t RefusalAnswers() const { return FExtras; }

private:
    const THttpServerOptions& FOptions;
    std::map<std::string, unsigned> FPerAddress;
    std::size_t FConnections = 0; // counted ones
    std::size_t FExtras = 0;      // let in past a limit, to be answered 503
};

} // namespace kastrel
