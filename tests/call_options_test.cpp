// Calls an application bounds, cancels and retries: deadlines against a trickling server,
// stop tokens in both forms, retries with their budget, refusals the service marks, texts
// the record format would alter, and timers that report their failed ticks.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include <velmora/velmora.hpp>

#include "client/outcome.hpp"
#include "client/retry.hpp"
#include "support/paths.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "wire/records.hpp"
#include "wire/reply.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace vt = velmora::testing;

constexpr const char* kRead = vt::pathOf(wire::Operation::read);
constexpr const char* kSend = vt::pathOf(wire::Operation::sendMessage);

// Generous: the machine is shared. "Promptly" is what a call without its bound would not
// do: each server below would keep it for many seconds.
constexpr auto kPrompt = 1500ms;

// A read in the blocking form or the `done` form, with the time it took.
struct Timed {
    Result<StringMap> outcome;
    Clock::duration took;
};

Timed readIn(bool doneForm, Velmora& client, const CallOptions& options) {
    const auto start = Clock::now();
    if (!doneForm) {
        auto outcome = client.read("t", "g", "k", options);
        return {std::move(outcome), Clock::now() - start};
    }
    std::promise<Result<StringMap>> promise;
    client.read("t", "g", "k", [&](Result<StringMap> r) { promise.set_value(std::move(r)); }, options);
    auto outcome = promise.get_future().get();
    return {std::move(outcome), Clock::now() - start};
}

class Forms : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(CallOptions, Forms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "done" : "blocking"; });

// A reply that keeps moving (one byte every 200 ms) never trips requestTimeout; the deadline
// ends the call, the connection is not used again, and the next call works.
TEST_P(Forms, DeadlineEndsACallAgainstATricklingServer) {
    vt::TestServer server;
    server.script(kRead, {.body = std::string(200, ' ') + R"({"d":"x"})", .delay = 200ms,
                          .action = vt::Reply::Action::dripBody});
    const auto client = Velmora::create({server.origin(), server.caFile(), 2.0});
    // Long enough for the request to go out first in a sanitizer build, where a handshake
    // can take a second.
    const auto t = readIn(GetParam(), *client, {.deadline = 3000ms});
    ASSERT_FALSE(t.outcome);
    EXPECT_EQ(t.outcome.error().code, Errc::deadline) << t.outcome.error().message;
    EXPECT_TRUE(t.outcome.error().requestSent);
    EXPECT_NE(t.outcome.error().message.find("may have reached the service"), std::string::npos);
    EXPECT_GE(t.took, 2900ms);
    EXPECT_LT(t.took, 3000ms + kPrompt);

    server.script(kRead, {.body = R"({"d":"fine"})"});
    const auto next = readIn(GetParam(), *client, {});
    ASSERT_TRUE(next.outcome) << next.outcome.error().message;
    EXPECT_EQ(*next.outcome, (StringMap{{"k", "fine"}}));
    EXPECT_EQ(server.connections(), 2u) << "the cut-off connection carried another call";
}

