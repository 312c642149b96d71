#include "common/uConnLimits.h"

namespace kastrel {

TAdmission TConnLimits::Admit(const std::string& ip, const TMakeRoom& makeRoom) {
    TAdmission a;
    const bool priority = FOptions.priorityPeer && FOptions.priorityPeer(ip);
    auto full = [&](bool& total, bool& peer) {
        auto it = FPerAddress.find(ip);
        total = !priority && FConnections >= FOptions.maxConnections;
        peer = it != FPerAddress.end() && it->second >= FOptions.maxPerAddress;
    };
    bool totalFull = false, peerFull = false;
    full(totalFull, peerFull);
    // Room is made first: a connection whose peer has gone, else the oldest idle keep-alive
    // one (of this address when the address is full).
    if ((totalFull || peerFull) && makeRoom && makeRoom(peerFull ? &ip : nullptr))
        totalFull = peerFull = false;
    if (!totalFull && !peerFull) {
        // Counted here, at the decision; the close gives it back.
        ++FPerAddress[ip];
        ++FConnections;
        a.admitted = true;
        return a;
    }
    auto it = FPerAddress.find(ip);
    const unsigned mine = it == FPerAddress.end() ? 0 : it->second;
    a.key = totalFull ? "total" : "peer " + ip;
    a.line = FOptions.name + ": connection from " + ip + " refused: " +
             (totalFull ? std::to_string(FConnections) + " connections open (limit " +
                              std::to_string(FOptions.maxConnections) + ")"
                        : std::to_string(mine) + " connections from that address (limit " +
                              std::to_string(FOptions.maxPerAddress) + ")");
    // Told so in HTTP while a few more fit, so that a client backs off instead of retrying.
    if (FExtras < FOptions.maxRefusalAnswers) {
        ++FExtras;
        a.admitted = a.overLimit = true;
        a.line += "; answered 503";
    }
    return a;
}

void TConnLimits::Uncount(const std::string& ip) {
    auto it = FPerAddress.find(ip);
    if (it != FPerAddress.end() && --it->second == 0) FPerAddress.erase(it);
    if (FConnections > 0) --FConnections;
}

void TConnLimits::EndRefusalAnswer() {
    if (FExtras > 0) --FExtras;
}

void TConnLimits::Clear() {
    FPerAddress.clear();
    FConnections = 0;
    FExtras = 0;
}

} // namespace kastrel
