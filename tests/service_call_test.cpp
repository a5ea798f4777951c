/*
 * Tests the client's service calls, blocking (callBool, callMap) and non-blocking with a
 * completion (callBoolAsync, callMapAsync), against a local TestServer that records each request
 * and plays scripted or handled replies. Blocking forms hand back their result directly, while the
 * non-blocking ones return whether the call was started and later run the completion on a delivery
 * thread. The tests check the shape of each request, how connections are reused, that both forms
 * read every class of reply alike, and that refusal, silence, early close or an unknown
 * certificate fail the blocking forms and never run a completion. The rest covers many concurrent
 * calls, calls made from inside completions, and process exit with calls still in flight.
 */
#include "client/service_call.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "wire/body.hpp"
#include "wire/reply.hpp"
#include "support/paths.hpp"
#include "support/targets.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using wire::Operation;
using testing::Reply;
using testing::TestServer;
using testing::targetOf;
using testing::closedOrigin;

// The five operations whose paths every endpoint test walks.
const Operation kEndpoints[] = {Operation::sendMessage, Operation::receiveMessage, Operation::write, Operation::read,
                               Operation::refreshStatus};

class ServiceCall : public ::testing::Test {
protected:
    TestServer server;
};

// Every endpoint, both forms, both readings: one POST of the compact body with exactly the
// library's one header, a Content-Length, and nothing chunked or awaited.
TEST_F(ServiceCall, RequestShapeOnEveryEndpoint) {
    // Every path answers with the text "k|v" in "d", which the map readers turn into {"k":"v"}.
    server.scriptDefault({200, R"({"d":"k|v"})"});
    const auto target = targetOf(server);
    testing::Counter done;
    int sent = 0;
    for (Operation e : kEndpoints) {
        // The text holds quotes and non-ASCII UTF-8 bytes: the quotes must arrive escaped and the
        // bytes untouched, as the body check below expects.
        const std::string body = *wire::BodyWriter().text("m", "\"x\" \xC3\xA9").integer("n", 7).finish();
        EXPECT_EQ(detail::callMap(target, e, body, "").at("k"), "v");
        EXPECT_TRUE(detail::callMapAsync(target, e, body, "", [&](const JsonValue& j) {
            EXPECT_EQ(j, JsonValue::parse(R"({"k":"v"})"));
            done.add();
        }));
        EXPECT_FALSE(detail::callBool(target, e, body));  // "d" is text, not a boolean
        // A blocking map call, a non-blocking map call and a blocking bool call: 15 requests over
        // the five endpoints.
        sent += 3;
    }
    ASSERT_TRUE(done.waitFor(5));
    ASSERT_TRUE(server.waitForRequests(static_cast<std::size_t>(sent), 10s));
    const auto requests = server.requests();
    std::multiset<std::string> paths;
    for (const auto& r : requests) {
        paths.insert(r.path);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.headers.count("content-type"), 1u);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.headers.count("expect"), 0u);
        EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
        EXPECT_EQ(r.headers.count("user-agent"), 0u);
        EXPECT_EQ(r.headers.count("authorization"), 0u);
        EXPECT_EQ(r.headers.count("cookie"), 0u);
        // Content-Length equal to the body's size means the whole body went as one message of
        // known length.
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.body, "{\"m\":\"\\\"x\\\" \xC3\xA9\",\"n\":7}");
    }
    for (Operation e : kEndpoints) {
        // Three calls per endpoint, so each path must appear exactly three times.
        EXPECT_EQ(paths.count(std::string(wire::operationPath(e))), 3u);
    }
}

