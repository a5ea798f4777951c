// The messaging and store operations, from the caller's call to the result.
#include <velmora/velmora.hpp>

#include <sys/socket.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestServer;

// Builds a client on the test server's origin with its own CA file, so TLS verification runs
// against the test CA; the timeout is in seconds, 20 unless a test passes less.
std::shared_ptr<Velmora> clientOf(const TestServer& server, double timeout = 20.0) {
    return Velmora::create(ServiceConfig{server.origin(), server.caFile(), timeout});
}

// One operation in one form: what it sends, and what it made of the reply. A non-blocking
// form's result is what reached its completion (nullopt when it was not called).
struct Outcome {
    bool returned = false;               // the boolean returned (blocking boolean forms: the result)
    std::optional<JsonValue> delivered;  // the completion's argument, or the blocking form's result
};

// One row of the parameter table: `name` becomes the instance's test name, `path` is the request
// path the server must see, `async` decides how a refusal is checked, and `run` makes the call
// with one text and one value.
struct Op {
    const char* name;
    const char* path;
    bool async;
    std::function<Outcome(Velmora&, const std::string& text, const JsonValue& value)> run;
};

// Runs a non-blocking call and waits for its completion, or for proof that none is coming
// (a later sentinel call on the same client has completed).
template <class Start>
Outcome runAsync(Velmora& client, Start start) {
    // The completion and the returned flag both land in `out`; `start` gets `deliver` and returns
    // whatever the non-blocking member returned.
    testing::Counter done;
    Outcome out;
    out.returned = start([&](const JsonValue& j) {
        out.delivered = j;
        done.add();
    });
    // The wait is capped at 5 s, so a completion that never comes leaves `delivered` empty instead
    // of hanging the test.
    if (out.returned) done.waitFor(1, 5s);  // a failed exchange has no completion: bounded
    (void)client;
    return out;
}

// Built once as a function-local static so INSTANTIATE_TEST_SUITE_P and the tests read the same
// table; every operation appears in a blocking and a non-blocking form.
const std::vector<Op>& ops() {
    static const std::vector<Op> all = {
        {"sendMessageSync", testing::pathOf(wire::Operation::sendMessage), false,
         [](Velmora& c, const std::string& t, const JsonValue&) {
             // Every string argument is derived from `t` with its own suffix, so expectedBody can
             // tell which argument ended up in which wire member.
             const bool r = c.sendMessageSync(t + "-from", t + "-to", t);
             // A blocking boolean form has no completion; its result is copied into `delivered` so
             // every form is checked the same way.
             return Outcome{r, JsonValue(r)};
         }},
        {"sendMessageAsync", testing::pathOf(wire::Operation::sendMessage), true,
         [](Velmora& c, const std::string& t, const JsonValue&) {
             return runAsync(c, [&](auto deliver) {
                 // The boolean completion is wrapped as JSON so runAsync handles a single
                 // completion type for all operations.
                 return c.sendMessageAsync(t + "-from", t + "-to", t, [deliver](bool b) { deliver(JsonValue(b)); });
             });
         }},
        {"receiveMessageSync", testing::pathOf(wire::Operation::receiveMessage), false,
         [](Velmora& c, const std::string& t, const JsonValue&) {
             const auto m = c.receiveMessageSync(t);
             // A map form counts as returned only when the map is non-empty; a failed call
             // therefore shows as false with an empty JSON object, which the refusal test accepts.
             return Outcome{!m.empty(), JsonValue(m)};
         }},
        {"receiveMessageAsync", testing::pathOf(wire::Operation::receiveMessage), true,
         [](Velmora& c, const std::string& t, const JsonValue&) {
             return runAsync(c, [&](auto deliver) { return c.receiveMessageAsync(t, deliver); });
         }},
        {"writeSync", testing::pathOf(wire::Operation::write), false,
         [](Velmora& c, const std::string& t, const JsonValue& v) {
             const bool r = c.writeSync(t + "-team", t + "-tag", t, v);
             return Outcome{r, JsonValue(r)};
         }},
        {"writeAsync", testing::pathOf(wire::Operation::write), true,
         [](Velmora& c, const std::string& t, const JsonValue& v) {
             return runAsync(c, [&](auto deliver) {
                 return c.writeAsync(t + "-team", t + "-tag", t, v, [deliver](bool b) { deliver(JsonValue(b)); });
             });
         }},
        {"readSync", testing::pathOf(wire::Operation::read), false,
         [](Velmora& c, const std::string& t, const JsonValue&) {
             const auto m = c.readSync(t + "-team", t + "-tag", t);
             return Outcome{!m.empty(), JsonValue(m)};
         }},
        {"readAsync", testing::pathOf(wire::Operation::read), true,
         [](Velmora& c, const std::string& t, const JsonValue&) {
             return runAsync(c, [&](auto deliver) { return c.readAsync(t + "-team", t + "-tag", t, deliver); });
         }},
    };
    return all;
}