TEST_P(Forms, StopEndsACallInFlightPromptly) {
    vt::TestServer server;
    server.script(kRead, {.action = vt::Reply::Action::stall});
    const auto client = Velmora::create({server.origin(), server.caFile(), 30.0});
    std::stop_source stop;
    std::thread stopper([&] {
        server.waitForRequests(1, 10s);
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    const auto t = readIn(GetParam(), *client, {.stop = stop.get_token()});
    stopper.join();
    ASSERT_FALSE(t.outcome);
    EXPECT_EQ(t.outcome.error().code, Errc::cancelled) << t.outcome.error().message;
    EXPECT_TRUE(t.outcome.error().requestSent);
    EXPECT_LT(t.took, 100ms + kPrompt + 1s);
    server.stop();
}

TEST_P(Forms, AStopRequestedBeforeTheCallSendsNothing) {
    vt::TestServer server;
    const auto client = Velmora::create({server.origin(), server.caFile(), 30.0});
    std::stop_source stop;
    stop.request_stop();
    const auto t = readIn(GetParam(), *client, {.stop = stop.get_token()});
    ASSERT_FALSE(t.outcome);
    EXPECT_EQ(t.outcome.error().code, Errc::cancelled);
    EXPECT_FALSE(t.outcome.error().requestSent);
    EXPECT_NE(t.outcome.error().message.find("nothing was sent"), std::string::npos);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requestCount(), 0u);
}

// A listener on `port` that starts after `after` and answers every request with `body`.
class LateServer {
public:
    LateServer(int port, std::chrono::milliseconds after, std::string body)
        : thread_([this, port, after, body = std::move(body)] {
              std::this_thread::sleep_for(after);
              const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
              const int on = 1;
              ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
              sockaddr_in address{};
              address.sin_family = AF_INET;
              address.sin_port = htons(static_cast<std::uint16_t>(port));
              address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
                  ::close(fd);
                  return;
              }
              listening_ = true;
              while (!stopping_) {
                  timeval wait{0, 50'000};
                  fd_set set;
                  FD_ZERO(&set);
                  FD_SET(fd, &set);
                  if (::select(fd + 1, &set, nullptr, nullptr, &wait) <= 0) continue;
                  const int client = ::accept(fd, nullptr, nullptr);
                  if (client < 0) continue;
                  if (vt::readHttpRequest(client)) {
                      const std::string reply =
                          "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                  }
                  ::close(client);
              }
              ::close(fd);
          }) {}
    ~LateServer() {
        stopping_ = true;
        thread_.join();
    }
    bool listening() const { return listening_; }

private:
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listening_{false};
    std::thread thread_;
};

int portOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

TEST_P(Forms, RetriesUntilARefusingServiceComesBack) {
    const std::string origin = vt::closedOrigin();
    LateServer late(portOf(origin), 200ms, R"({"d":"back"})");
    const auto client = Velmora::create({origin, "", 5.0});
    // The budget allows five retries in a row; waits of these bounds make them last past
    // the outage but for a chance well under one in a thousand.
    const auto t = readIn(GetParam(), *client,
                          {.deadline = 20s, .retry = {.maxAttempts = 40, .initialBackoff = 150ms, .maxBackoff = 600ms}});
    ASSERT_TRUE(t.outcome) << t.outcome.error().message;
    EXPECT_EQ(*t.outcome, (StringMap{{"k", "back"}}));
    EXPECT_TRUE(late.listening());
}

TEST(CallOptions, WithoutARetryPolicyACallIsOneAttempt) {
    const auto client = Velmora::create({vt::closedOrigin(), "", 5.0});
    const auto outcome = client->read("t", "g", "k");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, Errc::connect);
    EXPECT_FALSE(outcome.error().requestSent);
}

// Which failures are tried again: only those after which a second request cannot do what
// the first did, or where doing it twice is harmless.
TEST(CallOptions, RetriesOnlyWhatIsSafe) {
    vt::TestServer server;
    std::atomic<int> reads{0};
    server.handle(kRead, [&](const vt::Request&) {
        return ++reads <= 2 ? vt::Reply{.status = 503, .body = R"({"Message":"busy"})"} : vt::Reply{.body = R"({"d":"ok"})"};
    });
    const CallOptions retrying{.retry = {.maxAttempts = 4, .initialBackoff = 10ms, .maxBackoff = 20ms}};
    {
        const auto client = Velmora::create({server.origin(), server.caFile(), 5.0});
        const auto read = client->read("t", "g", "k", retrying);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(reads.load(), 3);
    }
    // A send whose reply was lost is not sent again by a service that does not store ids
    // (the client asks once, with a read, whether it does); a read is.
    server.script(kSend, {.action = vt::Reply::Action::closeAfterHeaders});
    server.script(kRead, {.body = R"({"d":""})"});
    const auto client = Velmora::create({server.origin(), server.caFile(), 5.0});
    const std::size_t before = server.requestCount();
    const auto sent = client->sendMessage("a", "b", "once", retrying);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().requestSent);
    EXPECT_EQ(server.requestCount(), before + 2);
    EXPECT_FALSE(client->sendMessage("a", "b", "twice", retrying));
    EXPECT_EQ(server.requestCount(), before + 3);
    server.script(kRead, {.action = vt::Reply::Action::closeAfterHeaders});
    const auto read = client->read("t", "g", "k", retrying);
    ASSERT_FALSE(read);
    EXPECT_EQ(server.requestCount(), before + 3 + 4);
    // A refusal is not retried.
    server.script(kRead, {.status = 500, .body = R"({"Message":"no"})"});
    const std::size_t beforeRefusal = server.requestCount();
    EXPECT_EQ(client->read("t", "g", "k", retrying).error().code, Errc::httpStatus);
    EXPECT_EQ(server.requestCount(), beforeRefusal + 1);
}

