#pragma once
// The hosts a command may make Dispatra contact: the CMS it names, the upload server the CMS
// answers, a download host. A command that names any other host is refused before any request
// leaves, so that neither a web page the teacher opens nor another PC of the LAN can send a
// folder of this PC, or fetch files onto it, through a host of its own choosing.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/uStorageHostMemory.h"

namespace kastrel {

class TTrustedHosts {
public:
    // The addresses a name resolves to; empty when it does not resolve.
    using TResolver = std::function<std::vector<std::string>(const std::string& name)>;
    using TText = std::function<std::string()>;

    // list: the [Security] TrustedHosts setting, read at each check (host names, addresses or
    // CIDR ranges, separated by commas, semicolons or blanks); when it is empty the configured
    // WebIP alone is trusted, also read at each check, so a changed WebIP counts at once.
    // memory: the storage hosts trusted CMS hosts named (none: nothing is remembered, and the
    // default rule trusts the WebIP alone).
    TTrustedHosts(TText list, TText webIP, TResolver resolver = {},
                  std::shared_ptr<TStorageHostMemory> memory = {});

    // The default rule holds while the list is empty: the CMS host (WebIP), and every storage
    // host that it names in its answers. A list set by the operator is strict: only what it holds.
    bool DefaultRule() const;

    // Why host is not trusted, "" when it is. host: a name or an address as a command writes
    // it (an IPv6 address may stand in brackets). A name is trusted when it is listed as
    // written, or when every address it resolves to is trusted; an address when a listed
    // address or range holds it, or a listed name resolves to it. ownAddresses: this PC's
    // addresses, which count only where a caller passes them (the same-PC download path).
    std::string Refusal(const std::string& host, const std::vector<std::string>& ownAddresses = {}) const;
    bool Trusts(const std::string& host) const { return Refusal(host).empty(); }

    // A storage or download host: what Refusal trusts, and under the default rule also a host
    // that a CMS Refusal trusts named in an answer (AdmitStorageHost, at this run or an earlier one).
    std::string StorageRefusal(const std::string& host,
                               const std::vector<std::string>& ownAddresses = {}) const;
    // The storage host the CMS cms named in its answer. Under the default rule it is trusted
    // and remembered with cms, as long as cms itself is trusted; under a list, as Refusal says.
    // Returns why it is refused, "" when trusted; how: which rule trusted it, for the log.
    std::string AdmitStorageHost(const std::string& host, const std::string& cms, std::string* how = nullptr);

    // The host of an http or https URL, without brackets, port or user part; "" when the text
    // is no such URL (an Origin header of "null" is none).
    static std::string HostOfUrl(const std::string& url);

    // The system's resolver (getaddrinfo), numeric forms of every address.
    static std::vector<std::string> SystemResolve(const std::string& name);

private:
    struct TEntries {
        std::vector<std::string> names; // lower case
        std::string ranges;             // addresses and CIDR ranges, for TAllowList
    };
    TEntries Entries() const;
    bool AddressTrusted(const std::string& address, const TEntries& e,
                        const std::vector<std::string>& own) const;

    TText FList;
    TText FWebIP;
    TResolver FResolve;
    std::shared_ptr<TStorageHostMemory> FMemory;
};

} // namespace kastrel