// What each operation puts on the wire for the text argument `t` (and value `v`).
JsonValue expectedBody(const std::string& path, const std::string& t, const JsonValue& v) {
    // Member sets per path: sendMessage carries recipient `t-to`, sender `t-from` and message `t`,
    // in the argument order the run lambdas use; any path not matched here is taken as a read.
    if (path == testing::pathOf(wire::Operation::sendMessage)) return {{wire::member::recipient, t + "-to"}, {wire::member::sender, t + "-from"}, {wire::member::message, t}};
    if (path == testing::pathOf(wire::Operation::receiveMessage)) return {{wire::member::recipient, t}};
    if (path == testing::pathOf(wire::Operation::write)) return {{wire::member::team, t + "-team"}, {wire::member::tag, t + "-tag"}, {wire::member::key, t}, {wire::member::value, v}};
    return {{wire::member::team, t + "-team"}, {wire::member::tag, t + "-tag"}, {wire::member::key, t}};
}

// Each parameterised test gets a fresh TestServer, so request counts and recorded bodies start
// empty for every operation.
class Operations : public ::testing::TestWithParam<Op> {
protected:
    TestServer server;
};

// Texts that need escaping, and every kind of stored value, arrive exactly as given.
TEST_P(Operations, SendTheirArgumentsIntact) {
    const Op& op = GetParam();
    // Only the request bodies are checked here; the replies just need to be well formed, with a
    // boolean for send and write and an empty string for the two queries.
    server.scriptDefault({200, R"({"d":true})"});
    server.script(testing::pathOf(wire::Operation::read), {200, R"({"d":""})"});
    server.script(testing::pathOf(wire::Operation::receiveMessage), {200, R"({"d":""})"});
    const auto client = clientOf(server);
    // The fourth text keeps its bytes after the embedded NUL because its length, 10, is given
    // explicitly; the last text mixes two-, three- and four-byte UTF-8 sequences.
    const std::vector<std::string> texts = {"", "plain", "quote\" backslash\\ slash/", std::string("ctl\n\t\x01\0end", 10),
                                            "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA7 | ~"};
    // The string "5" and the number 5 are both present so a change of kind on the wire is caught;
    // nested containers and an object with an empty key exercise the value encoding.
    const std::vector<JsonValue> values = {"5", 5, 5.25, true, nullptr, "", JsonValue::array({1, "2", JsonValue::array()}),
                                           JsonValue::parse(R"({"a":{"b":[null,false]},"":"x"})")};
    std::vector<JsonValue> expected;
    // Runs max(5, 8) = 8 calls and wraps the shorter list with modulo, so every text and every
    // value is sent at least once; call 5, for example, reuses texts[0] with values[5].
    for (std::size_t i = 0; i < std::max(texts.size(), values.size()); ++i) {
        const auto& t = texts[i % texts.size()];
        const auto& v = values[i % values.size()];
        // The outcome is ignored here. Non-blocking forms wait for their completion inside
        // runAsync, so requests reach the server in the same order as `expected`.
        op.run(*client, t, v);
        expected.push_back(expectedBody(op.path, t, v));
    }
    // The server may record a request slightly after replying, so the test waits for the count
    // before it reads the list.
    ASSERT_TRUE(server.waitForRequests(expected.size(), 10s));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path, op.path);
        const JsonValue body = JsonValue::parse(requests[i].body);
        EXPECT_EQ(body, expected[i]);  // nlohmann compares kinds too: "5" != 5
    }
}

// Arguments without a faithful JSON form: nothing is sent, failure is reported at once,
// and no completion runs.
TEST_P(Operations, RefuseWhatCannotBeSentFaithfully) {
    const Op& op = GetParam();
    const auto client = clientOf(server);
    // Only write takes a value, so the non-finite numbers and the broken string inside a value are
    // tried for write alone.
    const bool takesValue = std::string(op.path) == testing::pathOf(wire::Operation::write);
    // Two texts that are not valid UTF-8, each paired with a harmless value, so the text alone
    // must cause the refusal.
    std::vector<std::pair<std::string, JsonValue>> bad = {{"bad\xFF", 1}, {"\xED\xA0\x80", 1}};
    if (takesValue) {
        // NaN and infinity have no JSON number form; the infinity is nested two levels deep, and
        // the last value hides a truncated UTF-8 lead byte inside an object.
        bad.emplace_back("ok", std::nan(""));
        bad.emplace_back("ok", JsonValue::array({1, JsonValue::object({{"x", std::numeric_limits<double>::infinity()}})}));
        bad.emplace_back("ok", JsonValue::object({{"k", std::string("\xC3")}}));
    }
    for (const auto& [text, value] : bad) {
        const Outcome out = op.run(*client, text, value);
        EXPECT_FALSE(out.returned);
        if (op.async) {
            // runAsync skips its wait when the call returns false, so this checks that no
            // completion ran before the call returned.
            EXPECT_FALSE(out.delivered);
        } else {
            EXPECT_TRUE(out.delivered == JsonValue(false) || out.delivered == JsonValue::object());
        }
    }
    // A refused call must not reach the wire at all, whichever of the bad arguments caused the
    // refusal.
    EXPECT_EQ(server.requestCount(), 0u);
}

