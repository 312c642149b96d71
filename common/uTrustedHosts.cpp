/*
 * Decides whether a host may be contacted, answering with the reason for a refusal or an empty
 * string. Entries splits the list, or the WebIP when the list is blank, into names and ranges;
 * Refusal matches a host against the names first and then by the addresses it resolves to.
 * StorageRefusal and AdmitStorageHost start from Refusal and, under the default rule, also accept
 * hosts tied to a trusted CMS through the shared memory. Settings are read again at each check, so
 * no parsed list is kept.
 */
#include "common/uTrustedHosts.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/platform/uNet.h"
#include "common/uAllowFrom.h"
#include "common/uLog.h"

namespace kastrel {

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string Unbracket(std::string h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    while (!h.empty() && h.back() == '.') h.pop_back(); // "cms.school." is "cms.school"
    return h;
}

bool IsAddress(const std::string& s) {
    // Sixteen bytes hold the larger result, an IPv6 address; only the success of the parse
    // matters.
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A CIDR range or an address: what TAllowList reads.
bool IsRangeOrAddress(const std::string& s) {
    auto slash = s.find('/');
    // Only the part before the slash is tested, "::1" for "::1/64"; the prefix length is left to
    // TAllowList.
    return IsAddress(slash == std::string::npos ? s : s.substr(0, slash));
}

// Why host cannot be a host at all, "" when it can.
std::string FormRefusal(const std::string& host) {
    if (host.empty()) return "no host named";
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '@') return "not a host name: " + host;
    return "";
}

} // namespace

TTrustedHosts::TTrustedHosts(TText list, TText webIP, TResolver resolver,
                             std::shared_ptr<TStorageHostMemory> memory)
    : FList(std::move(list)), FWebIP(std::move(webIP)),
      FResolve(resolver ? std::move(resolver) : TResolver(&TTrustedHosts::SystemResolve)),
      FMemory(std::move(memory)) {}

bool TTrustedHosts::DefaultRule() const {
    const std::string text = FList ? FList() : std::string();
    // A text of separators alone, such as " , ;", counts as empty, since Entries would get no item
    // from it.
    return text.find_first_not_of(" \t,;") == std::string::npos;
}

TTrustedHosts::TEntries TTrustedHosts::Entries() const {
    std::string text = DefaultRule() ? (FWebIP ? FWebIP() : std::string()) : FList();
    TEntries e;
    std::string item;
    auto flush = [&] {
        // Brackets and trailing dots go before sorting: "[::1]; CMS.school." yields the range
        // "::1" and the name "cms.school".
        std::string h = Unbracket(item);
        item.clear();
        if (h.empty()) return;
        if (IsRangeOrAddress(h)) {
            if (!e.ranges.empty()) e.ranges += ',';
            e.ranges += h;
        } else {
            e.names.push_back(Lower(h));
        }
    };
    for (char c : text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t')
            flush();
        else
            item += c;
    }
    // The last item has no separator after it, so it is stored here.
    flush();
    return e;
}

bool TTrustedHosts::AddressTrusted(const std::string& address, const TEntries& e,
                                   const std::vector<std::string>& own) const {
    // The comparison is by text, so own must spell an address in the same form as the one checked.
    if (std::find(own.begin(), own.end(), address) != own.end()) return true;
    if (!e.ranges.empty()) {
        try {
            if (TAllowList(e.ranges).Allows(address)) return true;
        } catch (const std::invalid_argument&) {
            // a malformed range trusts nothing; the names may still hold the address
        }
    }
    // Resolving comes last because it can mean a network lookup for each name; the first name that
    // yields the address ends the search.
    for (const auto& name : e.names) {
        auto addrs = FResolve(name);
        if (std::find(addrs.begin(), addrs.end(), address) != addrs.end()) return true;
    }
    return false;
}