// Each client's calls share one budget: against a service that keeps failing, retries stop
// once it is half spent, and first attempts go on.
TEST(CallOptions, TheRetryBudgetStopsHammeringAFailingService) {
    vt::TestServer server;
    server.script(kRead, {.status = 503, .body = R"({"Message":"down"})"});
    const auto client = Velmora::create({server.origin(), server.caFile(), 5.0});
    const CallOptions retrying{.retry = {.maxAttempts = 5, .initialBackoff = 1ms, .maxBackoff = 2ms}};
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(client->read("t", "g", "k", retrying));
    // 10 first attempts and the retries the budget allowed (5 tokens), not 50.
    EXPECT_LE(server.requestCount(), 16u);
    EXPECT_GE(server.requestCount(), 10u);
}

// A wait between attempts never runs past the deadline, and a stop ends it.
TEST_P(Forms, DeadlineAndStopBoundTheWaitsBetweenAttempts) {
    const auto client = Velmora::create({vt::closedOrigin(), "", 5.0});
    const CallOptions slow{.deadline = 800ms, .retry = {.maxAttempts = 1000, .initialBackoff = 300ms, .maxBackoff = 300ms}};
    const auto t = readIn(GetParam(), *client, slow);
    ASSERT_FALSE(t.outcome);
    EXPECT_LT(t.took, 800ms + kPrompt);

    // A client of its own: the first part spent much of the other's retry budget.
    const auto fresh = Velmora::create({vt::closedOrigin(), "", 5.0});
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto cancelled = readIn(GetParam(), *fresh,
                                  {.stop = stop.get_token(), .retry = {.maxAttempts = 1000, .initialBackoff = 10s, .maxBackoff = 10s}});
    stopper.join();
    ASSERT_FALSE(cancelled.outcome);
    EXPECT_EQ(cancelled.outcome.error().code, Errc::cancelled) << cancelled.outcome.error().message;
    EXPECT_FALSE(cancelled.outcome.error().requestSent);
    EXPECT_LT(cancelled.took, 300ms + kPrompt);
}

TEST(CallOptions, BackoffDoublesUpToItsCapAndRetriesOnlySafeFailures) {
    const RetryPolicy policy{.maxAttempts = 10, .initialBackoff = 100ms, .maxBackoff = 1000ms};
    EXPECT_EQ(detail::backoffBound(policy, 1), 100ms);
    EXPECT_EQ(detail::backoffBound(policy, 2), 200ms);
    EXPECT_EQ(detail::backoffBound(policy, 4), 800ms);
    EXPECT_EQ(detail::backoffBound(policy, 5), 1000ms);
    EXPECT_EQ(detail::backoffBound(policy, 500), 1000ms);
    EXPECT_EQ(detail::backoffBound({.initialBackoff = std::chrono::milliseconds::max(),
                                    .maxBackoff = std::chrono::milliseconds::max()}, 60),
              std::chrono::milliseconds::max());

    struct Case {
        Error error;
        bool repeatable;
        bool retried;
    };
    const auto sent = [](Errc code, bool requestSent) {
        Error error{code, "", 0};
        error.requestSent = requestSent;
        return error;
    };
    const Case cases[] = {
        {{Errc::connect, "", 0}, false, true},
        {{Errc::resolve, "", 0}, false, true},
        {sent(Errc::transport, false), false, true},
        {sent(Errc::transport, true), false, false},
        {sent(Errc::transport, true), true, true},
        {sent(Errc::timeout, true), false, false},
        {sent(Errc::timeout, true), true, true},
        {{Errc::httpStatus, "", 503}, false, true},
        {{Errc::unavailable, "", 503}, false, true},
        {{Errc::unavailable, "", 500}, true, false},
        {{Errc::httpStatus, "", 500}, true, false},
        {{Errc::tls, "", 0}, true, false},
        {{Errc::denied, "", 500}, true, false},
        {{Errc::quotaExceeded, "", 500}, true, false},
        {{Errc::cancelled, "", 0}, true, false},
        {{Errc::deadline, "", 0}, true, false},
        {{Errc::malformedReply, "", 200}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::retryable(c.error, c.repeatable), c.retried)
            << to_string(c.error.code) << " " << c.error.httpStatus << " sent " << c.error.requestSent;
    }
}

