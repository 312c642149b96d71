/*
 * Answers an HTTP request with a file, whole or in byte ranges, or with a bodiless 304, 412 or
 * 416. The simpler entry points open or stamp the file and end in the ServeOpenFile that takes a
 * stamp; that one sets the validators, weighs the conditional headers, then the ranges, and fills
 * the response. A condition that settles the answer does so before any range is looked at. On
 * return the descriptor has been closed or handed to the response, so the caller must not close
 * it.
 */
#include "common/uFileAnswer.h"

#include "common/platform/uFileIo.h"
#include "common/platform/uTime.h"
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <type_traits>

namespace kastrel {

namespace {

bool Number(const std::string& s, std::uint64_t& v) {
    // Nineteen digits fit 64 bits whatever they are, so stoull cannot throw below; a longer number
    // is refused even if it would fit.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    v = std::stoull(s);
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The entity tags of an If-Match or If-None-Match list, each with its "W/" if it had one;
// "*" stands alone. Empty for a list that is not understood.
std::vector<std::string> EntityTags(const std::string& list) {
    std::vector<std::string> tags;
    size_t i = 0;
    while (i < list.size()) {
        char c = list[i];
        if (c == ' ' || c == '\t' || c == ',') {
            ++i;
            continue;
        }
        if (c == '*') {
            tags.emplace_back("*");
            ++i;
            continue;
        }
        size_t start = i;
        if (list.compare(i, 2, "W/") == 0) i += 2;
        // One malformed element throws away the tags already read, so the whole list then matches
        // nothing.
        if (i >= list.size() || list[i] != '"') return {};
        size_t close = list.find('"', i + 1);
        if (close == std::string::npos) return {};
        tags.push_back(list.substr(start, close + 1 - start));
        i = close + 1;
    }
    return tags;
}

bool Weak(const std::string& tag) {
    return tag.compare(0, 2, "W/") == 0;
}

std::string Opaque(const std::string& tag) {
    return Weak(tag) ? tag.substr(2) : tag;
}

// If-Match compares strongly; If-None-Match weakly (a "W/" on either side is no matter).
bool ListMatches(const std::string& list, const std::string& etag, bool weak) {
    // The etag passed in has no "W/", so the weak comparison strips only the listed tag. In the
    // strong one a listed W/"5-a" differs from "5-a" by its prefix and fails.
    for (const auto& t : EntityTags(list)) {
        if (t == "*") return true;
        if (weak ? Opaque(t) == etag : t == etag) return true;
    }
    return false;
}

std::string Boundary() {
    // One generator per thread, seeded once, needs no lock.
    static thread_local std::mt19937_64 gen(std::random_device{}());
    // Room for 20 digits and the closing NUL; the remainder below has at most 19 digits, so the
    // padded text fits.
    char text[21];
    std::snprintf(text, sizeof text, "%020llu",
                  static_cast<unsigned long long>(gen() % 10000000000000000000ULL));
    return text;
}

} // namespace

namespace {

// Fixed English names, so the locale of the process cannot change a date; the months serve for
// parsing as well.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Seconds since 1970 of a UTC calendar date (days from the civil calendar, no time zone).
std::time_t FromUtc(int year, int month, int day, int h, int m, int sec) {
    // The year is taken to start in March, which puts a leap day at its end. For 1 January 1970
    // year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives
    // day 0.
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;
    const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + doe - 719468;
    return static_cast<std::time_t>(days * 86400 + h * 3600 + m * 60 + sec);
}

// Reads a fixed-width decimal of n digits at s[i]; false on anything else.
bool Digits(const std::string& s, size_t i, size_t n, int& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (size_t k = i; k < i + n; ++k) {
        if (s[k] < '0' || s[k] > '9') return false;
        v = v * 10 + (s[k] - '0');
    }
    return true;
}

// Returns 1 to 12, or 0 for no month, which the callers take as failure. The case of the letters
// counts, and i must lie within s.
int MonthOf(const std::string& s, size_t i) {
    for (int m = 0; m < 12; ++m)
        if (s.compare(i, 3, kMonths[m]) == 0) return m + 1;
    return 0;
}

bool Clock(const std::string& s, size_t i, int& h, int& m, int& sec) {
    // Each colon is read only after the digits before it were found, which keeps the index within
    // the string. Second 60 is let through for a leap second.
    return Digits(s, i, 2, h) && s[i + 2] == ':' && Digits(s, i + 3, 2, m) && s[i + 5] == ':' &&
           Digits(s, i + 6, 2, sec) && h < 24 && m < 60 && sec < 61;
}

} // namespace

std::string HttpDate(std::time_t t) {
    std::tm tm = UtcTimeOf(t);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Tells the three date forms apart by the place of the comma and the length. The name of the
// weekday is not checked, and t is written only on success.
bool ParseHttpDate(const std::string& text, std::time_t& t) {
    if (text.empty()) return false; // most requests carry none: no parsing for them
    const std::string s = Trim(text);
    int day = 0, month = 0, year = 0, h = 0, m = 0, sec = 0;
    size_t comma = s.find(',');
    if (comma == 3 && s.size() == 29) { // "Sun, 06 Nov 1994 08:49:37 GMT"
        if (!Digits(s, 5, 2, day) || !(month = MonthOf(s, 8)) || !Digits(s, 12, 4, year) ||
            !Clock(s, 17, h, m, sec) || s.compare(25, 4, " GMT") != 0)
            return false;
    } else if (comma != std::string::npos && comma > 3) { // "Sunday, 06-Nov-94 08:49:37 GMT"
        // i is where the day starts, past the comma and a blank; the weekday's length varies, so
        // all else is counted from i. In the example i is 8 and the length 30.
        size_t i = comma + 2;
        if (s.size() != i + 22 || !Digits(s, i, 2, day) || s[i + 2] != '-' || !(month = MonthOf(s, i + 3)) ||
            s[i + 6] != '-' || !Digits(s, i + 7, 2, year) || !Clock(s, i + 10, h, m, sec) ||
            s.compare(i + 18, 4, " GMT") != 0)
            return false;
        // Two-digit years turn at 70: 69 becomes 2069, 70 becomes 1970.
        year += year < 70 ? 2000 : 1900;
    } else if (s.size() == 24) { // "Sun Nov  6 08:49:37 1994"
        if (!(month = MonthOf(s, 4)) || !Digits(s, 20, 4, year) || !Clock(s, 11, h, m, sec)) return false;
        // A day below 10 is padded with a blank here, so the two-digit read fails and the single
        // digit is tried.
        if (!Digits(s, 8, 2, day) && !(s[8] == ' ' && Digits(s, 9, 1, day))) return false;
    } else {
        return false;
    }
    if (day < 1 || day > 31) return false;
    t = FromUtc(year, month, day, h, m, sec);
    return true;
}

// Loops because a read may return less than asked. End of file and a read error both just stop it,
// so the caller must compare the result with length.
std::uint64_t ReadFilePiece(int fd, char* to, std::uint64_t length, std::uint64_t offset) {
    std::uint64_t got = 0;
    while (got < length) {
        long long n = ReadFdAt(fd, to + got, static_cast<std::size_t>(length - got),
                               static_cast<long long>(offset + got));
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    return got;
}

// Whole means the header is to be ignored, Unsatisfiable that it was understood but none of its
// ranges lies in the file. With size 1000, "bytes=0-99,-50" gives 0-99 and 950-999, while
// "bytes=1000-" is unsatisfiable.
TRangeAsk ParseRanges(const std::string& header, std::uint64_t size, std::vector<TByteRange>& ranges) {
    ranges.clear();
    std::string h = Trim(header);
    const std::string prefix = "bytes=";
    if (h.size() <= prefix.size() || ::strncasecmp(h.c_str(), prefix.c_str(), prefix.size()) != 0)
        return TRangeAsk::Whole;
    size_t pos = prefix.size(), items = 0;
    std::uint64_t total = 0;
    while (pos <= h.size()) {
        size_t comma = h.find(',', pos);
        std::string item = Trim(h.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        // One past the end is what stops the loop: h.size() itself still passes the test above, as
        // it must after a trailing comma, and would then come round forever.
        pos = comma == std::string::npos ? h.size() + 1 : comma + 1;
        if (item.empty()) continue; // "bytes=0-1,,5-6": empty elements are allowed
        // Ranges that cannot be served count towards the limit too; empty elements do not.
        if (++items > kMaxRanges) return TRangeAsk::Whole;
        size_t dash = item.find('-');
        if (dash == std::string::npos) return TRangeAsk::Whole;
        std::string a = Trim(item.substr(0, dash)), b = Trim(item.substr(dash + 1));
        std::uint64_t x = 0, y = 0;
        TByteRange r;
        if (a.empty()) { // the last y bytes
            if (!Number(b, y)) return TRangeAsk::Whole;
            if (y == 0 || size == 0) continue; // cannot be served
            // Asking for more than there is gives the whole file, and the test keeps the unsigned
            // subtraction from wrapping.
            r.first = y >= size ? 0 : size - y;
            r.last = size - 1;
        } else {
            if (!Number(a, x)) return TRangeAsk::Whole;
            // An open end, as in "500-", is cut to the last byte below.
            if (b.empty())
                y = UINT64_MAX;
            else if (!Number(b, y) || y < x)
                return TRangeAsk::Whole;
            // Catches each such range of an empty file as well, so size - 1 below cannot wrap.
            if (x >= size) continue; // cannot be served
            r.first = x;
            r.last = y >= size ? size - 1 : y;
        }
        total += r.last - r.first + 1;
        ranges.push_back(r);
    }
    if (items == 0) return TRangeAsk::Whole;
    if (ranges.empty()) return TRangeAsk::Unsatisfiable;
    // Overlapping ranges that add up to more than the file cost more than the file: send that.
    if (total > size) {
        // Equality is no reason to give up: "0-499,500-999" of 1000 bytes adds up to 1000 and
        // stays two ranges.
        ranges.clear();
        return TRangeAsk::Whole;
    }
    return TRangeAsk::Ranges;
}

// False means the file could not be served and the response is untouched, so the caller can still
// give another answer.
bool ServeFile(const THttpRequest& request, const std::string& path, const std::string& contentType,
               THttpResponse& response) {
    int fd = OpenFile(path, TFileMode::Read);
    if (fd < 0) return false;
    return ServeOpenFile(request, fd, contentType, response);
}

bool ServeOpenFile(const THttpRequest& request, int fd, const std::string& contentType,
                   THttpResponse& response) {
    if (fd < 0) return false;
    long long fileSize = 0, modified = 0;
    // Size and time come from the open descriptor, not from the path, so they belong to the very
    // file that is sent.
    if (!RegularFileStamp(fd, fileSize, modified)) {
        CloseFd(fd);
        return false;
    }
    return ServeOpenFile(request, fd,
                         TFileStamp{static_cast<std::uint64_t>(fileSize), static_cast<std::time_t>(modified)},
                         contentType, response);
}

// Takes the caller's stamp as it is, without asking the system again; tag, date and range limits
// all rest on it. Apart from a negative fd it returns true, with error statuses counted as
// answers.
bool ServeOpenFile(const THttpRequest& request, int fd, TFileStamp stamp, const std::string& contentType,
                   THttpResponse& response) {
    if (fd < 0) return false;
    const std::uint64_t size = stamp.size;
    const std::time_t mtime = stamp.modified;
    // Most answers are of the same few files: the validators of the last one are kept. Plain
    // arrays, so that nothing runs at thread exit (a per-thread object with a destructor
    // crashes there on one of our platforms).
    struct TValidators {
        std::time_t time = -1;
        std::uint64_t size = 0;
        // An empty tag marks that nothing is kept yet, so a file whose time and size equal the
        // initial values is not mistaken for a hit.
        char tag[48] = {};
        char date[40] = {};
    };
    static thread_local TValidators last;
    static_assert(std::is_trivially_destructible_v<TValidators>);
    if (mtime != last.time || size != last.size || last.tag[0] == '\0') {
        // Time and size in hex: time 255 and size 4096 give "ff-1000" within quotes.
        std::snprintf(last.tag, sizeof last.tag, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime),
                      static_cast<unsigned long long>(size));
        const std::string date = HttpDate(mtime);
        std::snprintf(last.date, sizeof last.date, "%s", date.c_str());
        last.time = mtime;
        last.size = size;
    }
    const std::string etag = last.tag;
    const std::string lastModified = last.date;
    // Set before the conditions are weighed, so that the 304, 412 and 416 answers carry them too.
    response.SetHeader("Accept-Ranges", "bytes");
    response.SetHeader("ETag", etag);
    response.SetHeader("Last-Modified", lastModified);
    auto bodiless = [&](int status) {
        // No SetFile follows on this way out, so the descriptor has to be closed here.
        CloseFd(fd);
        response.status = status;
        response.body.clear();
        return true;
    };

    std::time_t when = 0;
    const std::string ifMatch = request.Header("If-Match");
    const std::string ifNoneMatch = request.Header("If-None-Match");
    // A tag condition outranks its date: with If-Match present, If-Unmodified-Since is not looked
    // at, and the same goes for the If-None-Match pair below.
    if (!ifMatch.empty()) {
        if (!ListMatches(ifMatch, etag, false)) return bodiless(412);
    } else if (ParseHttpDate(request.Header("If-Unmodified-Since"), when) && mtime > when) {
        return bodiless(412);
    }
    if (!ifNoneMatch.empty()) {
        if (ListMatches(ifNoneMatch, etag, true)) return bodiless(304);
    } else if (ParseHttpDate(request.Header("If-Modified-Since"), when) && mtime == when) {
        // Only the very time we gave: a clock set wrong on either side never keeps a stale copy.
        return bodiless(304);
    }

    if (!contentType.empty()) response.SetHeader("Content-Type", contentType);
    std::vector<TByteRange> ranges;
    TRangeAsk ask = ParseRanges(request.Header("Range"), size, ranges);
    const std::string ifRange = Trim(request.Header("If-Range"));
    // If-Range matters only when there is a range to drop. A weak tag does not start with a quote,
    // goes to the date parser, fails there and so gets the whole file.
    if (ask != TRangeAsk::Whole && !ifRange.empty()) {
        // Another version of the file than the one the pieces came from: all of this one.
        bool same = ifRange[0] == '"' ? ifRange == etag : ParseHttpDate(ifRange, when) && when == mtime;
        // This also turns an unsatisfiable range into a 200: the offsets were meant for another
        // version of the file.
        if (!same) ask = TRangeAsk::Whole;
    }
    const std::string total = "/" + std::to_string(size);
    if (ask == TRangeAsk::Unsatisfiable) {
        response.SetHeader("Content-Range", "bytes *" + total);
        return bodiless(416);
    }
    if (ask == TRangeAsk::Whole) {
        response.status = 200;
        response.SetFile(fd, 0, size);
        return true;
    }
    response.status = 206;
    auto rangeText = [&](const TByteRange& r) {
        return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + total;
    };
    if (ranges.size() == 1) {
        response.SetHeader("Content-Range", rangeText(ranges[0]));
        // Both ends of a range are inclusive, hence the + 1: 0-99 is 100 bytes.
        response.SetFile(fd, ranges[0].first, ranges[0].last - ranges[0].first + 1);
        return true;
    }
    const std::string boundary = Boundary();
    std::vector<THttpBodyPart> parts;
    for (const auto& r : ranges) {
        THttpBodyPart p;
        // The leading line break ends the file bytes of the part before, so the boundary starts on
        // a line of its own.
        p.text = "\r\n--" + boundary + "\r\n" +
                 (contentType.empty() ? std::string() : "Content-Type: " + contentType + "\r\n") +
                 "Content-Range: " + rangeText(r) + "\r\n\r\n";
        p.offset = r.first;
        p.length = r.last - r.first + 1;
        parts.push_back(std::move(p));
    }
    // The closing delimiter goes last as a part with text only.
    THttpBodyPart end;
    end.text = "\r\n--" + boundary + "--\r\n";
    parts.push_back(std::move(end));
    // The file's own type now stands in each part, and this header must name the same boundary as
    // the parts.
    response.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    response.SetFileParts(fd, std::move(parts));
    return true;
}

} // namespace kastrel
