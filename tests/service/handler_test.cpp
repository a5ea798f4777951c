// The request handler, driven directly: what each operation answers, read back with the
// client library's own reply reading, and what every request it cannot serve gets.

#include "handler.hpp"
#include "sqlite_storage.hpp"

#include <cctype>
#include <random>

#include <gtest/gtest.h>

#include "wire/protocol.hpp"
#include "wire/reply.hpp"

namespace velmora::service {
namespace {

using nlohmann::json;
// Values, senders and statuses that hold S are refused on the classic paths below, while extended
// sends carry it.
const std::string S = "\xC2\xA7";  // the record separator

// Requests are named and built through the protocol's own names.
namespace m = wire::member;
// Operation names come from the protocol table, so the requests built here follow any change to
// it.
const std::string kSendMessage{wire::operationName(wire::Operation::sendMessage)};
const std::string kReceiveMessage{wire::operationName(wire::Operation::receiveMessage)};
const std::string kWrite{wire::operationName(wire::Operation::write)};
const std::string kRead{wire::operationName(wire::Operation::read)};
const std::string kRefreshStatus{wire::operationName(wire::Operation::refreshStatus)};

// A name as a JSON text, for bodies built by hand: "name".
std::string quoted(std::string_view name) { return json(name).dump(); }
// The name with its first letter in upper case: what a careless client might send.
std::string capitalised(std::string_view name) {
    // The character is cast to unsigned char before toupper, because passing a negative char is
    // undefined. An empty name stays empty, and "abc" becomes "Abc".
    std::string out(name);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}
// The text is a json value, so a case can send a number where a string is required.
std::string messageBody(const std::string& from, const std::string& to, const json& text) {
    return json{{m::recipient, to}, {m::sender, from}, {m::message, text}}.dump();
}
// Requests of the messaging extension: a body with its extension member set to `ext`.
namespace x = wire::ext;
// These are minimal bodies for the three operations, and withExt adds the extension member to
// them.
json readBodyJson() { return json{{m::team, "t"}, {m::tag, "g"}, {m::key, "k"}}; }
json sendBodyJson() { return json{{m::recipient, "b"}, {m::sender, "a"}, {m::message, "x"}}; }
json fetchBodyJson() { return json{{m::recipient, "b"}}; }
std::string withExt(json body, const json& ext) {
    // The extension member is set, or replaced, on a copy of the body.
    body[std::string(x::kMember)] = ext;
    return body.dump();
}
json consumerExt(std::string_view member, const json& value) {
    // The consumer is 32 lower-case hex digits, which the BadCase entries for upper-case and short
    // ids place on the valid side.
    return json{{x::version, 1}, {x::consumer, "0123456789abcdef0123456789abcdef"}, {member, value}};
}
// A write of t/g/k whose value is `valueText`, written as it is (it may be no JSON at all).
std::string writeBodyOf(const std::string& valueText) {
    // The dump of an object always ends with '}'. That brace becomes ',', the value member is
    // appended as raw text, and the object is closed again. A valueText of 1 gives the three
    // address members followed by a value member of 1.
    std::string body = json{{m::team, "t"}, {m::tag, "g"}, {m::key, "k"}}.dump();
    body.back() = ',';
    body += quoted(m::value);
    body += ':';
    body += valueText;
    body += '}';
    return body;
}
// `{"name":` and then `rest` as it is (it may end the text anywhere).
std::string memberThen(std::string_view name, std::string_view rest) {
    // No closing brace is added, so callers choose where the text ends, possibly inside a string.
    std::string body = "{";
    body += quoted(name);
    body += ':';
    body += rest;
    return body;
}

// Each test gets a fresh in-memory store. storage is declared before handler, so it is built first
// and destroyed last.
class HandlerTest : public ::testing::Test {
protected:
    SqliteStorage storage{":memory:"};
    Handler handler{storage};

    // No caller is passed, so the certificate rules of CallerRules do not apply here.
    HttpReply call(std::string_view op, const json& body) { return handler.handle(op, body.dump()); }

