/*
 * Reads, edits and writes "Key=Value" items joined by "&", where a quoted item may hold "&",
 * blanks and doubled quotes. The general readers split the text with SplitItems and compare keys
 * without regard to case. RemoveParamItems, ParamRoomName and ParamPath walk the raw text instead,
 * since they must keep blanks or bytes that splitting would lose. FormatParamItem writes the form
 * that SplitItems undoes, so a change to the quoting rules has to be made in both and in the raw
 * walks.
 */
#include "common/uParams.h"

#include <strings.h>
#include <vector>

namespace kastrel {

namespace {

// Codes 1 to 32. The unsigned cast keeps bytes from 128 up, as in UTF-8 text, from counting as
// negative; NUL is not a blank.
bool IsBlank(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}

// Items end at "&" or a blank; an item that opens with a quote runs to its closing quote,
// "" standing for one quote; an "&" that ends the text adds one empty item.
std::vector<std::string> SplitItems(const std::string& s) {
    std::vector<std::string> items;
    size_t i = 0, n = s.size();
    while (i < n && IsBlank(s[i])) ++i;
    while (i < n) {
        std::string item;
        if (s[i] == '"') {
            ++i;
            while (i < n) {
                if (s[i] == '"') {
                    // A doubled quote is one literal quote; a single one closes the item. An item
                    // without a closing quote runs to the end of the text.
                    if (i + 1 < n && s[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += s[i++];
            }
        } else {
            while (i < n && s[i] != '&' && !IsBlank(s[i])) item += s[i++];
        }
        items.push_back(item);
        while (i < n && IsBlank(s[i])) ++i;
        if (i < n && s[i] == '&') {
            // The loop stops once i reaches n, so the empty item after a final "&" is added here:
            // "A=1&" gives "A=1" and "".
            if (i + 1 == n) items.emplace_back();
            ++i;
            while (i < n && IsBlank(s[i])) ++i;
        }
    }
    return items;
}

struct TKeyDefault {
    const char* key;
    const char* def;
};
constexpr TKeyDefault KEY_DEFAULTS[] = {{"Editer", "0"},   {"FKResourceID", "0"}, {"RecID", "0"},
                                        {"Duration", "0"}, {"VideoQality", "2"},  {"ProcessingID", "0"}};

} // namespace

std::string KeyDefault(const std::string& key) {
    for (const auto& kd : KEY_DEFAULTS)
        if (strcasecmp(kd.key, key.c_str()) == 0) return kd.def;
    return "";
}

std::string ParamValue(const std::string& text, const std::string& key) {
    std::string value;
    for (const auto& item : SplitItems(text)) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        // Comparing the position of "=" with the key's length first rules out longer keys that
        // merely begin with this one.
        if (eq == key.size() && strncasecmp(item.data(), key.data(), key.size()) == 0) {
            value = item.substr(eq + 1);
            // The first match decides even when it is empty: "RecID=&RecID=5" yields the default
            // "0", not "5".
            break;
        }
    }
    return value.empty() ? KeyDefault(key) : value;
}

std::vector<std::string> ParamValues(const std::string& text, const std::string& key) {
    std::vector<std::string> values;
    for (const auto& item : SplitItems(text)) {
        size_t eq = item.find('=');
        // Needs no separate test for a missing "=", since npos cannot equal the length of a key.
        if (eq == key.size() && strncasecmp(item.data(), key.data(), key.size()) == 0)
            values.push_back(item.substr(eq + 1));
    }
    return values;
}

// Splits only at "&" outside quotes, not at blanks, so "A=1 B=2" is one segment here and is judged
// by its first key. Removing "A" from "A=1&B=2&A=3" leaves "B=2".
std::string RemoveParamItems(const std::string& text, const std::string& key) {
    std::vector<std::string> kept;
    const size_t n = text.size();
    for (size_t i = 0;;) {
        // One "&"-delimited segment; an item that opens with a quote runs to its closing quote.
        size_t j = i;
        while (j < n && IsBlank(text[j])) ++j;
        // The key starts after the opening quote, if there is one; keyAt differing from j is what
        // marks a quoted segment.
        const size_t keyAt = j < n && text[j] == '"' ? j + 1 : j;
        if (keyAt != j) {
            for (j = keyAt; j < n; ++j) {
                if (text[j] != '"') continue;
                if (j + 1 < n && text[j + 1] == '"') {
                    ++j;
                    continue;
                }
                break;
            }
        }
        while (j < n && text[j] != '&') ++j;
        // The bound on keyAt plus the key's length also keeps strncasecmp within the text.
        const bool match = keyAt + key.size() < n && text[keyAt + key.size()] == '=' &&
                           strncasecmp(text.data() + keyAt, key.data(), key.size()) == 0;
        if (!match) kept.push_back(text.substr(i, j - i));
        // Tested after the segment is stored, so a text ending in "&" gets one more empty segment
        // and keeps that "&".
        if (j >= n) break;
        i = j + 1;
    }
    std::string out;
    for (size_t k = 0; k < kept.size(); ++k) out += (k ? "&" : "") + kept[k];
    return out;
}

// The quotes enclose key and value together: key K with value a"b becomes "K=a""b". Only the value
// is examined; the key is written as given.
std::string FormatParamItem(const std::string& key, const std::string& value, bool blanksAllowed) {
    bool quote = false;
    for (char c : value)
        if (c == '&' || c == '"' || (!blanksAllowed && IsBlank(c))) quote = true;
    if (!quote) return key + "=" + value;
    std::string out = "\"" + key + "=";
    for (char c : value) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

std::string ParamRoomName(const std::string& text) {
    if (!text.empty() && text[0] == '"') {
        // The text opens with a quote, so SplitItems returns at least one item and front() is
        // valid.
        const std::string first = SplitItems(text).front();
        return first.size() > 9 ? first.substr(9) : "";
    }
    size_t amp = text.find('&');
    // A plain first item counts only when an "&" follows it. The nine characters are cut without
    // checking the key: "RoomName=Hall&RecID=1" gives "Hall".
    if (amp == std::string::npos) return "";
    std::string first = text.substr(0, amp);
    return first.size() > 9 ? first.substr(9) : "";
}

std::string ParamPath(const std::string& text) {
    const bool arranged = text.find("&ArrangeDate") != std::string::npos;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        // One "&"-delimited segment; one that opens with a quote runs to its closing quote.
        size_t j = i;
        while (j < n && IsBlank(text[j])) ++j;
        if (j < n && text[j] == '"') {
            const std::string item = SplitItems(text.substr(j)).front();
            if (item.compare(0, 5, "Path=") == 0) return item.substr(5);
            // Steps over a quoted item with another key, so that an "&" or "Path=" inside its
            // quotes is not taken for an item of its own.
            for (++j; j < n; ++j) {
                if (text[j] != '"') continue;
                if (j + 1 < n && text[j + 1] == '"') {
                    ++j;
                    continue;
                }
                break;
            }
        }
        // After a quoted item this is its closing quote or the end of the text, so the "Path="
        // test below fails there and the walk moves on.
        const size_t start = j;
        while (j < n && text[j] != '&') ++j;
        // A plain value may hold blanks, so it ends only at the next "&".
        if (text.compare(start, 5, "Path=") == 0)
            return arranged && j < n ? text.substr(start + 5, j - start - 5) : "";
        i = j + 1;
    }
    return "";
}

} // namespace kastrel
