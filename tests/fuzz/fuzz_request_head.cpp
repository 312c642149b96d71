// libFuzzer target: a request head and a chunked body as a peer sends them to the event-loop
// HTTP server. The bytes are read as a head; whatever follows a whole head as a chunked body.
// Checked: a whole head is whole from its own bytes, and every shorter piece of it waits for
// more (never refused, never whole); a chunked body is dropped alike whole and a byte at a time.
#include "common/uRequestHead.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kastrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t kLimit = 2048;
    TRequestHead head;
    std::size_t used = 0;
    const THeadStatus status = ParseRequestHead(bytes, kLimit, head, used);
    if (status == THeadStatus::Whole) {
        if (used == 0 || used > size) std::abort();
        TRequestHead again;
        std::size_t usedAgain = 0;
        if (ParseRequestHead(bytes.substr(0, used), kLimit, again, usedAgain) != THeadStatus::Whole ||
            usedAgain != used || again.headers != head.headers || again.target != head.target)
            std::abort();
        for (std::size_t cut = 0; cut < used; cut += 1 + cut / 8) {
            std::size_t u = 0;
            TRequestHead part;
            if (ParseRequestHead(bytes.substr(0, cut), kLimit, part, u) != THeadStatus::Incomplete)
                std::abort();
        }
    }
    const std::string_view body = status == THeadStatus::Whole ? bytes.substr(used) : bytes;
    TChunkedSkipper whole, bytewise;
    const std::size_t took = whole.Feed(body);
    std::size_t tookBytewise = 0;
    for (std::size_t i = 0; i < body.size() && !bytewise.Done() && !bytewise.Bad(); ++i)
        tookBytewise += bytewise.Feed(body.substr(i, 1));
    if (took > body.size() || whole.Done() != bytewise.Done() || whole.Bad() != bytewise.Bad() ||
        whole.Taken() != bytewise.Taken() || (whole.Done() && took != tookBytewise))
        std::abort();
    return 0;
}