TEST_F(ServiceCall, LargeBodyIsSentWithoutWaitingForContinue) {
    const std::string big(300 * 1024, 'x');
    EXPECT_TRUE(detail::callBool(targetOf(server), Operation::write, *wire::BodyWriter().text("v", big).finish()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Asking for 100-continue would cost a full second against a server that never answers
    // it. The header says so directly, where a clock would also measure a loaded machine.
    EXPECT_EQ(requests[0].headers.count("expect"), 0u);
    // The writer wraps the value as {"v":"..."}, adding six bytes before it and two after: 300 ×
    // 1024 + 8.
    EXPECT_EQ(requests[0].body.size(), big.size() + 8);
}

// Blocking calls run on their callers' threads and non-blocking ones on the I/O thread, so
// each kind keeps a connection of its own; a new thread reuses the one a finished call left.
TEST_F(ServiceCall, SequentialCallsShareOneConnection) {
    const auto target = targetOf(server);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(detail::callBool(target, Operation::sendMessage, std::string("{}")));
    // A new thread's blocking call after the twenty on this one still finds the single connection.
    std::thread([&] { EXPECT_TRUE(detail::callBool(target, Operation::read, std::string("{}"))); }).join();
    EXPECT_EQ(server.connections(), 1u);
    testing::Counter done;
    for (int i = 0; i < 5; ++i) {
        detail::callBoolAsync(target, Operation::write, std::string("{}"), [&](bool) { done.add(); });
        // Waiting after each call keeps the five non-blocking calls in sequence, so they can share
        // the one further connection.
        ASSERT_TRUE(done.waitFor(i + 1));
    }
    // 20 + 1 blocking and 5 non-blocking calls make 26 requests over two connections, one per
    // kind.
    EXPECT_EQ(server.requestCount(), 26u);
    EXPECT_EQ(server.connections(), 2u);
}

// One row of the reply table: boolResult is what both boolean forms yield, boolCompletes whether
// the non-blocking boolean completion runs.
struct ReplyCase {
    const char* name;
    Reply reply;
    bool boolResult;
    bool boolCompletes;
    std::optional<StringMap> mapResult;  // nullopt: no map completion (and an empty blocking map)
};

class Replies : public ::testing::TestWithParam<ReplyCase> {
protected:
    TestServer server;
};

// Per the table: an envelope holding true reads as true in both boolean forms even under status
// 500; a text "d" reads false with no boolean completion but yields the map {"x":"1"}; an HTML
// page yields nothing and runs no completion.
TEST_P(Replies, BothFormsReadTheSameReply) {
    const auto& c = GetParam();
    server.scriptDefault(c.reply);
    const auto target = targetOf(server);
    // Shared with the completions, which may in a failing run come after the test has ended.
    struct Seen {
        testing::Counter boolDone, mapDone;
        std::mutex mutex;
        std::optional<bool> asyncBool;
        std::optional<JsonValue> asyncMap;
    };
    auto seen = std::make_shared<Seen>();
    EXPECT_EQ(detail::callBool(target, Operation::write, std::string("{}")), c.boolResult);
    EXPECT_EQ(detail::callMap(target, Operation::read, std::string("{}"), "k"), c.mapResult.value_or(StringMap{}));
    EXPECT_TRUE(detail::callBoolAsync(target, Operation::write, std::string("{}"), [seen](bool b) {
        {
            std::lock_guard lock(seen->mutex);
            seen->asyncBool = b;
        }
        seen->boolDone.add();
    }));
    EXPECT_TRUE(detail::callMapAsync(target, Operation::read, std::string("{}"), "k", [seen](const JsonValue& j) {
        {
            std::lock_guard lock(seen->mutex);
            seen->asyncMap = j;
        }
        seen->mapDone.add();
    }));
    ASSERT_TRUE(server.waitForRequests(4, 10s));
    // Waits only for the completions the row expects; the counts are checked again after the pause
    // below.
    EXPECT_TRUE(seen->boolDone.waitFor(c.boolCompletes ? 1 : 0));
    EXPECT_TRUE(seen->mapDone.waitFor(c.mapResult ? 1 : 0));
    // A completion that must not run gets the time a late one would need to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen->boolDone.value(), c.boolCompletes ? 1 : 0);
    EXPECT_EQ(seen->mapDone.value(), c.mapResult ? 1 : 0);
    std::lock_guard lock(seen->mutex);
    if (c.boolCompletes) {
        EXPECT_EQ(seen->asyncBool, c.boolResult);
    }
    if (c.mapResult) {
        // The expected map goes through the same JSON conversion so it compares with what the
        // completion received.
        EXPECT_EQ(seen->asyncMap, wire::toJson(StringMap(*c.mapResult)));
    }
}

// One reply of each class through both forms: readable, readable whatever the status code,
// and unreadable. What each body reads as is the readers' own table (reply_test).
INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    ::testing::Values(
        ReplyCase{"envelope_true", {200, R"({"d":true})"}, true, true, std::nullopt},
        ReplyCase{"status_500_envelope", {500, R"({"d":true})"}, true, true, std::nullopt},
        ReplyCase{"status_500_text", {500, R"({"d":"x|1"})"}, false, false, StringMap{{"x", "1"}}},
        ReplyCase{"html", {500, "<html><body>Server Error</body></html>", {}, Reply::Action::respond, "text/html"},
                  false, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Exchanges that end without reply data: the blocking forms fail, the completions never run.
TEST(ServiceCallFaults, ExchangesWithoutReplyData) {
    TestServer stalling;
    // This server never answers; only the 0.3 s timeout given below ends the exchange.
    stalling.scriptDefault({200, R"({"d":true})", 0ms, Reply::Action::stall});
    TestServer headersOnly;
    headersOnly.scriptDefault({200, R"({"d":true})", 0ms, Reply::Action::closeAfterHeaders});
    // Reads the whole request, then shuts the socket without writing any reply.
    testing::RawServer closing([](int fd) {
        testing::readHttpRequest(fd);
        ::shutdown(fd, SHUT_RDWR);
    });
    // Each target ends an exchange with no reply data: nothing listening, silence past a 0.3 s
    // timeout, a close after the headers, a close before any reply.
    struct Case {
        const char* name;
        std::shared_ptr<const detail::Target> target;
    } cases[] = {
        {"refused", targetOf(closedOrigin(), "")},
        {"stall_past_timeout", targetOf(stalling, 0.3)},
        {"close_after_headers", targetOf(headersOnly)},
        {"close_without_reply", targetOf(closing.origin(), "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Counter completions;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(detail::callBool(c.target, Operation::sendMessage, std::string("{}")));
        EXPECT_TRUE(detail::callMap(c.target, Operation::receiveMessage, std::string("{}"), "").empty());
        EXPECT_TRUE(detail::callBoolAsync(c.target, Operation::write, std::string("{}"), [&](bool) { completions.add(); }));
        EXPECT_TRUE(detail::callMapAsync(c.target, Operation::read, std::string("{}"), "",
                                         [&](const JsonValue&) { completions.add(); }));
        // All four calls must return well within 15 s, so no fault leaves a caller hanging.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        // No completion may run within 1.5 s of any fault.
        EXPECT_FALSE(completions.waitFor(1, 1500ms));
    }
}

// The timeout bounds silence, not the whole exchange: a reply that keeps moving is read in
// full even when it takes several timeouts.
TEST(ServiceCallFaults, SlowButMovingReplyIsNotCutOff) {
    TestServer server;
    server.script(testing::pathOf(wire::Operation::read), {200, R"({"d":true})"});
    server.scriptDefault({200, R"({"d":true})", 150ms, Reply::Action::dripBody});  // ~1.5 s in all
    // A first call opens the connection, so that the timed one measures the reply alone.
    ASSERT_TRUE(detail::callBool(targetOf(server), Operation::read, std::string("{}")));
    // Each 150 ms gap is under the 0.6 s timeout, so the reply is read in full though it takes
    // about 1.5 s.
    EXPECT_TRUE(detail::callBool(targetOf(server, 0.6), Operation::write, std::string("{}")));
    // The timed call reused the connection the first call opened.
    EXPECT_EQ(server.connections(), 1u);
}

TEST(ServiceCallFaults, ReplyDelayedPastTimeoutIsCutOff) {
    TestServer server;
    server.scriptDefault({200, R"({"d":true})", 3000ms});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(detail::callBool(targetOf(server, 0.3), Operation::write, std::string("{}")));
    // Returning well before the 3 s delay shows the 0.3 s timeout ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(ServiceCallFaults, UntrustedCertificateFailsAndSendsNoBody) {
    TestServer server;
    server.scriptDefault({200, R"({"d":true})"});
    testing::Counter completions;
    const auto target = targetOf(server.origin(), "");  // the system store does not know the test CA
    EXPECT_FALSE(detail::callBool(target, Operation::write, std::string("{}")));
    EXPECT_TRUE(detail::callBoolAsync(target, Operation::write, std::string("{}"), [&](bool) { completions.add(); }));
    EXPECT_FALSE(completions.waitFor(1, 1000ms));
    // No recorded request shows the exchange failed at the handshake, before any request or body
    // was sent.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ServiceCall, BlockingCallsFromTwoThreadsEachGetTheirOwnReply) {
    server.handle(testing::pathOf(wire::Operation::read), [](const testing::Request& r) {
        // The 50 ms delay keeps calls from different threads in flight together, and the echoed
        // "who" ties each reply to its caller.
        return Reply{200, JsonValue{{"d", "who|" + JsonValue::parse(r.body)["who"].get<std::string>()}}.dump(), 50ms};
    });
    const auto target = targetOf(server);
    std::vector<std::thread> threads;
    std::atomic<int> correct{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string who = std::to_string(t) + "-" + std::to_string(i);
                const auto map = detail::callMap(target, Operation::read, JsonValue{{"who", who}}.dump(), "");
                if (map == StringMap{{"who", who}}) ++correct;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 8 threads × 5 calls = 40 replies, each matched to the call that made it.
    EXPECT_EQ(correct.load(), 40);
}

TEST_F(ServiceCall, ManyNonBlockingCallsCompleteOnceEachOnTheDeliveryThread) {
    server.handle(testing::pathOf(wire::Operation::read), [](const testing::Request& r) {
        return Reply{200, JsonValue{{"d", "id|" + JsonValue::parse(r.body)["id"].get<std::string>()}}.dump()};
    });
    const auto target = targetOf(server);
    constexpr int kCalls = 400;
    // One counter per call id, so a reply delivered twice or to the wrong completion shows up.
    std::vector<std::atomic<int>> seen(kCalls);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    testing::Counter done;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(detail::callMapAsync(target, Operation::read, JsonValue{{"id", std::to_string(i)}}.dump(), "",
                                         [&, i](const JsonValue& j) {
                                             if (j == JsonValue{{"id", std::to_string(i)}}) ++seen[i];
                                             {
                                                 std::lock_guard lock(mutex);
                                                 threads.insert(std::this_thread::get_id());
                                             }
                                             done.add();
                                         }));
    }
    ASSERT_TRUE(done.waitFor(kCalls, 60s));
    // No 401st completion arrives in a further 300 ms, so none ran twice.
    EXPECT_FALSE(done.waitFor(kCalls + 1, 300ms));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    // Every completion ran on one thread, and the next line checks it was not the test's own.
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(ServiceCall, BlockingCallInsideACompletionReturns) {
    const auto target = targetOf(server);
    testing::Counter done;
    std::atomic<bool> inner{false};
    detail::callBoolAsync(target, Operation::write, std::string("{}"), [&](bool) {
        // A blocking call made on the delivery thread still gets its reply.
        inner = detail::callBool(target, Operation::write, std::string("{}"));
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_TRUE(inner.load());
}

// A completion that starts a call and then waits on a blocking one: the first is on the wire
// before the wait, so the service can see it while answering the second.
TEST_F(ServiceCall, ACallStartedInACompletionGoesOutBeforeABlockingCallThere) {
    const auto target = targetOf(server);
    auto sent = std::make_shared<std::atomic<bool>>(false);
    server.handle(testing::pathOf(wire::Operation::sendMessage), [sent](const testing::Request&) {
        sent->store(true);
        return Reply{200, R"({"d":true})"};
    });
    server.handle(testing::pathOf(wire::Operation::receiveMessage), [sent](const testing::Request&) {
        // Answers true only if the sendMessage call arrived while this one was waiting, up to 5 s.
        const bool seen = testing::waitUntil([&] { return sent->load(); }, 5s);
        return Reply{200, seen ? R"({"d":true})" : R"({"d":false})"};
    });
    testing::Counter done;
    std::atomic<bool> inner{false};
    detail::callBoolAsync(target, Operation::write, std::string("{}"), [&](bool) {
        // Started with no completion; it must be on the wire before the blocking call below waits.
        detail::callBoolAsync(target, Operation::sendMessage, std::string("{}"), nullptr);
        inner = detail::callBool(target, Operation::receiveMessage, std::string("{}"));
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_TRUE(inner.load());
}

TEST_F(ServiceCall, ACompletionThatThrowsDoesNotStopDelivery) {
    const auto target = targetOf(server);
    testing::Counter done;
    detail::callBoolAsync(target, Operation::write, std::string("{}"), [](bool) { throw std::runtime_error("app"); });
    // This completion running after the one that threw shows delivery went on.
    detail::callBoolAsync(target, Operation::write, std::string("{}"), [&](bool) { done.add(); });
    detail::callBoolAsync(target, Operation::write, std::string("{}"), nullptr);  // no completion: still sent
    EXPECT_TRUE(done.waitFor(1));
    // All three requests reach the server, the one without a completion included.
    EXPECT_TRUE(server.waitForRequests(3, 10s));
}

// The static peer and target stay alive until exit; 50 non-blocking calls and one detached
// blocking call, with 30.0 as their timeout, wait on the silent peer, and the process exits while
// they are pending.
[[noreturn]] void exitWithCallsInFlight() {
    static const testing::SilentPeer peer;
    static const auto target = targetOf(peer.origin(), "", 30.0);
    for (int i = 0; i < 50; ++i) detail::callBoolAsync(target, Operation::write, std::string("{}"), [](bool) {});
    std::thread([] { detail::callBool(target, Operation::write, std::string("{}")); }).detach();
    peer.waitForConnection(10s);
    std::exit(0);
}

TEST(ServiceCallFaults, ProcessExitsCleanlyWithCallsInFlight) {
    // The threadsafe style re-executes the test binary for the child, so it starts without the
    // server threads of earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithCallsInFlight(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
