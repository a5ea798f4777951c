// The one UTF-8 check of the wire, at the edges of each range of lead bytes.

#include "wire/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velmora::wire {
namespace {

// Each case is the whole input, so a sequence needing more bytes than it has must give 0, as in
// the "cut off by the end" case.
TEST(Utf8, SequenceLengthAtTheEdgesOfEveryRange) {
    const struct {
        const char* name;
        // A std::string keeps the NUL case's zero byte and makes size() span it, which a plain
        // literal would not.
        std::string bytes;
        std::size_t length;  // 0: not a well-formed sequence
    } cases[] = {
        {"ascii", "a", 1},
        {"nul", std::string(1, '\0'), 1},
        {"lowest two-byte, U+0080", "\xC2\x80", 2},
        {"overlong two-byte lead C1", "\xC1\xBF", 0},
        {"highest two-byte, U+07FF", "\xDF\xBF", 2},
        {"lowest three-byte, U+0800", "\xE0\xA0\x80", 3},
        {"overlong three-byte", "\xE0\x9F\xBF", 0},
        {"last before surrogates, U+D7FF", "\xED\x9F\xBF", 3},
        {"surrogate, U+D800", "\xED\xA0\x80", 0},
        {"first after surrogates, U+E000", "\xEE\x80\x80", 3},
        {"highest three-byte, U+FFFF", "\xEF\xBF\xBF", 3},
        {"lowest four-byte, U+10000", "\xF0\x90\x80\x80", 4},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0},
        {"lead F4, U+100000", "\xF4\x80\x80\x80", 4},
        {"highest code point, U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"lead F5", "\xF5\x80\x80\x80", 0},
        {"lone continuation", "\x80", 0},
        {"cut off by the end", "\xF4\x80\x80", 0},
        {"third byte not a continuation", "\xE2\x82\x41", 0},
        {"fourth byte not a continuation", "\xF0\x9F\x98\x41", 0},
    };
    for (const auto& c : cases) {
        // The checker reads unsigned bytes, and char may be signed, so the buffer is reinterpreted
        // rather than converted.
        const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
        // The end pointer bounds every read. The case name goes into the failure message, and
        // EXPECT_EQ keeps the loop going, so every failing edge is reported, not just the first.
        EXPECT_EQ(utf8SequenceLength(p, p + c.bytes.size()), c.length) << c.name;
    }
}

}  // namespace
}  // namespace velmora::wire
