// The record format in both directions: decoding reply texts into maps, encoding entries.

#include "wire/records.hpp"

#include <algorithm>
#include <cstring>

namespace velmora::wire {

namespace {

// Copies the bytes and turns every kBarInValue back into kFieldSeparator, undoing what the append
// functions did; the memchr test skips the replace pass when there is nothing to turn.
std::string valueOf(const char* begin, const char* end) {
    std::string value(begin, static_cast<std::size_t>(end - begin));
    if (std::memchr(value.data(), kBarInValue, value.size()) != nullptr) {
        std::replace(value.begin(), value.end(), kBarInValue, kFieldSeparator);
    }
    return value;
}

// When a key repeats, the later value overwrites the earlier, so the last record with a given key
// wins.
void store(StringMap& out, std::string_view key, std::string&& value) {
    // try_emplace first: most keys are new, and it builds the key string only once.
    auto [it, inserted] = out.try_emplace(std::string(key), std::move(value));
    if (!inserted) it->second = std::move(value);
}

}  // namespace

// Returns the position of the C2 byte that begins the first separator at or after `p`, or `end`.
// An A7 without a C2 just before it is passed over; for "a\xC2\xA7b" the result points at offset
// 1.
const char* findRecordEnd(const char* p, const char* end) noexcept {
    // "§" is C2 A7; scanning for the rarer second byte and checking the first keeps the
    // scan in memchr.
    while (p < end) {
        const void* hit = std::memchr(p, '\xA7', static_cast<std::size_t>(end - p));
        if (hit == nullptr) return end;
        const char* h = static_cast<const char*>(hit);
        if (h > p && h[-1] == '\xC2') return h - 1;
        p = h + 1;
    }
    return end;
}

// Empty records, such as two adjacent separators, add nothing. A record without a field separator
// is stored under defaultKey. Otherwise the key runs to the first separator and the value to the
// second, with anything after that dropped: "ann|hello§bob|hi" gives ann→hello and bob→hi.
void decodeRecords(std::string_view text, std::string_view defaultKey, StringMap& out) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (true) {
        const char* recordEnd = findRecordEnd(p, end);
        if (recordEnd != p) {
            const void* bar = std::memchr(p, kFieldSeparator, static_cast<std::size_t>(recordEnd - p));
            if (bar == nullptr) {
                store(out, defaultKey, valueOf(p, recordEnd));
            } else {
                const char* keyEnd = static_cast<const char*>(bar);
                const char* valueBegin = keyEnd + 1;
                const void* bar2 = std::memchr(valueBegin, kFieldSeparator,
                                               static_cast<std::size_t>(recordEnd - valueBegin));
                const char* valueEnd = bar2 ? static_cast<const char*>(bar2) : recordEnd;
                store(out, std::string_view(p, static_cast<std::size_t>(keyEnd - p)),
                      valueOf(valueBegin, valueEnd));
            }
        }
        if (recordEnd == end) break;
        // Steps over the separator whose first byte findRecordEnd returned.
        p = recordEnd + kRecordSeparator.size();
    }
}

// An empty text yields an empty map, not an empty value under defaultKey. The count is separators
// plus one, which may exceed the entries stored when some records are empty or keys repeat.
StringMap decodeRecords(std::string_view text, std::string_view defaultKey) {
    StringMap out;
    if (text.empty()) return out;
    // One pass to size the table: rehashing while inserting costs more than this scan.
    std::size_t records = 1;
    for (const char* p = text.data(), *end = p + text.size(); (p = findRecordEnd(p, end)) != end;
         p += kRecordSeparator.size()) {
        ++records;
    }
    out.reserve(records);
    decodeRecords(text, defaultKey, out);
    return out;
}

bool fitsValue(std::string_view text) noexcept {
    return text.find(kRecordSeparator) == std::string_view::npos;
}

// Returns an empty string when the path keeps texts exactly. Otherwise it describes the first text
// that would be lost or changed, checking in order: a record separator anywhere, a field separator
// in a key, then a kBarInValue in a value, which the decoder would turn into a bar.
std::string whyAltered(std::span<const TravellingText> texts, bool pathCarriesTextsExactly) {
    if (pathCarriesTextsExactly) return {};
    for (const TravellingText& t : texts) {
        std::string why;
        if (t.text.find(kRecordSeparator) != std::string_view::npos) {
            why = "holds '\xC2\xA7', which separates records: it cannot be delivered";
        } else if (t.key && t.text.find(kFieldSeparator) != std::string_view::npos) {
            why = "holds '|', which ends a record's key: it cannot be delivered";
        } else if (!t.key && t.text.find(kBarInValue) != std::string_view::npos) {
            why = "holds '~', which would arrive as '|'";
        }
        if (!why.empty()) return std::string("the ") + std::string(t.name) + " " + why;
    }
    return {};
}

bool fitsKey(std::string_view text) noexcept {
    return fitsValue(text) && text.find(kFieldSeparator) == std::string_view::npos;
}

// A separator goes only between entries. The value's field separators become kBarInValue, so the
// record holds no bar and decodes back under the default key.
void appendBareValue(std::string& out, std::string_view value) {
    if (!out.empty()) out.append(kRecordSeparator);
    const std::size_t start = out.size();
    out.append(value);
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), kFieldSeparator,
                 kBarInValue);
}

// The key is appended unchanged, so it must satisfy fitsKey to decode as the same key. Only the
// value's field separators are rewritten.
void appendRecord(std::string& out, std::string_view key, std::string_view value) {
    if (!out.empty()) out.append(kRecordSeparator);
    out.append(key);
    out.push_back(kFieldSeparator);
    const std::size_t start = out.size();
    out.append(value);
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), kFieldSeparator,
                 kBarInValue);
}

// An empty list of entries gives an empty string.
std::string encodeRecords(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    for (const auto& [key, value] : entries) appendRecord(out, key, value);
    return out;
}

}  // namespace velmora::wire
