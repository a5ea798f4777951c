// The protocol's names and request bytes, spelled out: these are what every deployed service
// reads, so a change to any of them must fail here, not reach the wire.

#include "wire/protocol.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace velmora::wire {
namespace {

// Four views must agree for each operation: the direct lookup, the path table indexed by its
// underlying value, the prefix joined to its bare name, and the lookup from that name back.
TEST(Protocol, EveryOperationIsPostedToItsFixedPath) {
    const struct {
        Operation op;
        const char* path;
    } cases[] = {
        {Operation::sendMessage, "/corvane.asmx/sendMessage"},
        {Operation::receiveMessage, "/corvane.asmx/receiveMessage"},
        {Operation::write, "/corvane.asmx/write"},
        {Operation::read, "/corvane.asmx/read"},
        {Operation::refreshStatus, "/corvane.asmx/refreshStatus"},
    };
    // ASSERT rather than EXPECT: an operation without a row here stops the test instead of passing
    // unchecked.
    ASSERT_EQ(std::size(cases), kOperationCount);
    for (const auto& c : cases) {
        EXPECT_EQ(operationPath(c.op), c.path);
        // The table's order must follow the enumerators' values, since each value is used as the
        // index.
        EXPECT_EQ(operationPaths()[static_cast<std::size_t>(c.op)], c.path);
        EXPECT_EQ(std::string(kOperationPrefix) + std::string(operationName(c.op)), c.path);
        EXPECT_EQ(operationNamed(operationName(c.op)), c.op);
    }
}

TEST(Protocol, OnlyAnExactNameIsAnOperation) {
    // Only the exact bare name maps: a capital, a trailing space, a prefix, an extra letter and
    // the full path give nothing.
    for (const char* name : {"", "SendMessage", "read ", "rea", "readx", "/corvane.asmx/read"}) {
        EXPECT_FALSE(operationNamed(name).has_value()) << name;
    }
    // The explicit length keeps the NUL inside the view, so a lookup stopping at the first NUL
    // would accept it as read.
    EXPECT_FALSE(operationNamed(std::string_view("read\0", 5)).has_value());
}

// Argument order is not member order: sendMessageBody("ann", "bob", "hi") writes "bob" first as
// destinatario. The -3 is written as given.
TEST(Protocol, RequestBodiesKeepTheirMembersAndOrder) {
    const struct {
        const char* name;
        Body body;
        const char* bytes;
    } cases[] = {
        {"sendMessage", sendMessageBody("ann", "bob", "hi"),
         R"({"destinatario":"bob","mittente":"ann","messaggio":"hi"})"},
        {"receiveMessage", receiveMessageBody("bob"), R"({"destinatario":"bob"})"},
        {"write", writeBody("t", "g", "k", JsonValue{{"n", 1}}),
         R"({"gruppo":"t","sottogruppo":"g","chiave":"k","valore":{"n":1}})"},
        {"read", readBody("t", "g", "k"), R"({"gruppo":"t","sottogruppo":"g","chiave":"k"})"},
        {"refreshStatus", refreshStatusBody("t", "app", -3, "ann", "ON", true, false),
         R"({"gruppo":"t","codiceApp":"app","refreshRate":-3,"userName":"ann","status":"ON","returnList":true,)"
         R"("onlyOnlineUsers":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty Body ends the whole test, not just this row, before the dereference.
        ASSERT_TRUE(c.body.has_value());
        EXPECT_EQ(*c.body, c.bytes);
    }
}

// The member ext always comes last and opens with "v":1; no id or a null extension gives the
// classic bytes.
TEST(Protocol, ExtendedRequestsAddOneMemberAfterTheSpecifiedOnes) {
    // The fields are written in order as consumer, ack, wait and limit, so this one writes wait
    // 25000 and limit 1000.
    ReceiveExtension fetch{"0123456789abcdef0123456789abcdef", {"17", "18"}, 25000, 1000};
    ReceiveExtension stop{"0123456789abcdef0123456789abcdef", {"3"}, 0, 0};
    const struct {
        const char* name;
        Body body;
        const char* bytes;
    } cases[] = {
        {"send with id", sendMessageBody("ann", "bob", "hi", "00ff00ff00ff00ff00ff00ff00ff00ff"),
         R"({"destinatario":"bob","mittente":"ann","messaggio":"hi","ext":{"v":1,"id":"00ff00ff00ff00ff00ff00ff00ff00ff"}})"},
        {"send without id", sendMessageBody("ann", "bob", "hi", std::nullopt),
         R"({"destinatario":"bob","mittente":"ann","messaggio":"hi"})"},
        {"fetch", receiveMessageBody("bob", &fetch),
         R"({"destinatario":"bob","ext":{"v":1,"consumer":"0123456789abcdef0123456789abcdef","ack":["17","18"],)"
         R"("wait":25000,"limit":1000}})"},
        {"stop", receiveMessageBody("bob", &stop),
         R"({"destinatario":"bob","ext":{"v":1,"consumer":"0123456789abcdef0123456789abcdef","ack":["3"],)"
         R"("wait":0,"limit":0}})"},
        {"classic fetch", receiveMessageBody("bob", nullptr), R"({"destinatario":"bob"})"},
        {"probe", readProbeBody("t", "g", "k"), R"({"gruppo":"t","sottogruppo":"g","chiave":"k","ext":{"v":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.body.has_value());
        EXPECT_EQ(*c.body, c.bytes);
    }
    // A one-character consumer and an ack entry with an invalid byte give an empty Body, never a
    // partial one.
    ReceiveExtension bad{"c", {"1", "\xFF"}, 0, 1};
    EXPECT_FALSE(receiveMessageBody("bob", &bad));
}

TEST(Protocol, TokensAndMessageNumbersAreExact) {
    // Exactly 32 lowercase hex digits: empty, upper case, 31 digits, 33 digits and a non-hex
    // letter all fail.
    EXPECT_TRUE(ext::isToken("0123456789abcdef0123456789abcdef"));
    for (const char* t : {"", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg"}) {
        EXPECT_FALSE(ext::isToken(t)) << t;
    }
    // A positive decimal without sign, space, fraction or leading zero, up to the largest signed
    // 64-bit value; one more fails.
    for (const char* n : {"1", "17", "9223372036854775807"}) EXPECT_TRUE(ext::isMessageNumber(n)) << n;
    for (const char* n : {"", "0", "017", "-1", "+1", "1.0", " 1", "9223372036854775808", "99999999999999999999"}) {
        EXPECT_FALSE(ext::isMessageNumber(n)) << n;
    }
}

// Invalid UTF-8 and an infinite double have no JSON form, so each builder returns an empty Body.
TEST(Protocol, ABodyWithAnArgumentThatHasNoJsonFormIsNotBuilt) {
    EXPECT_FALSE(sendMessageBody("a", "b\xFF", "m"));
    EXPECT_FALSE(writeBody("t", "g", "k", JsonValue(std::numeric_limits<double>::infinity())));
    EXPECT_FALSE(refreshStatusBody("t", "a", 1, "u", "\xED\xA0\x80", false, false));
}

}  // namespace
}  // namespace velmora::wire