// Refusals: the marked kinds get their codes, an unmarked one stays httpStatus; the
// service's words are the reason either way.
TEST(CallOptions, MarkedRefusalsGetTheirCodesAndReasons) {
    struct Case {
        const char* body;
        int status;
        Errc code;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"Message":"not yours","ExceptionType":"AccessDeniedException"})", 500, Errc::denied, "not yours"},
        {R"({"ExceptionType":"QuotaExceededException","Message":"full"})", 500, Errc::quotaExceeded, "full"},
        {R"({"Message":"store down","ExceptionType":"ServiceUnavailableException"})", 500, Errc::unavailable,
         "store down"},
        {R"({"Message":"stopping","ExceptionType":"ServiceUnavailableException"})", 503, Errc::unavailable, "stopping"},
        {R"({"Message":"boom"})", 500, Errc::httpStatus, "boom"},
        {R"({"Message":"boom","ExceptionType":"System.InvalidOperationException"})", 500, Errc::httpStatus, "boom"},
        {R"({"Message":7,"ExceptionType":["AccessDeniedException"]})", 500, Errc::httpStatus, ""},
        {R"({"x":{"Message":"inner","ExceptionType":"AccessDeniedException"}})", 500, Errc::httpStatus, ""},
        {"not json", 500, Errc::httpStatus, ""},
    };
    const detail::CallSite site{"https://h", wire::Operation::read, 5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto outcome = detail::readMapOutcome(site, c.status, c.body, wire::readEnvelope(c.body), "k");
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, c.code) << outcome.error().message;
        EXPECT_EQ(outcome.error().reason, c.reason);
        EXPECT_EQ(outcome.error().httpStatus, c.status);
        EXPECT_TRUE(outcome.error().requestSent);
    }
    // A long reason is cut before a character, never inside one.
    std::string longReason;
    for (int i = 0; i < 1000; ++i) longReason += "\xC3\xA9";
    const std::string body = R"({"Message":")" + longReason + R"("})";
    const auto envelope = wire::readEnvelope(body);
    EXPECT_LE(envelope.refusal.message.size(), wire::kMaxRefusalText);
    EXPECT_EQ(envelope.refusal.message.size() % 2, 0u);
}

