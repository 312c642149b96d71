/*
 * Parses a request head out of a growing buffer and skips a chunked body piece by piece.
 * ParseRequestHead keeps no state between calls: on Incomplete the caller comes back with the same
 * bytes and more, and HeadMayBeWhole tells when that is worth doing. It takes the request line
 * first, then header lines up to the blank one, and checks the rules that span several headers
 * last. TChunkedSkipper does keep its state, so its input may be split at any byte.
 */
#include "common/uRequestHead.h"

#include <strings.h>

namespace kastrel {

namespace {

bool TokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower, so one range covers both.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

bool SameText(std::string_view a, std::string_view b) {
    // Equal sizes are required first, because strncasecmp is given a.size() as its bound for both
    // views and neither need end in NUL.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A line ending in LF (a CR before it belongs to the ending); false when none ends within data.
bool NextLine(std::string_view data, std::size_t& pos, std::string_view& line) {
    std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) return false;
    // The test lf > pos keeps the look back for a CR within the current line.
    std::size_t end = lf > pos && data[lf - 1] == '\r' ? lf - 1 : lf;
    line = data.substr(pos, end - pos);
    pos = lf + 1;
    return true;
}

bool ParseRequestLine(std::string_view line, TRequestHead& head) {
    std::size_t sp1 = line.find(' ');
    if (sp1 == 0 || sp1 == std::string_view::npos) return false;
    std::string_view method = line.substr(0, sp1);
    for (unsigned char c : method)
        if (!TokenChar(c)) return false;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f) return false;
    // Everything after the second space must be exactly "HTTP/1." and one digit, so a further
    // space fails: "GET /a b HTTP/1.1" leaves "b HTTP/1.1", which is too long.
    std::string_view version = line.substr(sp2 + 1);
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return false;
    head.method.assign(method);
    head.target.assign(target);
    head.minor = version[7] - '0';
    return true;
}

bool ParseLength(std::string_view v, std::uint64_t& n) {
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the sum below cannot overflow. Signs, blanks and lists such as "5,
    // 5" fail the digit test.
    if (v.empty() || v.size() > 19) return false;
    n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// Each element of a comma-separated list, trimmed.
template <class F> void ForEachItem(std::string_view list, F f) {
    // Empty elements between commas are passed on as empty text, but a comma at the very end adds
    // none.
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        f(Trim(list.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

} // namespace

bool HeadMayBeWhole(std::string_view data, std::size_t scanned) {
    const std::size_t firstLf = data.find('\n');
    // The first line feed lies in the new bytes, so a request line may just have ended and can be
    // judged now.
    if (firstLf != std::string_view::npos && firstLf >= scanned) return true;
    // An ending "\n\r\n" split between two reads has at most two bytes in the scanned part, so
    // stepping back three finds it whole.
    const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
    return data.find("\n\n", from) != std::string_view::npos ||
           data.find("\n\r\n", from) != std::string_view::npos;
}

THeadStatus ParseRequestHead(std::string_view data, std::size_t limit, TRequestHead& head,
                             std::size_t& used) {
    std::size_t pos = 0;
    while (pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) ++pos; // between requests
    // The limit is measured from here: skipped blank lines count in used but not against the
    // limit.
    const std::size_t start = pos;
    std::string_view line;
    if (!NextLine(data, pos, line)) {
        if (data.size() - start > limit) return THeadStatus::UriTooLong;
        // A request line seen to be wrong is answered before its end comes.
        std::string_view sofar = data.substr(start);
        std::size_t sp = sofar.find(' ');
        // Only the method can be judged this early. Without a space yet, substr takes all that has
        // come, so a stray binary byte is refused at once instead of waiting for a line feed.
        for (unsigned char c : sofar.substr(0, sp))
            if (!TokenChar(c)) return THeadStatus::Bad;
        return THeadStatus::Incomplete;
    }
    if (pos - start > limit) return THeadStatus::UriTooLong;
    // Emptied rather than replaced: the strings and the list keep what they had room for.
    head.method.clear();
    head.target.clear();
    head.headers.clear();
    head.keepAlive = true;
    head.chunked = head.expectContinue = false;
    head.contentLength = 0;
    if (!ParseRequestLine(line, head)) return THeadStatus::Bad;
    bool haveLength = false, haveHost = false, haveEncoding = false;
    bool close = false, keepAlive = false;
    for (;;) {
        // With no further line, the size decides between waiting and refusing, so a peer cannot
        // make the buffer grow past the limit by never ending its head. On Incomplete the head is
        // partly filled and must not be used.
        if (!NextLine(data, pos, line))
            return data.size() - start > limit ? THeadStatus::HeadTooLarge : THeadStatus::Incomplete;
        if (pos - start > limit) return THeadStatus::HeadTooLarge;
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return THeadStatus::Bad;
        std::string_view name = line.substr(0, colon);
        for (unsigned char c : name)
            if (!TokenChar(c)) return THeadStatus::Bad; // a folded line, or a blank before the colon
        std::string_view value = Trim(line.substr(colon + 1));
        // The CR of the line ending is already gone, so one found here stands inside the value,
        // where another reader might take it for a line end.
        for (unsigned char c : value)
            if (c == 0 || c == '\r') return THeadStatus::Bad;
        if (SameText(name, "Content-Length")) {
            std::uint64_t n = 0;
            // A repeated Content-Length passes only if it names the same number; two different
            // ones would leave the end of the body open to dispute.
            if (!ParseLength(value, n) || (haveLength && n != head.contentLength)) return THeadStatus::Bad;
            head.contentLength = n;
            haveLength = true;
        } else if (SameText(name, "Transfer-Encoding")) {
            // Only chunked, last, is understood: anything else cannot be framed.
            std::string_view last;
            bool chunkedBefore = false;
            ForEachItem(value, [&](std::string_view item) {
                // Looks at the previous element before replacing it, so chunkedBefore is set when
                // anything follows "chunked". "gzip, chunked" passes; "chunked, gzip" and
                // "chunked, chunked" do not.
                if (SameText(last, "chunked")) chunkedBefore = true;
                last = item;
            });
            if (haveEncoding || chunkedBefore || !SameText(last, "chunked")) return THeadStatus::Bad;
            haveEncoding = head.chunked = true;
        } else if (SameText(name, "Host")) {
            if (haveHost) return THeadStatus::Bad;
            haveHost = true;
        } else if (SameText(name, "Connection")) {
            // The flags gather over all Connection lines, and close wins over keep-alive at the
            // end.
            ForEachItem(value, [&](std::string_view item) {
                if (SameText(item, "close")) close = true;
                if (SameText(item, "keep-alive")) keepAlive = true;
            });
        } else if (SameText(name, "Expect")) {
            head.expectContinue = SameText(value, "100-continue");
        }
        head.headers.emplace_back(std::string(name), std::string(value));
    }
    // Checked after the loop because the two headers may come in either order. A length together
    // with chunked would give the body two possible ends, and HTTP/1.0 has no chunked coding.
    if ((haveLength && haveEncoding) || (head.minor == 0 && haveEncoding)) return THeadStatus::Bad;
    if (head.minor >= 1 && !haveHost) return THeadStatus::Bad;
    // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless keep-alive was asked for.
    head.keepAlive = !close && (head.minor >= 1 || keepAlive);
    // Set only on Whole; after another status the caller's used is unchanged.
    used = pos;
    return THeadStatus::Whole;
}

// Runs a state machine over the bytes. For "5\r\nhello\r\n0\r\n\r\n" it consumes all 15 bytes and
// Taken() is 5, as only chunk data is counted.
std::size_t TChunkedSkipper::Feed(std::string_view data) {
    constexpr std::size_t kLongestLine = 4096; // a size line with extensions, or a trailer
    std::size_t i = 0;
    // Stopping at Done leaves the bytes after the body unconsumed, so a following request can be
    // read from the returned offset.
    while (i < data.size() && FState != TState::Done && FState != TState::Bad) {
        const char c = data[i];
        switch (FState) {
        case TState::Size: {
            int v = c >= '0' && c <= '9'                     ? c - '0'
                    : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                             : -1;
            if (v >= 0) {
                // Fifteen hex digits are 60 bits, so FLeft cannot overflow. Leading zeros count as
                // digits too.
                if (++FDigits > 15) {
                    FState = TState::Bad;
                    break;
                }
                // FLeft starts at 0 and is back at 0 whenever a new size line begins, so it needs
                // no reset: "1a" gives 1, then 1 * 16 + 10 = 26.
                FLeft = FLeft * 16 + static_cast<std::uint64_t>(v);
                ++i;
                break;
            }
            if (FDigits == 0) {
                FState = TState::Bad;
                break;
            }
            // The byte is not consumed: Extension sees it again and handles a CR, a line feed or
            // the start of an extension alike.
            FState = TState::Extension;
            break;
        }
        case TState::Extension:
            ++i;
            if (++FLine > kLongestLine)
                FState = TState::Bad;
            else if (c == '\r')
                FState = TState::SizeEnd;
            else if (c == '\n')
                FState = FLeft ? TState::Data : TState::TrailerStart;
            break;
        case TState::SizeEnd:
            ++i;
            // A size of 0 marks the last chunk, so trailers follow instead of data.
            FState = c != '\n' ? TState::Bad : FLeft ? TState::Data : TState::TrailerStart;
            break;
        case TState::Data: {
            // Takes as much of the chunk as this piece holds. FLeft is above 0 on entry, so each
            // pass advances; the rest waits for the next call.
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(FLeft, data.size() - i));
            i += n;
            FLeft -= n;
            FTaken += n;
            if (FLeft == 0) FState = TState::DataCr;
            break;
        }
        case TState::DataCr:
            ++i;
            FState = c == '\r' ? TState::DataLf : c == '\n' ? TState::Size : TState::Bad;
            // A bare line feed after the data skips DataLf, so the counters for the next size line
            // are reset here as well.
            if (FState == TState::Size) FDigits = 0, FLine = 0;
            break;
        case TState::DataLf:
            ++i;
            FState = c == '\n' ? TState::Size : TState::Bad;
            FDigits = 0;
            FLine = 0;
            break;
        case TState::TrailerStart:
            ++i;
            // Each trailer line gets its own length bound; the number of lines is not bounded
            // here.
            FLine = 0;
            // A CR at the start of a line can only begin the closing blank line, so LastLf accepts
            // nothing but a line feed.
            if (c == '\r')
                FState = TState::LastLf;
            else if (c == '\n')
                FState = TState::Done;
            else
                FState = TState::Trailer;
            break;
        case TState::Trailer:
            ++i;
            if (++FLine > kLongestLine)
                FState = TState::Bad;
            else if (c == '\n')
                FState = TState::TrailerStart;
            break;
        case TState::LastLf:
            ++i;
            FState = c == '\n' ? TState::Done : TState::Bad;
            break;
        case TState::Done:
        case TState::Bad:
            break;
        }
    }
    return i;
}

} // namespace kastrel