    // What the client's readMapReply makes of the reply.
    StringMap map(std::string_view op, const json& body, std::string_view defaultKey = "") {
        // A non-200 reply or an unreadable body fails the test and yields an empty map, so the
        // caller's comparison fails too.
        const HttpReply reply = call(op, body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto decoded = wire::readMapReply(reply.body, defaultKey);
        EXPECT_TRUE(decoded.has_value()) << reply.body;
        return decoded.value_or(StringMap{});
    }
    // nullopt compares unequal to both true and false, so an unreadable reply fails either
    // expectation.
    std::optional<bool> flag(std::string_view op, const json& body) {
        const HttpReply reply = call(op, body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return wire::readBoolReply(reply.body);
    }

    std::optional<bool> send(const std::string& from, const std::string& to, const std::string& text) {
        return flag(kSendMessage, {{m::recipient, to}, {m::sender, from}, {m::message, text}});
    }
    StringMap receive(const std::string& to) { return map(kReceiveMessage, {{m::recipient, to}}); }
    std::optional<bool> write(const std::string& key, const json& value) {
        return flag(kWrite, {{m::team, "t"}, {m::tag, "g"}, {m::key, key}, {m::value, value}});
    }
    StringMap read(const std::string& key) {
        // The key is passed as the default key, so a bare stored value comes back as {key: text}.
        return map(kRead, {{m::team, "t"}, {m::tag, "g"}, {m::key, key}}, key);
    }
};

// ---- requests the service cannot serve --------------------------------------------------

struct BadCase {
    const char* name;
    std::string op;
    std::string body;
    // A body of a megabyte is built by its own test only: gtest copies every parameter
    // several times in each process of this binary, whichever test it runs.
    std::string (*build)() = nullptr;
};

class BadRequest : public HandlerTest, public ::testing::WithParamInterface<BadCase> {};

// A complete, valid refresh body. withMember changes or removes one member so that each case
// breaks exactly one rule.
const std::string kRefresh = json{{m::team, "t"},        {m::appCode, "a"},       {m::refreshRate, 3},
                                  {m::userName, "u"},    {m::status, "ON"},       {m::returnList, true},
                                  {m::onlyOnlineUsers, false}}
                                 .dump();

std::string withMember(const std::string& body, std::string_view name, const json& value) {
    // kAbsent, a discarded value, marks a member to erase. Any other value replaces the member or
    // adds it.
    json j = json::parse(body);
    if (value.is_discarded()) {
        j.erase(std::string(name));
    } else {
        j[std::string(name)] = value;
    }
    return j.dump();
}
// A discarded value never reaches a request. withMember recognises it only as the marker for
// erasing.
const json kAbsent = json(json::value_t::discarded);

TEST_P(BadRequest, Is500WithMessageAndNoD) {
    const auto& c = GetParam();
    // A case with a builder gets its body from it, and its stored body is empty.
    const HttpReply reply = handler.handle(c.op, c.build ? c.build() : c.body);
    EXPECT_EQ(reply.status, 500);
    const json body = json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_FALSE(body.contains("d")) << reply.body;
    ASSERT_TRUE(body.contains("Message") && body["Message"].is_string()) << reply.body;
    EXPECT_FALSE(body["Message"].get<std::string>().empty());
    // The client reads such a reply as no result at all.
    EXPECT_FALSE(wire::readBoolReply(reply.body).has_value());
    EXPECT_FALSE(wire::readMapReply(reply.body, "").has_value());
}

// Each case breaks one rule. A refresh rate of 2^63 is one past the int64 maximum. The
// ext_fetch_limit case sends 1001, while fetches elsewhere use 1000 and are accepted. Nesting 2000
// arrays is refused, while 600 levels are accepted below. body_too_large wraps kMaxRequestBody
// characters in quotes and members, so it exceeds that size.
INSTANTIATE_TEST_SUITE_P(
    Table, BadRequest,
    ::testing::Values(
        BadCase{"unknown_operation", "deleteEverything", "{}"},
        BadCase{"empty_operation", "", "{}"},
        BadCase{"operation_case_differs", capitalised(kSendMessage), messageBody("a", "b", "x")},
        BadCase{"empty_body", kRead, ""},
        BadCase{"not_json", kRead, "<html>hello</html>"},
        BadCase{"truncated_json", kRead, memberThen(m::team, R"("t")")},
        BadCase{"top_level_array", kRead, R"(["t","g","k"])"},
        BadCase{"top_level_string", kReceiveMessage, R"("bob")"},
        BadCase{"top_level_null", kReceiveMessage, "null"},
        BadCase{"invalid_utf8_in_text", kReceiveMessage, memberThen(m::recipient, "\"b\xFF\"}")},
        BadCase{"lone_surrogate", kReceiveMessage, memberThen(m::recipient, R"("\ud800"})")},
        BadCase{"send_missing_text", kSendMessage, json{{m::recipient, "b"}, {m::sender, "a"}}.dump()},
        BadCase{"send_text_not_string", kSendMessage, messageBody("a", "b", 5)},
        BadCase{"receive_recipient_null", kReceiveMessage, json{{m::recipient, nullptr}}.dump()},
        BadCase{"member_names_are_case_sensitive", kReceiveMessage, json{{capitalised(m::recipient), "b"}}.dump()},
        BadCase{"write_missing_value", kWrite, json{{m::team, "t"}, {m::tag, "g"}, {m::key, "k"}}.dump()},
        BadCase{"read_key_number", kRead, json{{m::team, "t"}, {m::tag, "g"}, {m::key, 1}}.dump()},
        BadCase{"refresh_missing_user", kRefreshStatus, withMember(kRefresh, m::userName, kAbsent)},
        BadCase{"refresh_rate_as_text", kRefreshStatus, withMember(kRefresh, m::refreshRate, "3")},
        BadCase{"refresh_rate_fraction", kRefreshStatus, withMember(kRefresh, m::refreshRate, 3.5)},
        BadCase{"refresh_rate_past_int64", kRefreshStatus,
                withMember(kRefresh, m::refreshRate, std::uint64_t{1} << 63)},
        BadCase{"return_list_as_number", kRefreshStatus, withMember(kRefresh, m::returnList, 1)},
        BadCase{"online_only_as_text", kRefreshStatus, withMember(kRefresh, m::onlyOnlineUsers, "true")},
        // A user that could never be listed as a record key is not recorded.
        BadCase{"user_name_with_bar", kRefreshStatus, withMember(kRefresh, m::userName, "a|b")},
        BadCase{"status_with_section_sign", kRefreshStatus, withMember(kRefresh, m::status, "on" + S)},
        BadCase{"nested_too_deep", kWrite, writeBodyOf(std::string(2000, '[') + std::string(2000, ']'))},
        BadCase{"body_too_large", kWrite, {},
                [] { return writeBodyOf(json(std::string(kMaxRequestBody, 'x')).dump()); }},
        BadCase{"ext_not_object", kRead, withExt(readBodyJson(), 1)},
        BadCase{"ext_without_version", kRead, withExt(readBodyJson(), json::object())},
        BadCase{"ext_version_text", kRead, withExt(readBodyJson(), json{{x::version, "1"}})},
        BadCase{"ext_send_without_id", kSendMessage, withExt(sendBodyJson(), json{{x::version, 1}})},
        BadCase{"ext_send_id_upper_case", kSendMessage,
                withExt(sendBodyJson(), json{{x::version, 1}, {x::id, "0123456789ABCDEF0123456789abcdef"}})},
        BadCase{"ext_send_id_short", kSendMessage, withExt(sendBodyJson(), json{{x::version, 1}, {x::id, "0123"}})},
        BadCase{"ext_fetch_without_consumer", kReceiveMessage, withExt(fetchBodyJson(), json{{x::version, 1}})},
        BadCase{"ext_fetch_ack_number", kReceiveMessage, withExt(fetchBodyJson(), consumerExt(x::ack, json::array({17})))},
        BadCase{"ext_fetch_ack_leading_zero", kReceiveMessage,
                withExt(fetchBodyJson(), consumerExt(x::ack, json::array({"017"})))},
        BadCase{"ext_fetch_limit_past_bound", kReceiveMessage, withExt(fetchBodyJson(), consumerExt(x::limit, 1001))},
        BadCase{"ext_fetch_wait_fraction", kReceiveMessage, withExt(fetchBodyJson(), consumerExt(x::wait, 1.5))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, RefusedRequestsChangeNothing) {
    // A text that is not a string and a user name holding a bar are both refused, and neither
    // leaves a message or a user behind.
    handler.handle(kSendMessage, messageBody("a", "b", 5));
    handler.handle(kRefreshStatus, withMember(kRefresh, m::userName, "x|y"));
    EXPECT_EQ(storage.queuedMessages("b"), 0u);
    EXPECT_TRUE(storage.users("t", "a", false).empty());
}

TEST_F(HandlerTest, BytesAfterANulByteAreNotIgnored) {
    const std::string body = writeBodyOf("1");
    // A NUL byte is placed after a complete body followed by a second object, at the end of a
    // complete body, and before a body. Each placement must be refused with a message naming NUL.
    for (const std::string& hostile : {body + std::string(1, '\0') + "{\"x\":1}", body + std::string(1, '\0'),
                                       std::string(1, '\0') + body}) {
        const HttpReply reply = handler.handle(kWrite, hostile);
        EXPECT_EQ(reply.status, 500);
        EXPECT_NE(reply.body.find("NUL"), std::string::npos) << reply.body;
    }
    // None of the three bodies stored k.
    EXPECT_TRUE(read("k").empty());
    // An escaped NUL inside a string is JSON and stays accepted.
    EXPECT_EQ(write("k", std::string("a\0b", 3)), true);
}

TEST_F(HandlerTest, QuotaRefusalsAre500WithTheReason) {
    // Both quotas are 1000 and a sender may fill the whole recipient quota. One 800-character
    // message fits, and a second one to the same recipient does not.
    SqliteStorage small(":memory:", {}, StorageLimits{.recipientQuota = 1000, .teamQuota = 1000, .senderSharePercent = 100});
    Handler h(small);
    const json message{{m::recipient, "r"}, {m::sender, "s"}, {m::message, std::string(800, 'm')}};
    EXPECT_EQ(h.handle(kSendMessage, message.dump()).body, R"({"d":true})");
    const HttpReply full = h.handle(kSendMessage, message.dump());
    EXPECT_EQ(full.status, 500);
    EXPECT_NE(full.body.find("queue is full"), std::string::npos) << full.body;
    // A 2000-character value exceeds the team's 1000 quota on its own.
    const json value{{m::team, "t"}, {m::tag, "g"}, {m::key, "k"}, {m::value, std::string(2000, 'v')}};
    const HttpReply teamFull = h.handle(kWrite, value.dump());
    EXPECT_EQ(teamFull.status, 500);
    EXPECT_NE(teamFull.body.find("team's data is full"), std::string::npos) << teamFull.body;
    // Fetching frees the queue.
    EXPECT_EQ(h.handle(kReceiveMessage, json{{m::recipient, "r"}}.dump()).status, 200);
    EXPECT_EQ(h.handle(kSendMessage, message.dump()).body, R"({"d":true})");
}

TEST_F(HandlerTest, ValuesNestedAsDeepAsTheLibrarySendsAreAccepted) {
    // Wrapping 1 in 600 arrays gives 600 levels of nesting, which is accepted, while the BadCase
    // with 2000 levels is refused. The read returns the compact dump.
    json value = 1;
    for (int i = 0; i < 600; ++i) value = json::array({value});
    EXPECT_EQ(write("deep", value), true);
    EXPECT_EQ(read("deep").at("deep"), value.dump());
}

TEST_F(HandlerTest, ExtraMembersAreIgnored) {
    // An unknown member "x" is ignored and the send succeeds.
    EXPECT_EQ(flag(kSendMessage, {{m::recipient, "b"}, {m::sender, "a"}, {m::message, "hi"}, {"x", 1}}), true);
}

// ---- store ----------------------------------------------------------------------------

struct ValueCase {
    // read is the text expected under the requested key.
    const char* name;
    json value;
    std::string read;  // what readSync shows under the requested key
};

class StoreValue : public HandlerTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(StoreValue, ReadsBackAsBareValue) {
    const auto& c = GetParam();
    ASSERT_EQ(write("k", c.value), true);
    EXPECT_EQ(read("k"), (StringMap{{"k", c.read}}));
}

// Strings come back as their bare text and any other value as compact JSON. As a result the string
// "5" and the number 5 both read as "5". Texts that begin and end with quotes survive the client's
// quote removal.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreValue,
    ::testing::Values(ValueCase{"string_as_its_text", "hello", "hello"},
                      ValueCase{"digit_text_stays_text", "5", "5"},
                      ValueCase{"number", 5, "5"},
                      ValueCase{"negative_float", -2.5, "-2.5"},
                      ValueCase{"boolean", true, "true"},
                      ValueCase{"null", nullptr, "null"},
                      ValueCase{"array_compact", json::array({1, "a", nullptr}), R"([1,"a",null])"},
                      ValueCase{"object_compact", json{{"a", json{{"b", 1}}}}, R"({"a":{"b":1}})"},
                      ValueCase{"bar_travels_as_tilde", "a|b", "a|b"},
                      ValueCase{"bar_in_object", json{{"x", "p|q"}}, R"({"x":"p|q"})"},
                      // The client's quote removal would strip these; the service protects them.
                      ValueCase{"quoted_text", "\"hi\"", "\"hi\""},
                      ValueCase{"two_quotes", "\"\"", "\"\""},
                      ValueCase{"one_quote", "\"", "\""},
                      ValueCase{"string_array", json::array({"a", "b"}), R"(["a","b"])"},
                      ValueCase{"quote_then_combining_mark", "\"\xCC\x81x\"", "\"\xCC\x81x\""},
                      ValueCase{"non_ascii", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
                      ValueCase{"control_characters", std::string("a\nb\tc\x01", 6), std::string("a\nb\tc\x01", 6)},
                      ValueCase{"nul_inside", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, ReadOfNothingStoredIsEmptyText) {
    // An absent key is answered with an empty string, which the map reader turns into an empty
    // map.
    EXPECT_EQ(call(kRead, {{m::team, "t"}, {m::tag, "g"}, {m::key, "absent"}}).body, R"({"d":""})");
    EXPECT_TRUE(read("absent").empty());
}

TEST_F(HandlerTest, WriteReplacesAndAddressesByAllThreeTexts) {
    // A second write to t/g/k replaces the first. Writes under team t2 or tag g2 are separate
    // records and leave t/g/k alone.
    ASSERT_EQ(write("k", 1), true);
    ASSERT_EQ(write("k", "two"), true);
    EXPECT_EQ(read("k").at("k"), "two");
    EXPECT_EQ(flag(kWrite, {{m::team, "t2"}, {m::tag, "g"}, {m::key, "k"}, {m::value, 3}}), true);
    EXPECT_EQ(flag(kWrite, {{m::team, "t"}, {m::tag, "g2"}, {m::key, "k"}, {m::value, 4}}), true);
    EXPECT_EQ(read("k").at("k"), "two");
    EXPECT_EQ(map(kRead, {{m::team, "t2"}, {m::tag, "g"}, {m::key, "k"}}, "k").at("k"), "3");
}

TEST_F(HandlerTest, ValueThatCannotTravelIsRefusedAndNothingStored) {
    // A value holding S is refused, even inside an object, and the value stored before is kept.
    ASSERT_EQ(write("k", "before"), true);
    EXPECT_EQ(write("k", "a" + S + "b"), false);
    EXPECT_EQ(write("k", json{{"x", S}}), false);
    EXPECT_EQ(read("k").at("k"), "before");
}

// ---- messages -------------------------------------------------------------------------

TEST_F(HandlerTest, MessagesAreHandedOverOnceWithSenderAndOrderInTheKey) {
    // Keys are the sender, "#" and an id that grows across all recipients. dora's message gets #4
    // after bob's three. Sending the same text twice makes two messages, and one receive hands
    // over all of them and empties the queue.
    ASSERT_EQ(send("anna", "bob", "first"), true);
    ASSERT_EQ(send("carl", "bob", "second|with bar"), true);
    ASSERT_EQ(send("anna", "bob", "first"), true);  // the same text again is a new message
    ASSERT_EQ(send("anna", "dora", "not for bob"), true);
    const StringMap got = receive("bob");
    EXPECT_EQ(got, (StringMap{{"anna#1", "first"}, {"carl#2", "second|with bar"}, {"anna#3", "first"}}));
    EXPECT_TRUE(receive("bob").empty());
    EXPECT_EQ(receive("dora"), (StringMap{{"anna#4", "not for bob"}}));
}

TEST_F(HandlerTest, MessageKeysStayUniqueWhateverTheSendersAreCalled) {
    // Senders that look like keys of other messages: the id after the last "#" decides.
    ASSERT_EQ(send("a#2", "r", "x"), true);
    ASSERT_EQ(send("a", "r", "y"), true);
    ASSERT_EQ(send("", "r", "z"), true);
    ASSERT_EQ(send("\"q", "r", "w\""), true);  // would be stripped as quotes without protection
    EXPECT_EQ(receive("r"), (StringMap{{"a#2#1", "x"}, {"a#2", "y"}, {"#3", "z"}, {"\"q#4", "w\""}}));
}

TEST_F(HandlerTest, MessageThatCannotTravelIsRefusedAndNothingQueued) {
    // The send is refused for S in the text, a bar or S in the sender, or a text of
    // kMaxMessagesReply characters, which could never fit in a reply.
    EXPECT_EQ(send("a", "b", "x" + S + "y"), false);
    EXPECT_EQ(send("a|z", "b", "x"), false);
    EXPECT_EQ(send("a" + S, "b", "x"), false);
    EXPECT_EQ(send("a", "b", std::string(kMaxMessagesReply, 'x')), false);
    EXPECT_EQ(storage.queuedMessages("b"), 0u);
    // A recipient is never sent back in a record, so it may hold anything.
    EXPECT_EQ(send("a", "b|" + S, "x"), true);
    EXPECT_EQ(receive("b|" + S).size(), 1u);
}

TEST_F(HandlerTest, LongQueueIsDeliveredInBoundedRepliesWithoutLoss) {
    // Texts full of characters that JSON escapes six-fold, so the bound must count escapes.
    std::mt19937 random(7);
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        std::string text(1 + random() % 2000, '\x01');
        text += std::to_string(i);
        if (i % 7 == 0) text = std::string(9000, '"') + std::to_string(i);
        ASSERT_EQ(send("s", "r", text), true);
        sent.push_back(text);
    }
    // This message's escaped size comes within 384 bytes of the reply bound, so it travels only in
    // a reply of its own.
    ASSERT_EQ(send("s", "r", std::string(kMaxMessagesReply / 6 - 64, '\x02')), true);
    sent.push_back(std::string(kMaxMessagesReply / 6 - 64, '\x02'));

    std::vector<std::string> received;
    int fetches = 0;
    // Fetches repeat until an empty reply, up to 1000 times. Every reply must stay within
    // kMaxMessagesReply.
    for (; fetches < 1000; ++fetches) {
        const HttpReply reply = call(kReceiveMessage, {{m::recipient, "r"}});
        ASSERT_EQ(reply.status, 200);
        EXPECT_LE(reply.body.size(), kMaxMessagesReply);
        const StringMap got = wire::readMapReply(reply.body, "").value();
        if (got.empty()) break;
        std::map<std::int64_t, std::string> ordered;
        // The map's order is by key text, so "s#10" sorts before "s#2". Messages are re-sorted by
        // the numeric id after the last "#" to compare them in sending order.
        for (const auto& [key, text] : got) ordered[std::stoll(key.substr(key.rfind('#') + 1))] = text;
        for (auto& [id, text] : ordered) received.push_back(text);
    }
    // More than five fetches shows that the queue was split across replies, and an equal list
    // shows that nothing was lost or reordered.
    EXPECT_GT(fetches, 5);
    EXPECT_EQ(received, sent);
}

TEST_F(HandlerTest, LargestAcceptedMessageIsDeliverable) {
    // Find the largest text the service accepts; it must then come back in one reply.
    std::size_t low = 0, high = kMaxMessagesReply;
    while (low + 1 < high) {
        const std::size_t mid = (low + high) / 2;
        if (send("s", "probe", std::string(mid, '\\')) == true) {
            low = mid;
        } else {
            high = mid;
        }
        receive("probe");
    }
    // Each backslash escapes to two bytes, so the largest accepted text must be over 30000
    // characters, and it must come back in a single reply within the bound.
    ASSERT_GT(low, 30000u);  // a backslash doubles when escaped
    ASSERT_EQ(send("s", "r", std::string(low, '\\')), true);
    const HttpReply reply = call(kReceiveMessage, {{m::recipient, "r"}});
    EXPECT_LE(reply.body.size(), kMaxMessagesReply);
    EXPECT_EQ(wire::readMapReply(reply.body, "").value().size(), 1u);
}

// ---- the extension ---------------------------------------------------------------------

const std::string kConsumer = "0123456789abcdef0123456789abcdef";
// This second id differs from kConsumer, so a send repeated under it is stored as new.
const std::string kOther = "11111111111111111111111111111111";

class ExtensionTest : public HandlerTest {
protected:
    wire::ExtReply sendOnce(const std::string& from, const std::string& to, const std::string& text,
                            const std::string& id) {
        // The body builder returns an optional, dereferenced here because these inputs are
        // expected to build.
        const HttpReply reply = handler.handle(kSendMessage, *wire::sendMessageBody(from, to, text, id));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return wire::readExtReply(reply.body);
    }
    HttpReply fetchReply(const std::string& to, std::vector<std::string> ack = {}, std::int64_t limit = 1000,
                         std::int64_t wait = 0, const std::string& consumer = kConsumer) {
        // The extension carries the consumer, the ids to acknowledge, a wait and a limit. A wait
        // of 0 asks not to be held.
        wire::ReceiveExtension e{consumer, std::move(ack), wait, limit};
        return handler.handle(kReceiveMessage, *wire::receiveMessageBody(to, &e));
    }
    wire::ExtReply fetch(const std::string& to, std::vector<std::string> ack = {}, std::int64_t limit = 1000,
                         const std::string& consumer = kConsumer) {
        const HttpReply reply = fetchReply(to, std::move(ack), limit, 0, consumer);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_LE(reply.body.size(), kMaxMessagesReply);
        return wire::readExtReply(reply.body);
    }
};

TEST_F(ExtensionTest, EveryExtendedRequestIsAnsweredWithTheMarkerAndClassicOnesWithout) {
    // An extended read of an absent key is answered with version 1, and its envelope reads as an
    // empty map for a classic reader.
    const auto probe = wire::readExtReply(handler.handle(kRead, *wire::readProbeBody("t", "g", "k")).body);
    EXPECT_EQ(probe.version, 1);
    EXPECT_EQ(wire::mapOf(probe.envelope, "k"), StringMap{});
    const auto sent = sendOnce("anna", "bob", "hi", kConsumer);
    EXPECT_EQ(sent.version, 1);
    EXPECT_EQ(wire::boolOf(sent.envelope), true);
    // A version below 1 is a classic request.
    const HttpReply old = handler.handle(kRead, withExt(readBodyJson(), json{{x::version, 0}}));
    EXPECT_EQ(old.body, R"({"d":""})");
    // Classic replies keep their bytes.
    EXPECT_EQ(handler.handle(kSendMessage, *wire::sendMessageBody("anna", "bob", "x")).body, R"({"d":true})");
    EXPECT_EQ(handler.handle(kReceiveMessage, *wire::receiveMessageBody("nobody")).body, R"({"d":""})");
}

TEST_F(ExtensionTest, ASendRepeatedWithItsIdIsStoredOnce) {
    // kConsumer serves as the message id here. Repeating an id reports duplicate and stores
    // nothing, while a new id stores a second copy.
    EXPECT_EQ(sendOnce("anna", "bob", "hi", kConsumer).id, "stored");
    EXPECT_EQ(sendOnce("anna", "bob", "hi", kConsumer).id, "duplicate");
    EXPECT_EQ(sendOnce("anna", "bob", "hi", kOther).id, "stored");
    EXPECT_EQ(storage.queuedMessages("bob"), 2u);
}

TEST_F(ExtensionTest, TextsTravelExactlyAndAClassicFetchWritesTheSectionSignAsReplacement) {
    // The text mixes a bar, a tilde, S, quotes and a newline. The extended path returns it byte
    // for byte with its sender.
    const std::string exact = "a|b~c" + S + "d\"e\n\"";
    EXPECT_EQ(sendOnce("anna", "bob", exact, kConsumer).id, "stored");
    const auto got = fetch("bob");
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].text, exact);
    EXPECT_EQ(got.messages[0].sender, "anna");
    EXPECT_EQ(wire::mapOf(got.envelope, "").value(), StringMap{});  // a classic reader sees no records
    // A classic send holding the sign is still refused; a classic fetch of an extended one
    // gets it as U+FFFD, the rest by today's record rules.
    EXPECT_EQ(send("anna", "carl", "x" + S), false);
    // An extended send may hold S. A classic fetch returns that message with a replacement
    // character in place of S and the rest unchanged.
    EXPECT_EQ(sendOnce("anna", "carl", "x" + S + "y|z", kOther).id, "stored");
    const StringMap classic = receive("carl");
    ASSERT_EQ(classic.size(), 1u);
    EXPECT_EQ(classic.begin()->second, "x\xEF\xBF\xBDy|z");
    // A sender that cannot be a record key is refused on both paths.
    EXPECT_EQ(wire::boolOf(sendOnce("a|b", "bob", "x", kOther).envelope), false);
}

TEST_F(ExtensionTest, FetchesLeaseAndTheNextAcknowledges) {
    for (const char* t : {"one", "two", "three"}) send("anna", "bob", t);
    // A limit of 2 leases the first two messages to this consumer. They stay queued until a later
    // fetch acknowledges their ids.
    const auto first = fetch("bob", {}, 2);
    ASSERT_EQ(first.messages.size(), 2u);
    EXPECT_EQ(first.messages[0].text, "one");
    // Lost reply: the same messages again, same ids; the classic fetch passes them by.
    const auto again = fetch("bob", {}, 2);
    ASSERT_EQ(again.messages.size(), 2u);
    EXPECT_EQ(again.messages[1].id, first.messages[1].id);
    // The classic fetch skips the two leased messages and takes only "three".
    EXPECT_EQ(receive("bob").size(), 1u);  // "three", not leased
    // The next fetch acknowledges both ids, which removes them, and it finds nothing new.
    const auto acked = fetch("bob", {first.messages[0].id, first.messages[1].id});
    EXPECT_TRUE(acked.messages.empty());
    EXPECT_EQ(storage.queuedMessages("bob"), 0u);
}

TEST_F(ExtensionTest, AnEmptyFetchAsksToBeHeldAndOnlyThen) {
    // A wait of 60000 on an empty queue is held for only kMaxWaitMs. The reply names the recipient
    // and a ticket to wait on.
    const HttpReply held = fetchReply("bob", {}, 1000, 60000);
    EXPECT_EQ(held.holdMs, wire::ext::kMaxWaitMs);  // clamped
    EXPECT_EQ(held.holdRecipient, "bob");
    EXPECT_TRUE(wire::readExtReply(held.body).messages.empty());
    // The ticket taken before the look is outdated by a send: a waiter registered with it
    // is woken at once.
    send("anna", "bob", "hi");
    bool woken = false;
    // The send came after the ticket was taken, so registering with that ticket runs the callback
    // before wait returns.
    handler.wakeups().wait("bob", held.holdTicket, [&] { woken = true; });
    EXPECT_TRUE(woken);
    // There is no hold when a message is waiting, when the limit is 0 and the fetch only
    // acknowledges, or when no wait was asked.
    EXPECT_EQ(fetchReply("bob", {}, 1000, 60000).holdMs, 0);  // it has a message
    EXPECT_EQ(fetchReply("carl", {}, 0, 60000).holdMs, 0);    // only acknowledges
    EXPECT_EQ(fetchReply("carl", {}, 1000, 0).holdMs, 0);     // no wait asked
}

TEST_F(ExtensionTest, LargestAcceptedExtendedMessageIsDeliverableBothWays) {
    std::size_t low = 0, high = kMaxMessagesReply;
    int n = 0;
    // Each send gets a fresh id of 32 characters, the counter zero-padded, so n = 7 gives 31 zeros
    // and "7". A probe is therefore never taken as a duplicate.
    const auto id = [&n] {
        std::string s = std::to_string(++n);
        return std::string(32 - s.size(), '0') + s;
    };
    // Half backslashes, which double when escaped, half plain letters.
    const auto textOf = [](std::size_t n) { return std::string(n / 2, '\\') + std::string(n - n / 2, 'x'); };
    // This is the same bisection as in the classic test, with every probe drained. The largest
    // accepted text is then sent twice so that both the extended and the classic fetch can be
    // checked.
    while (low + 1 < high) {
        const std::size_t mid = (low + high) / 2;
        if (wire::boolOf(sendOnce("s", "probe", textOf(mid), id()).envelope) == true) {
            low = mid;
        } else {
            high = mid;
        }
        receive("probe");
    }
    ASSERT_GT(low, 30000u);
    const std::string text = textOf(low);
    ASSERT_EQ(sendOnce("s", "r", text, id()).id, "stored");
    ASSERT_EQ(sendOnce("s", "r2", text, id()).id, "stored");
    EXPECT_EQ(fetch("r").messages.size(), 1u);
    const HttpReply classic = call(kReceiveMessage, {{m::recipient, "r2"}});
    EXPECT_LE(classic.body.size(), kMaxMessagesReply);
    EXPECT_EQ(wire::readMapReply(classic.body, "").value().size(), 1u);
}

// ---- presence -------------------------------------------------------------------------

class PresenceTest : public ::testing::Test {
protected:
    // This is a fake clock in milliseconds, read by the store through the lambda. Tests move it
    // forward by assigning to now.
    std::int64_t now = 1'000'000'000'000;
    SqliteStorage storage{":memory:", [this] { return now; }};
    Handler handler{storage};

    StringMap refresh(const std::string& user, std::int64_t rate, bool list = true, bool online = false,
                      const std::string& status = "ON", const std::string& app = "app") {
        const json body{{m::team, "team"}, {m::appCode, app},    {m::refreshRate, rate},        {m::userName, user},
                        {m::status, status}, {m::returnList, list}, {m::onlyOnlineUsers, online}};
        const HttpReply reply = handler.handle(kRefreshStatus, body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        // An unreadable reply becomes a map holding the reply body, so a failed comparison shows
        // the body.
        return wire::readMapReply(reply.body, "").value_or(StringMap{{"unreadable", reply.body}});
    }
};

TEST_F(PresenceTest, ListsTheTeamsUsersWithTheirLastStatus) {
    // A report that asks for no list gets an empty map. Each user's last status wins, a status may
    // hold a bar, and users of another app are not listed.
    EXPECT_EQ(refresh("anna", 3, false), StringMap{});
    refresh("bob", 3, false, false, "BUSY|on call");
    refresh("anna", 3, false, false, "AWAY");
    refresh("other-app-user", 3, false, false, "ON", "other-app");
    EXPECT_EQ(refresh("carl", 3), (StringMap{{"anna", "AWAY"}, {"bob", "BUSY|on call"}, {"carl", "ON"}}));
}

TEST_F(PresenceTest, OnlineMeansSeenWithinTwiceTheUsersOwnRefreshRate) {
    // Online means seen within twice the refresh rate in seconds, with the bound included. fast,
    // at rate 2, is still listed at 4000 ms and gone at 4001 ms. A rate of 0 or below counts as 30
    // s, so unset and negative are gone by 64001 ms, while slow's 120 s still holds.
    refresh("fast", 2, false);     // online for 4 s
    refresh("slow", 60, false);    // online for 120 s
    refresh("unset", 0, false);    // no rate: counts as 30 s, online for 60 s
    refresh("negative", -5, false);
    now += 4000;
    EXPECT_EQ(refresh("me", 1, true, true),
              (StringMap{{"fast", "ON"}, {"slow", "ON"}, {"unset", "ON"}, {"negative", "ON"}, {"me", "ON"}}));
    now += 1;
    EXPECT_EQ(refresh("me", 1, true, true), (StringMap{{"slow", "ON"}, {"unset", "ON"}, {"negative", "ON"}, {"me", "ON"}}));
    now += 60'000;
    EXPECT_EQ(refresh("me", 1, true, true), (StringMap{{"slow", "ON"}, {"me", "ON"}}));
    // Without the filter everyone ever seen is listed.
    EXPECT_EQ(refresh("me", 1, true, false).size(), 5u);
    // A new report brings a user back.
    refresh("fast", 2, false, false, "BACK");
    EXPECT_EQ(refresh("me", 1, true, true).at("fast"), "BACK");
}

TEST_F(PresenceTest, HugeRefreshRateIsCappedAtADay) {
    // A rate of the int64 maximum is capped at kMaxRefreshRate seconds. The user is listed exactly
    // twice that time later and is gone one millisecond after.
    refresh("forever", std::numeric_limits<std::int64_t>::max(), false);
    now += 2 * kMaxRefreshRate * 1000;
    EXPECT_EQ(refresh("me", 1, true, true).count("forever"), 1u);
    now += 1;
    EXPECT_EQ(refresh("me", 1, true, true).count("forever"), 0u);
}

TEST_F(PresenceTest, ReportsThatWouldPoisonTheListAreRefused) {
    auto report = [&](const std::string& user, const std::string& status) {
        const json body{{m::team, "team"}, {m::appCode, "app"}, {m::refreshRate, 86400}, {m::userName, user},
                        {m::status, status},  {m::returnList, false}, {m::onlyOnlineUsers, false}};
        return handler.handle(kRefreshStatus, body.dump());
    };
    // kMaxStatus and kMaxUserName characters are accepted, and one more character is refused.
    EXPECT_EQ(report("u", std::string(kMaxStatus, 's')).status, 200);
    const HttpReply longStatus = report("v", std::string(kMaxStatus + 1, 's'));
    EXPECT_EQ(longStatus.status, 500);
    EXPECT_NE(longStatus.body.find("status longer than"), std::string::npos) << longStatus.body;
    EXPECT_EQ(report(std::string(kMaxUserName, 'n'), "ON").status, 200);
    EXPECT_EQ(report(std::string(kMaxUserName + 1, 'n'), "ON").status, 500);
    // Only u, the long-named user and me are listed, so neither refused report was stored.
    EXPECT_EQ(refresh("me", 3).size(), 3u);  // the refused ones were not recorded
}

TEST_F(PresenceTest, ListReplyIsBoundedAndKeepsTheMostRecentlySeen) {
    // Statuses JSON writes six-fold, so the bound must count escapes: 200 such users would
    // make a 1.2 MiB list.
    const std::string status(kMaxStatus, '\x01');
    for (int i = 0; i < 200; ++i) {
        refresh("user" + std::to_string(1000 + i), 86400, false, false, status);
        now += 1000;
    }
    const json body{{m::team, "team"}, {m::appCode, "app"}, {m::refreshRate, 3}, {m::userName, "zz-me"},
                    {m::status, "ON"},   {m::returnList, true}, {m::onlyOnlineUsers, false}};
    const HttpReply reply = handler.handle(kRefreshStatus, body.dump());
    ASSERT_EQ(reply.status, 200);
    EXPECT_LE(reply.body.size(), kMaxListReply);
    const StringMap listed = wire::readMapReply(reply.body, "").value();
    EXPECT_GT(listed.size(), 100u);
    EXPECT_LT(listed.size(), 200u);
    // The list is cut to fit kMaxListReply, and it keeps the most recently seen users, the caller
    // included.
    EXPECT_EQ(listed.count("zz-me"), 1u);     // the caller, seen last
    EXPECT_EQ(listed.count("user1199"), 1u);  // the most recent others
    EXPECT_EQ(listed.count("user1000"), 0u);  // the oldest left out
}

TEST_F(PresenceTest, UsersWhoStoppedReportingLeaveTheListAfterTheExpiry) {
    // gone, at rate 3, is online for 6 s and then listed until presenceExpiryMs later, with the
    // bound included. daily stays online for two days and is kept for the expiry after that.
    refresh("gone", 3, false);   // online for 6 s
    refresh("daily", 86400, false);  // online for two days
    now += 6000 + StorageLimits{}.presenceExpiryMs;
    EXPECT_EQ(refresh("me", 3, true, false), (StringMap{{"gone", "ON"}, {"daily", "ON"}, {"me", "ON"}}));
    now += 1;
    EXPECT_EQ(refresh("me", 3, true, false), (StringMap{{"daily", "ON"}, {"me", "ON"}}));
    // Removed from the database too, and no longer counted against the team's quota.
    now += 2 * 86400 * 1000 + StorageLimits{}.presenceExpiryMs + 1;
    EXPECT_EQ(refresh("me", 3, true, false), (StringMap{{"me", "ON"}}));
    // Only me's record remains: "app" is 3 bytes, "me" 2 and "ON" 2, so the usage is 7 plus
    // kRecordOverhead.
    EXPECT_EQ(storage.teamUsage("team"), static_cast<std::int64_t>(sizeof "app" - 1 + 2 + 2) + kRecordOverhead);
}

TEST_F(PresenceTest, NamesThatLookLikeQuotesSurvive) {
    refresh("\"anna", 3, false, false, "ON\"");
    EXPECT_EQ(refresh("\"anna", 3, true, false, "ON\""), (StringMap{{"\"anna", "ON\""}}));
}

// ---- the encoding helpers -------------------------------------------------------------

TEST(ProtectFromQuoteRemoval, ClientGetsTheTextBack) {
    // Each text, the empty one, single quotes and a quote before a combining mark included, must
    // come back unchanged after protection and the client's quote removal.
    for (const std::string text : {"", "\"", "\"\"", "\"a\"", "a\"", "\"a", "\"\xCC\x81\"", "plain", "\"\"\"\""}) {
        EXPECT_EQ(wire::removeQuotes(protectFromQuoteRemoval(text)), text) << text;
    }
}

TEST(JsonEscapedSize, MatchesTheJsonWriter) {
    // All byte values from 1 to 255 are covered. Each ASCII byte is checked alone against the
    // writer's output, which also adds two quotes. A lone byte of 0x80 or above is not valid UTF-8
    // and is skipped.
    std::string all;
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    all += "\xC2\xA7 \xE2\x82\xAC";
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::string one = all.substr(i, 1);
        const json j = json(one);
        const std::string dumped = j.dump(-1, ' ', false, json::error_handler_t::replace);
        if (static_cast<unsigned char>(one[0]) < 0x80) {
            EXPECT_EQ(jsonEscapedSize(one), dumped.size() - 2) << i;
        }
    }
    const std::string utf8 = "a\"b\\c\n\x01\xC2\xA7\xE2\x82\xAC";
    // A mixed string holding escapes, a control character and multibyte characters must match the
    // writer as a whole.
    EXPECT_EQ(jsonEscapedSize(utf8), json(utf8).dump().size() - 2);
}

}  // namespace
}  // namespace velmora::service

namespace velmora::service {
namespace {

// Mutated requests: whatever arrives, the reply is a JSON object, either served ({"d"})
// or refused (500 with "Message"), and the handler keeps working.
TEST(HandlerFuzz, MutatedRequestsAlwaysGetAWellFormedReply) {
    // One store and handler take all 20000 requests, so earlier mutated requests can change what
    // later ones see.
    SqliteStorage storage(":memory:");
    Handler handler(storage);
    const std::vector<std::pair<std::string_view, std::string>> seeds{
        {kRefreshStatus, kRefresh},
        {kSendMessage, messageBody("a", "b", "hi|there")},
        {kReceiveMessage, json{{m::recipient, "b"}}.dump()},
        {kWrite, writeBodyOf(R"({"a":[1,2.5,null,"x"]})")},
        {kRead, json{{m::team, "t"}, {m::tag, "g"}, {m::key, "k"}}.dump()}};
    const std::string alphabet = "{}[]\",:\\|~0123456789.eE-+tfnul \xC2\xA7\xFF\x00";
    // The fixed seed makes any failure repeatable. Each body is a seed request with one to four
    // edits: a replaced character, an inserted character, one to three characters erased, or the
    // body cut at a position.
    std::mt19937 random(12345);
    for (int i = 0; i < 20000; ++i) {
        const auto& [op, seed] = seeds[random() % seeds.size()];
        std::string body = seed;
        for (int edits = 1 + random() % 4; edits > 0 && !body.empty(); --edits) {
            const std::size_t at = random() % body.size();
            switch (random() % 4) {
                case 0: body[at] = alphabet[random() % alphabet.size()]; break;
                case 1: body.insert(at, 1, alphabet[random() % alphabet.size()]); break;
                case 2: body.erase(at, 1 + random() % 3); break;
                default: body.resize(at); break;
            }
        }
        const HttpReply reply = handler.handle(op, body);
        const json parsed = json::parse(reply.body, nullptr, false);
        // Whatever the input, the reply must be a JSON object. A 200 reply carries "d", and a 500
        // reply carries "Message" and no "d".
        ASSERT_TRUE(parsed.is_object()) << body << " -> " << reply.body;
        if (reply.status == 200) {
            ASSERT_TRUE(parsed.contains("d")) << body;
        } else {
            ASSERT_EQ(reply.status, 500) << body;
            ASSERT_FALSE(parsed.contains("d")) << body;
            ASSERT_TRUE(parsed.contains("Message")) << body;
        }
    }
    // After all the mutated requests, the handler still serves the unmodified send.
    EXPECT_EQ(handler.handle(kSendMessage, seeds[1].second).status, 200);
}

// ---- what a client certificate allows ------------------------------------------------------

struct CallerCase {
    // The caller is passed to handle with the request. allowed says whether the request must
    // succeed or be denied.
    const char* name;
    Caller caller;
    std::string op;
    json body;
    bool allowed;
};

class CallerRules : public HandlerTest, public ::testing::WithParamInterface<CallerCase> {
protected:
    // Everything a request could change, read back.
    std::string state() {
        // The state is built from the waiting total, alice's and bob's queues, and the users and
        // value under app "a" and tag g in teams T and U. An equal state before and after a denial
        // shows that nothing changed.
        std::string s = std::to_string(storage.messagesWaiting()) + ";";
        for (const char* recipient : {"alice", "bob"}) s += std::to_string(storage.queuedMessages(recipient)) + ",";
        for (const char* team : {"T", "U"}) {
            for (const auto& u : storage.users(team, "a", false)) s += u.user + "=" + u.status + ",";
            s += storage.readValue(team, "g", "k").value_or("-") + ";";
        }
        return s;
    }
};

// The app is "a" so that state() lists these reports.
json report(const std::string& team, const std::string& user) {
    return {{m::team, team}, {m::appCode, "a"},       {m::refreshRate, 3},         {m::userName, user},
            {m::status, "ON"}, {m::returnList, true}, {m::onlyOnlineUsers, false}};
}
json message(const std::string& from, const std::string& to) {
    return {{m::recipient, to}, {m::sender, from}, {m::message, "hi"}};
}
json store(const std::string& team) { return {{m::team, team}, {m::tag, "g"}, {m::key, "k"}, {m::value, 7}}; }
json load(const std::string& team) { return {{m::team, team}, {m::tag, "g"}, {m::key, "k"}}; }

TEST_P(CallerRules, AllowOnlyTheCertificatesUserAndTeamsAndDeniedChangesNothing) {
    const auto& c = GetParam();
    // Something to drain, to overwrite and to list in both teams.
    ASSERT_EQ(send("carl", "alice", "for alice"), true);
    ASSERT_EQ(send("carl", "bob", "for bob"), true);
    for (const char* team : {"T", "U"}) {
        ASSERT_EQ(call(kWrite, {{m::team, team}, {m::tag, "g"}, {m::key, "k"}, {m::value, 1}}).status, 200);
        ASSERT_EQ(call(kRefreshStatus, report(team, "dave")).status, 200);
    }
    const std::string before = state();
    // The third argument applies the certificate's user and teams to the request.
    const HttpReply reply = handler.handle(c.op, c.body.dump(), &c.caller);
    // Allowed requests are checked only for status and outcome, because they are expected to
    // change the state.
    if (c.allowed) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.outcome, Outcome::ok);
        return;
    }
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.outcome, Outcome::denied);
    const json body = json::parse(reply.body);
    EXPECT_FALSE(body.contains("d")) << reply.body;
    EXPECT_TRUE(body["Message"].is_string());
    EXPECT_EQ(state(), before);
}

// bob's certificate names team U and alice's names T and U.
const Caller kBob{"bob", {"U"}};
const Caller kAlice{"alice", {"T", "U"}};

// Names compare exactly: "u" and "U " are not "U", and "Bob" is not "bob". A caller with an empty
// user is denied even for an inbox with the empty name.
INSTANTIATE_TEST_SUITE_P(
    Table, CallerRules,
    ::testing::Values(
        CallerCase{"own_inbox", kBob, kReceiveMessage, {{m::recipient, "bob"}}, true},
        CallerCase{"drain_another_inbox", kBob, kReceiveMessage, {{m::recipient, "alice"}}, false},
        CallerCase{"send_as_self_to_anyone", kBob, kSendMessage, message("bob", "alice"), true},
        CallerCase{"send_as_another", kBob, kSendMessage, message("alice", "bob"), false},
        CallerCase{"write_own_team", kBob, kWrite, store("U"), true},
        CallerCase{"write_team_not_named", kBob, kWrite, store("T"), false},
        CallerCase{"read_own_team", kBob, kRead, load("U"), true},
        CallerCase{"read_team_not_named", kBob, kRead, load("T"), false},
        CallerCase{"report_self_in_own_team", kBob, kRefreshStatus, report("U", "bob"), true},
        CallerCase{"report_self_in_team_not_named", kBob, kRefreshStatus, report("T", "bob"), false},
        CallerCase{"report_as_another", kBob, kRefreshStatus, report("U", "alice"), false},
        CallerCase{"second_team_of_several", kAlice, kWrite, store("U"), true},
        CallerCase{"team_names_compare_exactly", Caller{"bob", {"u", "U "}}, kRead, load("U"), false},
        CallerCase{"user_names_compare_exactly", Caller{"Bob", {"U"}}, kReceiveMessage, {{m::recipient, "bob"}}, false},
        CallerCase{"certificate_without_user", Caller{"", {"U"}}, kReceiveMessage, {{m::recipient, ""}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::service