TEST(CallOptions, TextsTheRecordFormatWouldAlterAreNamed) {
    struct Case {
        std::vector<wire::TravellingText> texts;
        const char* why;  // "" when each arrives as sent
    };
    const Case cases[] = {
        {{{"message", "a|b"}}, ""},
        {{{"message", "a~b|c"}}, "the message holds '~', which would arrive as '|'"},
        {{{"message", "a\xC2\xA7" "b"}}, "the message holds '\xC2\xA7', which separates records"},
        {{{"sender", "a~b", true}}, ""},
        {{{"sender", "a|b", true}}, "the sender holds '|'"},
        {{{"sender", "ok", true}, {"message", "\xC2\xA7"}}, "the message holds"},
        {{{"status", "\xC2\xA8\xA7"}}, ""},  // "¨" and a stray byte: not a record separator
    };
    for (const auto& c : cases) {
        const std::span<const wire::TravellingText> texts(c.texts);
        const std::string why = wire::whyAltered(texts, false);
        if (std::string(c.why).empty()) {
            EXPECT_EQ(why, "") << c.texts.front().text;
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
        EXPECT_EQ(wire::whyAltered(texts, true), "");
    }
}

TEST_P(Forms, OutcomeMembersRefuseTextsThatWouldArriveAltered) {
    vt::TestServer server;
    const auto client = Velmora::create({server.origin(), server.caFile(), 5.0});
    std::vector<Result<bool>> outcomes;
    auto run = [&](auto call) {
        if (!GetParam()) {
            outcomes.push_back(call(std::function<void(Result<bool>)>{}));
            return;
        }
        std::promise<Result<bool>> promise;
        call(std::function<void(Result<bool>)>([&](Result<bool> r) { promise.set_value(std::move(r)); }));
        outcomes.push_back(promise.get_future().get());
    };
    auto send = [&](const std::string& from, const std::string& text) {
        run([&](std::function<void(Result<bool>)> done) -> Result<bool> {
            if (!done) return client->sendMessage(from, "b", text);
            client->sendMessage(from, "b", text, std::move(done));
            return false;
        });
    };
    send("a", "a~b|c");
    send("a", "x\xC2\xA7y");
    send("a|b", "fine");
    run([&](std::function<void(Result<bool>)> done) -> Result<bool> {
        if (!done) return client->write("t", "g", "k", JsonValue{{"v", "x~y"}});
        client->write("t", "g", "k", JsonValue{{"v", "x~y"}}, std::move(done));
        return false;
    });
    ASSERT_EQ(outcomes.size(), 4u);
    const char* named[] = {"'~'", "'\xC2\xA7'", "'|'", "'~'"};
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        ASSERT_FALSE(outcomes[i]) << i;
        EXPECT_EQ(outcomes[i].error().code, Errc::invalidArgument) << i;
        EXPECT_NE(outcomes[i].error().message.find(named[i]), std::string::npos) << outcomes[i].error().message;
        EXPECT_FALSE(outcomes[i].error().requestSent);
    }
    const auto status = client->refreshStatus("t", "app", 3, "u", "on~off", false, false);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, Errc::invalidArgument);
    // Nothing was sent but the one read that asks whether the service carries texts exactly
    // (this one does not say it does).
    const std::size_t asked = server.requestCount();
    EXPECT_LE(asked, 1u);
    for (const auto& request : server.requests()) EXPECT_EQ(request.path, kRead);
    // The members that have always sent these still do.
    EXPECT_TRUE(client->sendMessageSync("a", "b", "a~b|c"));
    EXPECT_EQ(server.requestCount(), asked + 1);
}

TEST(CallOptions, AnUnreadableCaFileIsAnInvalidArgumentNamingIt) {
    const vt::TempDir dir;
    const std::string missing = dir.path() + "/no-such-ca.pem";
    const auto client = Velmora::create({"https://127.0.0.1:1", missing, 5.0});
    const auto outcome = client->read("t", "g", "k");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, Errc::invalidArgument);
    EXPECT_NE(outcome.error().message.find(missing), std::string::npos) << outcome.error().message;
}

// Timers that fail report each tick to the client's handler, and go on as before.
TEST(CallOptions, FailedTicksOfEveryTimerAreReported) {
    const auto client = Velmora::create({vt::closedOrigin(), "", 5.0});
    client->setTimeInterval(0.02);
    client->setStatusInterval(0.02);
    std::mutex mutex;
    std::vector<std::pair<std::string, Errc>> reports;
    client->setTimerFailureHandler([&](const TimerFailure& failure) {
        std::lock_guard lock(mutex);
        reports.emplace_back(std::string(failure.timer), failure.error.code);
    });
    std::atomic<int> emptyLists{0};
    client->initUser("t", "app", "u", 3);
    ASSERT_TRUE(client->receiveUsers("t", "app", "u", 3, [&](const JsonValue& users) {
        if (users.empty()) ++emptyLists;
    }));
    ASSERT_TRUE(client->receiveMessages("u", [](const JsonValue&) {}));
    const auto seen = [&](const std::string& timer) {
        std::lock_guard lock(mutex);
        for (const auto& [name, code] : reports) {
            if (name == timer && code == Errc::connect) return true;
        }
        return false;
    };
    EXPECT_TRUE(vt::serveUntil([&] { return seen("initUser") && seen("receiveUsers") && seen("receiveMessages"); }));
    EXPECT_GT(emptyLists.load(), 0);
    client->stopTimers();
    client->setTimerFailureHandler({});
}

}  // namespace
}  // namespace velmora