std::string TTrustedHosts::Refusal(const std::string& hostIn, const std::vector<std::string>& own) const {
    const std::string host = Unbracket(hostIn);
    const std::string form = FormRefusal(host);
    if (!form.empty()) return form;
    const TEntries e = Entries();
    // Under the default rule the refusal says what stood in for the empty list.
    const std::string rule = DefaultRule() ? " (empty: the WebIP " + (FWebIP ? FWebIP() : std::string()) +
                                                 (FMemory ? " and the storage hosts it names)" : ")")
                                           : "";
    if (IsAddress(host)) {
        if (AddressTrusted(host, e, own)) return "";
        return host + " is not in TrustedHosts" + rule;
    }
    const std::string name = Lower(host);
    // A name listed as written is accepted without being resolved.
    if (std::find(e.names.begin(), e.names.end(), name) != e.names.end()) return "";
    auto addrs = FResolve(name);
    if (addrs.empty()) return host + " is not in TrustedHosts" + rule + " and does not resolve";
    // One untrusted address is enough to refuse the name, because a connection could go to
    // whichever address is picked.
    for (const auto& a : addrs)
        if (!AddressTrusted(a, e, own))
            return host + " resolves to " + a + ", which is not in TrustedHosts" + rule;
    return "";
}

std::string TTrustedHosts::StorageRefusal(const std::string& hostIn,
                                          const std::vector<std::string>& own) const {
    const std::string why = Refusal(hostIn, own);
    // Memory can overturn a refusal only under the default rule; with a list set, Refusal's answer
    // stands.
    if (why.empty() || !FMemory || !DefaultRule()) return why;
    const std::string host = Unbracket(hostIn);
    const std::string cms = FMemory->NamedBy(host);
    // A remembered host counts only while the CMS that named it is still the trusted one.
    if (cms.empty() || !Refusal(cms).empty()) return why;
    WriteLog("Storage host " + host + " trusted: named by the trusted CMS " + cms + " (TrustedHosts empty)");
    return "";
}

std::string TTrustedHosts::AdmitStorageHost(const std::string& hostIn, const std::string& cms,
                                            std::string* how) {
    const std::string host = Unbracket(hostIn);
    const std::string why = Refusal(host);
    if (why.empty()) {
        if (how) *how = DefaultRule() ? "the WebIP" : "listed in TrustedHosts";
        return "";
    }
    // The form is tested again because Refusal has several reasons to refuse: a host that is
    // merely unlisted or unresolved can be admitted here, a malformed one cannot.
    if (!FMemory || !DefaultRule() || !Refusal(cms).empty() || !FormRefusal(host).empty()) return why;
    // Remember updates its map before it writes the file, so after a failed write the host still
    // counts for this run and the failure is only logged.
    try {
        FMemory->Remember(host, cms);
    } catch (const std::exception& e) {
        WriteLog(std::string("Storage host memory not written: ") + e.what());
    }
    if (how) *how = "named by the trusted CMS " + cms + " (TrustedHosts empty)";
    return "";
}

std::string TTrustedHosts::HostOfUrl(const std::string& url) {
    std::string rest;
    const std::string lower = Lower(url.substr(0, 8));
    if (lower.rfind("http://", 0) == 0)
        rest = url.substr(7);
    else if (lower.rfind("https://", 0) == 0)
        rest = url.substr(8);
    else
        return "";
    rest = rest.substr(0, rest.find_first_of("/?#"));
    auto at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        return close == std::string::npos ? "" : rest.substr(1, close - 1);
    }
    // Without a port, find gives npos and the whole rest is the host.
    return rest.substr(0, rest.find(':'));
}

std::vector<std::string> TTrustedHosts::SystemResolve(const std::string& name) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from repeating an address for each type; the search
    // below drops repeats that remain.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    StartSockets();
    // A failed lookup gives an empty list, which Refusal reports as a name that does not resolve.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* a =
            p->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
        if (::inet_ntop(p->ai_family, a, text, sizeof text) &&
            std::find(out.begin(), out.end(), text) == out.end())
            out.emplace_back(text);
    }
    ::freeaddrinfo(res);
    return out;
}

} // namespace kastrel
