// The client's side of the messaging extension, pure parts: what a reply teaches about the
// service, classic record ids, and the resend rule of a send with an id.

#include <gtest/gtest.h>

#include "client/extension_state.hpp"
#include "wire/protocol.hpp"
#include "wire/reply.hpp"
#include "wire/protocol.hpp"

namespace {

using namespace velmora;
using namespace std::chrono_literals;

// The table pins down markerOf: a JSON object whose "ext" is an object with a positive numeric "v"
// gives true, and an object with "d" but no usable "ext" gives false. A body with neither "d" nor
// "ext", a top-level array, or non-JSON gives nullopt.
TEST(ExtensionReply, MarkersTeachTheClient) {
    const struct {
        const char* body;
        std::optional<bool> marker;
    } cases[] = {
        {R"({"d":true})", false},
        {R"({"d":"","ext":{"v":1,"messages":[]}})", true},
        {R"({"d":true,"ext":{"v":2,"id":"duplicate","more":{}}})", true},
        {R"({"d":true,"ext":{"v":0}})", false},
        {R"({"d":true,"ext":{"v":"1"}})", false},
        {R"({"d":true,"ext":[1]})", false},
        {R"({"Message":"refused","ext":{"v":1}})", true},
        {R"({"Message":"refused"})", std::nullopt},
        {R"([{"ext":{"v":1}}])", std::nullopt},
        {"<html>bad gateway</html>", std::nullopt},
    };
    // Each body is traced, so a failing row names the reply it came from.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(detail::markerOf(c.body), c.marker);
    }
}

TEST(ExtensionReply, ClassicRecordKeysSplitAtTheLastHash) {
    using P = std::pair<std::string, std::string>;
    // The split is at the last '#': "a#b#9" keeps "a#b" whole.
    EXPECT_EQ(detail::splitClassicSender("anna#17"), (P{"anna", "17"}));
    EXPECT_EQ(detail::splitClassicSender("a#b#9"), (P{"a#b", "9"}));
    // Without a '#', the whole key is the first part and the second part is empty.
    EXPECT_EQ(detail::splitClassicSender("anna"), (P{"anna", ""}));
    EXPECT_EQ(detail::splitClassicSender("#5"), (P{"", "5"}));
}

