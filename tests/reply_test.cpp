/*
 * Tests the reading of service replies, which are JSON objects whose top-level "d" member carries
 * the result. readBoolReply takes "d" as a boolean; readMapReply takes it as record text, strips
 * one pair of enclosing quotes and decodes it into a map; readExtReply also reads an optional
 * "ext" member holding a version and delivered messages. Table rows fix which bodies give a result
 * and which count as a parse error, and how duplicate members, whitespace, NUL bytes and invalid
 * UTF-8 are treated. Further tables check that scanPlainEnvelope, a shortcut for simple bodies,
 * agrees with parseEnvelope, and that deeply nested or malformed bodies give no result.
 */
#include "wire/reply.hpp"

#include <gtest/gtest.h>

namespace velmora::wire {
namespace {

struct BoolCase {
    const char* name;
    std::string body;
    std::optional<bool> expected;
    // A body can be valid JSON and still give no boolean, as {"d":"true"} does, so a missing
    // result and a parse error are checked apart.
    bool parseError;  // the body is not JSON (strictly: a bare scalar is not JSON here)
};

class BoolReading : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BoolReading, Reply) {
    const auto& c = GetParam();
    std::string error;
    // The error text is filled only when the body fails to parse; a "d" that is missing or of the
    // wrong kind leaves it empty, which the next check relies on.
    EXPECT_EQ(readBoolReply(c.body, &error), c.expected);
    EXPECT_EQ(!error.empty(), c.parseError) << error;
}

// Only the top-level "d" counts, so the false nested inside "x" is ignored. Of duplicate "d"
// members the last one decides: {"d":false,"d":true} gives true, and a text value after true gives
// nothing. The NUL rows give explicit lengths so that the bytes after the NUL stay in the string,
// and any NUL makes the body a parse error even after a complete object.
INSTANTIATE_TEST_SUITE_P(
    Table, BoolReading,
    ::testing::Values(BoolCase{"true", R"({"d":true})", true, false},
                      BoolCase{"false", R"({"d":false})", false, false},
                      BoolCase{"other_members_ignored", R"({"x":[1,{"d":false}],"d":true,"y":null})", true, false},
                      BoolCase{"text_true_is_not_boolean", R"({"d":"true"})", std::nullopt, false},
                      BoolCase{"number_is_not_boolean", R"({"d":1})", std::nullopt, false},
                      BoolCase{"null", R"({"d":null})", std::nullopt, false},
                      BoolCase{"object_d", R"({"d":{"d":true}})", std::nullopt, false},
                      BoolCase{"missing_d", R"({"Message":"error"})", std::nullopt, false},
                      BoolCase{"key_is_case_sensitive", R"({"D":true})", std::nullopt, false},
                      BoolCase{"empty_object", "{}", std::nullopt, false},
                      BoolCase{"array_top", R"([{"d":true}])", std::nullopt, false},
                      BoolCase{"duplicate_d_last_wins", R"({"d":false,"d":true})", true, false},
                      BoolCase{"duplicate_d_last_kind_wins", R"({"d":true,"d":"x"})", std::nullopt, false},
                      BoolCase{"whitespace", " \n{ \"d\" : true }\t", true, false},
                      BoolCase{"html", "<html>oops</html>", std::nullopt, true},
                      BoolCase{"empty_body", "", std::nullopt, true},
                      BoolCase{"bare_true", "true", std::nullopt, true},
                      BoolCase{"bare_string", R"("x")", std::nullopt, true},
                      BoolCase{"truncated", R"({"d":tru)", std::nullopt, true},
                      BoolCase{"trailing_garbage", R"({"d":true}x)", std::nullopt, true},
                      BoolCase{"nul_then_garbage", std::string("{\"d\":true}\0x", 12), std::nullopt, true},
                      BoolCase{"nul_inside_string", std::string("{\"d\":true,\"x\":\"a\0\"}", 19), std::nullopt, true},
                      BoolCase{"invalid_utf8_in_string", "{\"x\":\"\xFF\",\"d\":true}", std::nullopt, true},
                      BoolCase{"lone_surrogate", R"({"x":"\ud800","d":true})", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct MapCase {
    const char* name;
    std::string body;
    std::string defaultKey;
    // Empty when "d" is not text or the body is not an object; an empty map is a real result, as
    // the two_quotes row shows.
    std::optional<StringMap> expected;
};

class MapReading : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapReading, Reply) {
    const auto& c = GetParam();
    EXPECT_EQ(readMapReply(c.body, c.defaultKey), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MapReading,
    ::testing::Values(
        MapCase{"two_records", R"({"d":"a|x\u00a7b|y"})", "", StringMap{{"a", "x"}, {"b", "y"}}},
        MapCase{"quoted", R"({"d":"\"hello\""})", "k", StringMap{{"k", "hello"}}},
        MapCase{"inner_quotes_stay", R"({"d":"\"a\"b\""})", "k", StringMap{{"k", "a\"b"}}},
        MapCase{"one_quote", R"({"d":"\""})", "", StringMap{{"", "\""}}},
        MapCase{"two_quotes", R"({"d":"\"\""})", "", StringMap{}},
        MapCase{"quote_one_end", R"({"d":"\"hello"})", "k", StringMap{{"k", "\"hello"}}},
        MapCase{"empty_text", R"({"d":""})", "", StringMap{}},
        MapCase{"escapes_not_undone", R"({"d":"a|x\\\"y"})", "", StringMap{{"a", "x\\\"y"}}},
        MapCase{"text_members_beside_d", R"({"d":"v","other":"x"})", "k", StringMap{{"k", "v"}}},
        MapCase{"non_text_members_beside_d", R"({"d":"v","n":5,"o":{"d":1}})", "k", StringMap{{"k", "v"}}},
        MapCase{"d_boolean", R"({"d":true})", "", std::nullopt},
        MapCase{"d_array", R"({"d":["a|b"]})", "", std::nullopt},
        MapCase{"missing", R"({})", "", std::nullopt},
        MapCase{"array_top", R"(["a|b"])", "", std::nullopt},
        MapCase{"not_json", "Service Unavailable", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct QuoteCase {
    const char* name;
    std::string text;
    std::string expected;
};

class Quotes : public ::testing::TestWithParam<QuoteCase> {};

// One pair is removed only when the first and last characters are each a lone quote; three quotes
// give one quote, and a single quote is both ends at once, so it stays.
TEST_P(Quotes, Removal) { EXPECT_EQ(removeQuotes(GetParam().text), GetParam().expected); }

// A character here is a whole cluster: a quote joined to a following combining mark or joiner, or
// to a prepended mark before it, is not a lone quote, and nothing is removed. Invalid UTF-8
// between two quotes does not stop their removal.
INSTANTIATE_TEST_SUITE_P(
    Table, Quotes,
    ::testing::Values(QuoteCase{"empty", "", ""}, QuoteCase{"one_quote", "\"", "\""},
                      QuoteCase{"two_quotes", "\"\"", ""}, QuoteCase{"three_quotes", "\"\"\"", "\""},
                      QuoteCase{"pair", "\"abc\"", "abc"}, QuoteCase{"only_one_pair", "\"\"abc\"\"", "\"abc\""},
                      QuoteCase{"left_only", "\"abc", "\"abc"}, QuoteCase{"right_only", "abc\"", "abc\""},
                      QuoteCase{"no_quotes", "abc", "abc"},
                      QuoteCase{"non_ascii_inside", "\"\xC3\xA9t\xC3\xA9\"", "\xC3\xA9t\xC3\xA9"},
                      // A quote followed by a combining acute accent is one character, not a quote.
                      QuoteCase{"combining_after_first", "\"\xCC\x81x\"", "\"\xCC\x81x\""},
                      QuoteCase{"combining_after_last", "\"x\"\xCC\x81", "\"x\"\xCC\x81"},
                      // A quote joined by a zero-width joiner is not a lone quote either.
                      QuoteCase{"zwj_after_first", "\"\xE2\x80\x8Dx\"", "\"\xE2\x80\x8Dx\""},
                      // A prepended concatenation mark (U+0600) attaches to the quote after it.
                      QuoteCase{"prepend_before_last", "\"x\xD8\x80\"", "\"x\xD8\x80\""},
                      // The same with a four-byte mark (U+110BD): the step back to the code
                      // point before the last quote must cross all four bytes.
                      QuoteCase{"four_byte_prepend_before_last", "\"x\xF0\x91\x82\xBD\"",
                                "\"x\xF0\x91\x82\xBD\""},
                      QuoteCase{"emoji_inside", "\"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\"", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
                      QuoteCase{"invalid_utf8_inside", "\"\xFF\"", "\xFF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain replies skip the JSON parser: whatever the scan reads must be what the parser reads,
// and every body it declines the parser still gets.
struct ScanCase {
    const char* name;
    std::string body;
    // Whether the shortcut accepts the body; when it declines, the body must still come out of the
    // parser the same way.
    bool scanned;
};

class PlainScan : public ::testing::TestWithParam<ScanCase> {};

// All five Envelope fields are compared with parseEnvelope, both for readEnvelope and, when it
// accepts, for the scan, so the shortcut can never change a result.
TEST_P(PlainScan, AgreesWithTheParser) {
    const auto& c = GetParam();
    const auto scanned = scanPlainEnvelope(c.body);
    // A mismatch in acceptance stops this row before the fields are compared.
    ASSERT_EQ(scanned.has_value(), c.scanned);
    const Envelope parsed = parseEnvelope(c.body);
    const auto expectParsed = [&parsed](const Envelope& e) {
        EXPECT_EQ(e.shape, parsed.shape);
        EXPECT_EQ(e.d, parsed.d);
        EXPECT_EQ(e.boolean, parsed.boolean);
        EXPECT_EQ(e.text, parsed.text);
        EXPECT_EQ(e.parseError, parsed.parseError);
    };
    expectParsed(readEnvelope(c.body));
    if (scanned) expectParsed(*scanned);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlainScan,
    ::testing::Values(
        ScanCase{"true", R"({"d":true})", true}, ScanCase{"false_spaced", " \r\n{ \"d\" : false }\t", true},
        ScanCase{"records", "{\"d\":\"k|v\xC2\xA7" "a|b\"}", true}, ScanCase{"empty_text", R"({"d":""})", true},
        ScanCase{"short_escapes", R"({"d":"a\"b\\c\/d\n\te\b\f\r"})", true},
        ScanCase{"four_byte_utf8", "{\"d\":\"\xF0\x9F\x91\x8D\xEF\xBF\xBF\"}", true},
        ScanCase{"unicode_escape", R"({"d":"\u00e9\ud83d\udc4d"})", false},
        ScanCase{"lone_surrogate_escape", R"({"d":"\ud800"})", false},
        ScanCase{"overlong_two_bytes", "{\"d\":\"\xC0\xAF\"}", false},
        ScanCase{"overlong_three_bytes", "{\"d\":\"\xE0\x80\xAF\"}", false},
        ScanCase{"surrogate_bytes", "{\"d\":\"\xED\xA0\x80\"}", false},
        ScanCase{"past_10FFFF", "{\"d\":\"\xF4\x90\x80\x80\"}", false},
        ScanCase{"truncated_sequence", "{\"d\":\"\xC2\"}", false},
        ScanCase{"raw_control_character", "{\"d\":\"a\tb\"}", false},
        ScanCase{"unknown_escape", R"({"d":"\x"})", false},
        ScanCase{"unterminated", R"({"d":"abc)", false}, ScanCase{"escape_at_end", R"({"d":"a\)", false},
        ScanCase{"two_members", R"({"d":true,"d":false})", false}, ScanCase{"other_member", R"({"x":1,"d":true})", false},
        ScanCase{"number", R"({"d":1})", false}, ScanCase{"literal_run_on", R"({"d":truex})", false},
        ScanCase{"cut_literal", R"({"d":tru)", false}, ScanCase{"trailing_text", R"({"d":true}x)", false},
        ScanCase{"nul_after", std::string(R"({"d":true})") + '\0', false},
        ScanCase{"byte_order_mark", "\xEF\xBB\xBF{\"d\":true}", false},
        ScanCase{"array", R"([{"d":true}])", false}, ScanCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Hostile bodies: none of them gives a result in either reading, a crash or a deep tree.
struct HostileCase {
    const char* name;
    std::string body;
    // Bodies of megabytes are built by their own test only: gtest copies every parameter
    // several times in each process of this binary, whichever test it runs.
    std::string (*build)() = nullptr;
    // When a builder is set, the body is made on demand, so a body of megabytes exists only while
    // its own test runs.
    std::string text() const { return build ? build() : body; }
};

class HostileReplies : public ::testing::TestWithParam<HostileCase> {};

// Each hostile body must give nothing from both readers, the boolean one and the map one alike.
TEST_P(HostileReplies, GiveNoResult) {
    const std::string body = GetParam().text();
    EXPECT_EQ(readBoolReply(body), std::nullopt);
    EXPECT_EQ(readMapReply(body, "k"), std::nullopt);
}

// Gives depth opening brackets, then as many closing ones; a million deep is two million bytes.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each big row leaves body empty and sets build. The duplicate rows show that the last "d" decides
// even when an earlier one would have been valid, and the NUL rows are refused however the object
// before the NUL reads.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileReplies,
    ::testing::Values(
        HostileCase{"d_nested_a_million_deep", {}, [] { return R"({"d":)" + nested(1'000'000) + "}"; }},
        HostileCase{"top_nested_a_million_deep", {}, [] { return nested(1'000'000); }},
        HostileCase{"unclosed_a_million_deep", {}, [] { return R"({"d":)" + std::string(1'000'000, '['); }},
        HostileCase{"objects_nested_deep", {},
                    [] {
                        // Builds 200,001 nested objects, each entered through a "d" member, with
                        // true innermost and 200,001 closing braces; the outer "d" is an object,
                        // so there is no result.
                        std::string s = R"({"d":)";
                        for (int i = 0; i < 200'000; ++i) s += R"({"d":)";
                        s += "true";
                        s += std::string(200'000, '}');
                        return s + "}";
                    }},
        HostileCase{"invalid_utf8_in_d", "{\"d\":\"k|\xFF\xFE\"}"},
        HostileCase{"overlong_utf8_in_d", "{\"d\":\"k|\xC0\xAF\"}"},
        HostileCase{"utf8_surrogate_bytes_in_d", "{\"d\":\"k|\xED\xA0\x80\"}"},
        HostileCase{"invalid_utf8_beside_d", "{\"x\":\"\xFF\",\"d\":true}"},
        HostileCase{"lone_high_surrogate", R"({"d":"k|\ud800"})"},
        HostileCase{"lone_low_surrogate", R"({"d":"k|\udc00"})"},
        HostileCase{"reversed_surrogates", R"({"d":"k|\udc00\ud800"})"},
        HostileCase{"d_null", R"({"d":null})"},
        HostileCase{"d_integer", R"({"d":1})"},
        HostileCase{"d_huge_number", R"({"d":1e999999})"},
        HostileCase{"d_negative", R"({"d":-0.0})"},
        HostileCase{"d_array", R"({"d":[true]})"},
        HostileCase{"d_object", R"({"d":{"d":true}})"},
        HostileCase{"d_empty_object", R"({"d":{}})"},
        HostileCase{"d_only_nested_inside", R"({"x":{"d":true}})"},
        HostileCase{"truncated_after_key", R"({"d":)"},
        HostileCase{"truncated_in_text", R"({"d":"k|v)"},
        HostileCase{"truncated_before_close", R"({"d":true)"},
        HostileCase{"truncated_in_literal", R"({"d":tru)"},
        HostileCase{"truncated_escape", R"({"d":"k|\u00)"},
        HostileCase{"trailing_garbage", R"({"d":true} x)"},
        HostileCase{"two_documents", R"({"d":true}{"d":true})"},
        HostileCase{"duplicate_d_text_then_other", R"({"d":"k|v","d":null})"},
        HostileCase{"duplicate_d_bool_then_array", R"({"d":true,"d":[]})"},
        HostileCase{"comment", R"({"d":true /* x */})"},
        // The JSON reader takes a NUL byte for the end of its input; the library refuses such
        // a body, so what follows a NUL is never silently ignored (compare trailing_garbage).
        HostileCase{"nul_then_garbage", std::string("{\"d\":true}\0garbage", 18)},
        HostileCase{"nul_then_a_second_document", std::string("{\"d\":\"k|v\"}\0{\"d\":", 17)}),
    [](const auto& info) { return std::string(info.param.name); });

// Deep nesting beside "d" costs nothing but the scan, and of duplicate "d" members the last
// is read, whatever came before.
TEST(HostileReplies, DeepValuesBesideDAndDuplicatesDoNotHideD) {
    // The million-deep array under "x" is passed over, and the map comes from the "d" after it.
    EXPECT_EQ(readMapReply(R"({"x":)" + nested(1'000'000) + R"(,"d":"a|1"})", "k"), (StringMap{{"a", "1"}}));
    // The last "d" is false, so it decides even though earlier duplicates held text and an array.
    EXPECT_EQ(readBoolReply(R"({"d":"k|v","d":[1],"d":false})"), false);
    // Here the last "d" is text and decodes as record text, while the boolean and the object
    // before it are dropped.
    EXPECT_EQ(readMapReply(R"({"d":true,"d":{"a":1},"d":"k|v"})", "x"), (StringMap{{"k", "v"}}));
}

TEST(Envelope, DeepNestingIsReadWithoutRecursion) {
    const std::size_t depth = 1'000'000;
    std::string body = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"d":true})";
    // Two million brackets beside "d" still give the boolean, which a recursive reader could not
    // do without a very deep stack.
    EXPECT_EQ(readBoolReply(body), true);
}

TEST(ExtReply, ReadsTheMarkerAndWhatItCarries) {
    const ExtReply classic = readExtReply(R"({"d":true})");
    // Without "ext" the version stays empty, while the envelope is still read as a plain reply.
    EXPECT_FALSE(classic.version);
    EXPECT_EQ(boolOf(classic.envelope), true);

    const ExtReply sent = readExtReply(R"({"d":true,"ext":{"v":1,"id":"duplicate"}})");
    EXPECT_EQ(sent.version, 1);
    EXPECT_EQ(sent.id, "duplicate");
    EXPECT_EQ(boolOf(sent.envelope), true);

    const ExtReply fetched = readExtReply(
        R"({"d":"","ext":{"v":1,"messages":[{"id":"17","sender":"anna","text":"a|b~c\u00a7"},)"
        R"({"id":"18","sender":"bo","text":"","extra":[[1]]}],"later":{"x":1}},"other":[[[[1]]]]})");
    EXPECT_EQ(fetched.version, 1);
    EXPECT_FALSE(fetched.malformedMessages);
    ASSERT_EQ(fetched.messages.size(), 2u);
    EXPECT_EQ(fetched.messages[0].id, "17");
    EXPECT_EQ(fetched.messages[0].sender, "anna");
    EXPECT_EQ(fetched.messages[0].text, "a|b~c\xC2\xA7");
    EXPECT_EQ(fetched.messages[1].text, "");
    EXPECT_EQ(mapOf(fetched.envelope, "k"), StringMap{});
}

// An "ext" without a numeric "v" gives no version and is not called malformed. With version 1,
// "messages" that are not an array, or any entry of the wrong shape, mark the reply malformed.
// Trailing text or a body that is not JSON gives neither.
TEST(ExtReply, AMarkerWithoutAVersionOrWithBadMessagesIsNoDelivery) {
    const struct {
        const char* body;
        std::optional<std::int64_t> version;
        bool malformed;
    } cases[] = {
        {R"({"d":"","ext":{}})", std::nullopt, false},
        {R"({"d":"","ext":{"v":"1"}})", std::nullopt, false},
        {R"({"d":"","ext":[1]})", std::nullopt, false},
        {R"({"d":"","ext":{"v":1,"messages":{}}})", 1, true},
        {R"({"d":"","ext":{"v":1,"messages":[{"id":17,"sender":"a","text":"t"}]}})", 1, true},
        {R"({"d":"","ext":{"v":1,"messages":[{"id":"1","sender":"a","text":"t"},[]]}})", 1, true},
        {R"({"d":"","ext":{"v":1,"messages":[{"id":"1","sender":"a","text":{"deep":1}}]}})", 1, true},
        {R"({"d":"","ext":{"v":2}} trailing)", std::nullopt, false},
        {"not json", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const ExtReply r = readExtReply(c.body);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.malformedMessages, c.malformed);
        // Even the valid first entry of a malformed list is dropped: one bad entry empties the
        // whole list.
        EXPECT_TRUE(r.messages.empty());
    }
}

TEST(ExtReply, DeepNestingAnywhereIsReadWithoutRecursion) {
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    // Million-deep arrays both beside "ext" and inside it must not hide the version or "d".
    const ExtReply r = readExtReply(R"({"x":)" + deep + R"(,"ext":{"v":1,"y":)" + deep + R"(},"d":true})");
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(boolOf(r.envelope), true);
}

// Every value becomes a JSON string and the empty key is kept; an empty map gives an empty object,
// not null.
TEST(ToJson, KeepsEveryEntryAsText) {
    const JsonValue j = toJson(StringMap{{"a", "1"}, {"", "x"}});
    EXPECT_EQ(j, JsonValue::parse(R"({"a":"1","":"x"})"));
    EXPECT_TRUE(toJson(StringMap{}).is_object());
}

}  // namespace
}  // namespace velmora::wire
