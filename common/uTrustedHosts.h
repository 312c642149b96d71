#pragma once
// The hosts a command may make Dispatra contact: the CMS it names, the upload server the CMS
// answers, a download host. A command that names any other host is refused before any request
// leaves, so that neither a web page the teacher opens nor another PC of the LAN can send a
// folder of this PC, or fetch files onto it, through a host of its own choosing.
#include <functional>
#include <string>
#include <vector>

namespace kastrel {

class TTrustedHosts {
public:
    // The addresses a name resolves to; empty when it does not resolve.
    using TResolver = std::function<std::vector<std::string>(const std::string& name)>;
    using TText = std::function<std::string()>;

    // list: the [Security] TrustedHosts setting, read at each check (host names, addresses or
    // CIDR ranges, separated by commas, semicolons or blanks); when it is empty the configured
    // WebIP alone is trusted, also read at each check, so a changed WebIP counts at once.
    TTrustedHosts(TText list, TText webIP, TResolver resolver = {});

    // Why host is not trusted, "" when it is. host: a name or an address as a command writes
    // it (an IPv6 address may stand in brackets). A name is trusted when it is listed as
    // written, or when every address it resolves to is trusted; an address when a listed
    // address or range holds it, or a listed name resolves to it. ownAddresses: this PC's
    // addresses, which count only where a caller passes them (the same-PC download path).
    std::string Refusal(const std::string& host, const std::vector<std::string>& ownAddresses = {}) const;
    bool Trusts(const std::string& host) const { return Refusal(host).empty(); }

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
};

} // namespace kastrel