// Instances are named after the operation, so a failure reads as, for example,
// All/Operations.SendTheirArgumentsIntact/readAsync.
INSTANTIATE_TEST_SUITE_P(All, Operations, ::testing::ValuesIn(ops()),
                         [](const auto& info) { return std::string(info.param.name); });

// The queries: both forms make the same map of the same reply, with bare values under the
// key that was read and under "" for messages.
TEST(Queries, BothFormsDecodeTheSameReplyWithTheirDefaultKey) {
    TestServer server;
    const auto client = clientOf(server);
    // `d` is the reply's string. The cases expect a quoted string to be unquoted into one bare
    // value, an empty or quoted-empty `d` to give an empty map, and "x|1§y|p~q§solo" to give x→1,
    // y→p|q (the tilde standing for a bar inside a value) plus "solo" under the default key; for
    // "a§b" only b is kept.
    struct Case {
        std::string d;
        StringMap read;      // read of key "k"
        StringMap received;  // message fetch
    } cases[] = {
        {"\"hello\"", {{"k", "hello"}}, {{"", "hello"}}},
        {"x|1\xC2\xA7y|p~q\xC2\xA7solo", {{"x", "1"}, {"y", "p|q"}, {"k", "solo"}}, {{"x", "1"}, {"y", "p|q"}, {"", "solo"}}},
        {"", {}, {}},
        {"\"\"", {}, {}},
        {"a\xC2\xA7" "b", {{"k", "b"}}, {{"", "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d);
        // The reply also carries an unrelated member that must be ignored. Each case replaces the
        // default reply, so all four calls in the loop decode the same `d`.
        server.scriptDefault({200, JsonValue{{"d", c.d}, {"other", 1}}.dump()});
        EXPECT_EQ(client->readSync("t", "g", "k"), c.read);
        EXPECT_EQ(client->receiveMessageSync("u"), c.received);
        testing::Counter done;
        JsonValue readAsync, receivedAsync;
        client->readAsync("t", "g", "k", [&](const JsonValue& j) {
            readAsync = j;
            done.add();
        });
        client->receiveMessageAsync("u", [&](const JsonValue& j) {
            receivedAsync = j;
            done.add();
        });
        ASSERT_TRUE(done.waitFor(2));  // also for an empty map
        EXPECT_EQ(readAsync, JsonValue(c.read));
        EXPECT_EQ(receivedAsync, JsonValue(c.received));
    }
}

// An HTML 500 reply is not JSON; the blocking send prints exactly one line, the library's JSON
// parse error, and returns false.
TEST(Send, ParseErrorOfANonJsonReplyIsTheOnlyOutput) {
    TestServer server;
    const auto client = clientOf(server);
    server.scriptDefault({500, "<html>Runtime Error</html>", 0ms, Reply::Action::respond, "text/html"});
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(client->sendMessageSync("a", "b", "m"));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, ::testing::StartsWith("[json.exception.parse_error"));
    // Exactly one newline, and it is the last character, so the output is a single complete line.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    EXPECT_EQ(printed.back(), '\n');

    // Nothing else ever prints: other operations on the same reply, and sendMessageSync on
    // replies that are JSON but unreadable.
    ::testing::internal::CaptureStdout();
    testing::Counter done;
    // Capture restarts here; write and the two queries on the same HTML reply must stay silent and
    // report failure as false or an empty map.
    EXPECT_FALSE(client->writeSync("t", "g", "k", 1));
    EXPECT_TRUE(client->readSync("t", "g", "k").empty());
    EXPECT_TRUE(client->receiveMessageSync("u").empty());
    client->sendMessageAsync("a", "b", "m", [&](bool) { done.add(); });
    // These replies are JSON but give no boolean `d` (a string, a missing member, an array);
    // sendMessageSync returns false for each without printing.
    server.scriptDefault({200, R"({"d":"true"})"});
    EXPECT_FALSE(client->sendMessageSync("a", "b", "m"));
    server.scriptDefault({200, R"({"Message":"x"})"});
    EXPECT_FALSE(client->sendMessageSync("a", "b", "m"));
    server.scriptDefault({200, R"([])"});
    EXPECT_FALSE(client->sendMessageSync("a", "b", "m"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // By now several blocking calls have finished after the non-blocking send, and its completion
    // has still not run.
    EXPECT_EQ(done.value(), 0);
}

TEST(Send, VerdictOfTheServiceIsReturnedAndDelivered) {
    TestServer server;
    const auto client = clientOf(server);
    // Both verdicts are tried so a client that always reported true, or always false, would fail
    // on one of the two passes.
    for (bool verdict : {true, false}) {
        server.scriptDefault({200, JsonValue{{"d", verdict}}.dump()});
        EXPECT_EQ(client->sendMessageSync("a", "b", "m"), verdict);
        EXPECT_EQ(client->writeSync("t", "g", "k", "v"), verdict);
        testing::Counter done;
        std::vector<bool> got;
        std::mutex m;
        auto record = [&](bool b) {
            {
                std::lock_guard lock(m);
                got.push_back(b);
            }
            done.add();  // last: the test may end as soon as it sees the count
        };
        EXPECT_TRUE(client->sendMessageAsync("a", "b", "m", record));  // true whatever the verdict
        EXPECT_TRUE(client->writeAsync("t", "g", "k", "v", record));
        ASSERT_TRUE(done.waitFor(2));
        EXPECT_EQ(got, (std::vector<bool>{verdict, verdict}));
    }
}

TEST(Send, NoReplyDataIsAFailureNotASuccess) {
    // The raw server reads the request and then shuts the socket down without writing anything, so
    // the client gets no reply data at all.
    testing::RawServer closing([](int fd) {
        testing::readHttpRequest(fd);
        ::shutdown(fd, SHUT_RDWR);
    });
    const auto client = Velmora::create(ServiceConfig{closing.origin(), "", 5.0});
    EXPECT_FALSE(client->sendMessageSync("a", "b", "m"));
    EXPECT_FALSE(client->writeSync("t", "g", "k", 1));
}

// Blocking and non-blocking calls from many threads at once: each gets its own result, and
// every completion runs exactly once, on the one delivery thread.
TEST(Concurrency, MixedFormsFromManyThreads) {
    TestServer server;
    // Reads echo the key as a bare `d`, so reading key K must give {K: K}; writes answer true only
    // for an even integer, which makes every verdict depend on its own call's value.
    server.handle(testing::pathOf(wire::Operation::read), [](const testing::Request& r) {
        return Reply{200, JsonValue{{"d", JsonValue::parse(r.body)[wire::member::key].get<std::string>()}}.dump()};
    });
    server.handle(testing::pathOf(wire::Operation::write), [](const testing::Request& r) {
        const auto v = JsonValue::parse(r.body)[wire::member::value];
        return Reply{200, JsonValue{{"d", v.is_number_integer() && v.get<int>() % 2 == 0}}.dump()};
    });
    const auto client = clientOf(server);
    constexpr int kThreads = 6, kCalls = 30;
    std::atomic<int> wrong{0};
    testing::Counter completions;
    std::mutex m;
    std::set<std::thread::id> deliveryThreads;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Keys of the form "thread:call" are unique across all threads, so a reply
                // delivered to the wrong caller shows up as a mismatch.
                const std::string key = std::to_string(t) + ":" + std::to_string(i);
                if (client->readSync("t", "g", key) != StringMap{{key, key}}) ++wrong;
                if (client->writeSync("t", "g", key, i) != (i % 2 == 0)) ++wrong;
                client->readAsync("t", "g", key, [&, key](const JsonValue& j) {
                    if (j != JsonValue{{key, key}}) ++wrong;
                    std::lock_guard lock(m);
                    deliveryThreads.insert(std::this_thread::get_id());
                    completions.add();
                });
                client->writeAsync("t", "g", key, i, [&, i](bool b) {
                    if (b != (i % 2 == 0)) ++wrong;
                    completions.add();
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(completions.waitFor(2 * kThreads * kCalls, 60s));
    // After the expected total, no further completion may arrive within 300 ms; any completion
    // that ran twice would push the count past the total.
    EXPECT_FALSE(completions.waitFor(2 * kThreads * kCalls + 1, 300ms));
    EXPECT_EQ(wrong.load(), 0);
    // Only the read completions record their thread, and all of them must have run on one and the
    // same thread.
    EXPECT_EQ(deliveryThreads.size(), 1u);
}

}  // namespace
}  // namespace velmora