// The expected values fit a ceiling of 200ms doubled per attempt and capped at 5000ms, scaled by
// the unit draw: attempt 1 at 0.5 gives 0.5 × 200 = 100ms, and attempt 7 gives 200 × 64 = 12800,
// capped to 5000.
TEST(Backoff, FullJitterStaysUnderADoublingCeiling) {
    EXPECT_EQ(detail::backoffDelay(1, 0.0), 0ms);
    EXPECT_EQ(detail::backoffDelay(1, 0.5), 100ms);
    EXPECT_EQ(detail::backoffDelay(2, 1.0), 400ms);
    EXPECT_EQ(detail::backoffDelay(3, 1.0), 800ms);
    EXPECT_EQ(detail::backoffDelay(7, 1.0), 5000ms);
    // A very large attempt still yields the cap, with no overflow into a tiny or negative delay.
    EXPECT_EQ(detail::backoffDelay(1000, 1.0), 5000ms);
    // An attempt below 1 is treated like attempt 1, whose ceiling is 200ms.
    EXPECT_EQ(detail::backoffDelay(-5, 1.0), 200ms);
    // The draws must fall in [0, 1), so a delay never reaches its ceiling.
    for (int i = 0; i < 1000; ++i) {
        const double u = detail::jitterUnit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

TEST(Backoff, IdsAre128RandomBitsInHex) {
    const auto a = detail::randomExtensionId();
    const auto b = detail::randomExtensionId();
    EXPECT_TRUE(wire::ext::isToken(a)) << a;
    // Two draws that compare equal would point to a fixed or unseeded source.
    EXPECT_NE(a, b);
}

// Models an exchange that ended without any HTTP reply, carrying only the error code.
detail::ExchangeEnd failedWith(Errc code) {
    detail::ExchangeEnd end;
    end.failed = true;
    end.failure = code;
    return end;
}

// Models an exchange that got an HTTP reply; the body is passed to afterSend or afterProbe on its
// own.
detail::ExchangeEnd replied(long status = 200) {
    detail::ExchangeEnd end;
    end.httpStatus = status;
    return end;
}

using Kind = detail::SendTries::Step::Kind;

TEST(SendTries, AnUnknownOutcomeIsSentAgainOnlyWhenTheServiceHonoursIds) {
    const struct {
        detail::Support support;
        Errc failure;
        Kind next;
    } cases[] = {
        {detail::Support::yes, Errc::timeout, Kind::send},
        {detail::Support::yes, Errc::transport, Kind::send},
        {detail::Support::yes, Errc::connect, Kind::send},
        {detail::Support::yes, Errc::tls, Kind::done},
        {detail::Support::yes, Errc::resolve, Kind::done},
        {detail::Support::no, Errc::timeout, Kind::done},
        {detail::Support::no, Errc::transport, Kind::done},
        {detail::Support::unknown, Errc::transport, Kind::probe},
        {detail::Support::unknown, Errc::tls, Kind::done},
    };
    for (const auto& c : cases) {
        // Support and failure are folded into one number, so a failing row can be identified.
        SCOPED_TRACE(static_cast<int>(c.support) * 100 + static_cast<int>(c.failure));
        detail::ExtensionKnowledge knowledge;
        knowledge.support = static_cast<int>(c.support);
        detail::SendTries tries(knowledge, {"https://x", wire::Operation::sendMessage, 1});
        // The body is empty because a failed exchange has no reply.
        const auto step = tries.afterSend(failedWith(c.failure), "");
        EXPECT_EQ(step.kind, c.next);
        if (step.kind == Kind::done) {
            ASSERT_TRUE(step.result);
            ASSERT_FALSE(*step.result);
            EXPECT_EQ(step.result->error().code, c.failure);
        } else {
            // A resend or probe after the first failure waits at most attempt 1's 200ms ceiling.
            EXPECT_LE(step.delay, 200ms);
        }
    }
}

// Once support is learned as yes, failures alternate between two resendable codes until the tries
// run out.
TEST(SendTries, TriesAreBoundedAndTheLastFailureIsTheOutcome) {
    detail::ExtensionKnowledge knowledge;
    knowledge.learn(true);
    detail::SendTries tries(knowledge, {"https://x", wire::Operation::sendMessage, 1});
    // A default Step is not done; otherwise the loop would never run and the count would be zero.
    detail::SendTries::Step step;
    int sends = 0;
    while (step.kind != Kind::done) {
        ++sends;
        step = tries.afterSend(failedWith(sends % 2 ? Errc::timeout : Errc::connect), "");
        EXPECT_LE(step.delay, 5000ms);
    }
    EXPECT_EQ(sends, detail::kMaxSendTries);
    // Odd sends fail with timeout and even sends with connect, so the connect code means the last
    // send was even-numbered.
    EXPECT_EQ(step.result->error().code, Errc::connect);
}

// Any readable reply ends the tries: a marker teaches yes, a JSON object without one teaches no,
// and a non-JSON body leaves support unknown and ends in an error.
TEST(SendTries, AReplyEndsTheTriesAndTeachesTheClient) {
    const struct {
        const char* reply;
        detail::Support learned;
        bool ok;
        bool value;
    } cases[] = {
        {R"({"d":true,"ext":{"v":1,"id":"duplicate"}})", detail::Support::yes, true, true},
        {R"({"d":false,"ext":{"v":1}})", detail::Support::yes, true, false},
        {R"({"d":true})", detail::Support::no, true, true},
        {R"(<html>bad gateway</html>)", detail::Support::unknown, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        detail::ExtensionKnowledge knowledge;
        detail::SendTries tries(knowledge, {"https://x", wire::Operation::sendMessage, 1});
        const auto step = tries.afterSend(replied(), c.reply);
        ASSERT_EQ(step.kind, Kind::done);
        EXPECT_EQ(knowledge.get(), c.learned);
        ASSERT_EQ(step.result->has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(**step.result, c.value);
        }
    }
}

TEST(SendTries, AProbeDecidesWhetherTheSendGoesAgain) {
    detail::ExtensionKnowledge knowledge;
    detail::SendTries tries(knowledge, {"https://x", wire::Operation::sendMessage, 1});
    ASSERT_EQ(tries.afterSend(failedWith(Errc::transport), "").kind, Kind::probe);
    // A probe that fails is tried again; one that finds a marker sends again at once.
    EXPECT_EQ(tries.afterProbe(failedWith(Errc::connect), "").kind, Kind::probe);
    // A marker found by the probe makes support yes, so the send is retried with no delay.
    const auto yes = tries.afterProbe(replied(), R"({"d":"","ext":{"v":1}})");
    EXPECT_EQ(yes.kind, Kind::send);
    EXPECT_EQ(yes.delay, 0ms);
    EXPECT_EQ(knowledge.get(), detail::Support::yes);

    detail::ExtensionKnowledge classic;
    detail::SendTries once(classic, {"https://x", wire::Operation::sendMessage, 1});
    ASSERT_EQ(once.afterSend(failedWith(Errc::timeout), "").kind, Kind::probe);
    // A probe reply without "ext" teaches no, and the send's own failure becomes the outcome.
    const auto no = once.afterProbe(replied(), R"({"d":""})");
    ASSERT_EQ(no.kind, Kind::done);
    EXPECT_EQ(no.result->error().code, Errc::timeout);  // the send's failure, not the probe's
    EXPECT_EQ(classic.get(), detail::Support::no);
}

}  // namespace
