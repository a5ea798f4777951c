#pragma once
// The record format of reply texts: records separated by "§", fields by "|", and "~"
// standing for "|" inside a value. The library decodes with it; the reference service
// encodes with it.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmora/types.hpp>

namespace velmora::wire {

inline constexpr std::string_view kRecordSeparator = "\xC2\xA7";  // "§"
inline constexpr char kFieldSeparator = '|';
inline constexpr char kBarInValue = '~';

// The end of the record that starts at `p`: the next "§", or `end`.
const char* findRecordEnd(const char* p, const char* end) noexcept;

// Decodes `text` into `out` (which is not cleared first). Never fails: empty records add
// nothing, fields past the second are ignored, a record of one non-empty field is stored
// under `defaultKey`, and a later record replaces an earlier one with the same key.
void decodeRecords(std::string_view text, std::string_view defaultKey, StringMap& out);
StringMap decodeRecords(std::string_view text, std::string_view defaultKey);

// True when `text` can travel inside a record: it holds no "§". A key must in addition
// hold no "|" (a value's "|" travels as "~").
bool fitsValue(std::string_view text) noexcept;
bool fitsKey(std::string_view text) noexcept;

// Appends one key|value record (with "|" in the value as "~"), preceded by "§" unless
// `out` is empty. The caller has checked fitsKey/fitsValue.
void appendRecord(std::string& out, std::string_view key, std::string_view value);
// Appends a bare value (no key): it decodes under the reader's default key.
void appendBareValue(std::string& out, std::string_view value);

// A text an operation sends that its reader receives through the record format: `name`
// says which argument it is, `key` whether it travels as a record's key (else as a value).
struct TravellingText {
    std::string_view name;
    std::string_view text;
    bool key = false;
};
// Why one of `texts` would reach its reader other than as sent: "the message holds '~',
// which arrives as '|'" and the like, naming the first such text and character; empty when
// each arrives as sent, and always when `pathCarriesTextsExactly` (a path that does not use
// the record format).
std::string whyAltered(std::span<const TravellingText> texts, bool pathCarriesTextsExactly);
inline std::string whyAltered(std::initializer_list<TravellingText> texts, bool pathCarriesTextsExactly) {
    return whyAltered(std::span<const TravellingText>(texts.begin(), texts.size()), pathCarriesTextsExactly);
}

std::string encodeRecords(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace velmora::wire
