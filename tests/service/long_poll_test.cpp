// Held fetches against the real service process over real sockets: a fetch that finds
// nothing waits at the service until a message comes, outlives the idle limit, and does not
// count against the per-client connection cap.

#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/service_process.hpp"
#include "support/test_server.hpp"
#include "wire/protocol.hpp"
#include "wire/reply.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string kConsumer = "0123456789abcdef0123456789abcdef";

struct Fetched {
    int status = 0;
    wire::ExtReply reply;
    std::chrono::milliseconds took{};
};

// One extended fetch on a connection of its own.
Fetched fetch(const std::string& origin, const std::string& recipient, std::int64_t waitMs,
              std::vector<std::string> ack = {}, const std::string& consumer = kConsumer) {
    httplib::Client client(origin);
    client.set_read_timeout(60, 0);
    wire::ReceiveExtension e{consumer, std::move(ack), waitMs, 1000};
    const auto start = SteadyClock::now();
    const auto res = client.Post(std::string(wire::operationPath(wire::Operation::receiveMessage)),
                                 *wire::receiveMessageBody(recipient, &e), "application/json");
    Fetched out;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    if (!res) return out;
    out.status = res->status;
    out.reply = wire::readExtReply(res->body);
    return out;
}

bool send(const std::string& origin, const std::string& from, const std::string& to, const std::string& text) {
    httplib::Client client(origin);
    const auto res = client.Post(std::string(wire::operationPath(wire::Operation::sendMessage)),
                                 *wire::sendMessageBody(from, to, text), "application/json");
    return res && res->status == 200 && wire::readBoolReply(res->body) == true;
}

std::string metrics(const std::string& origin) {
    httplib::Client client(origin);
    const auto res = client.Get("/metrics");
    return res ? res->body : std::string();
}

class LongPoll : public ::testing::Test {
protected:
    TempDir dir;
    std::string db = dir.path() + "/state.db";
};

TEST_F(LongPoll, AHeldFetchIsAnsweredAsSoonAsAMessageIsSent) {
    ServiceProcess service({"--listen", "127.0.0.1:0", "--http", "--db", db});
    const std::string origin = service.origin();
    ASSERT_FALSE(origin.empty()) << service.standardError();
    auto held = std::async(std::launch::async, [&] { return fetch(origin, "bob", 20000); });
    ASSERT_EQ(held.wait_for(1500ms), std::future_status::timeout);  // it waits
    EXPECT_NE(metrics(origin).find("\nvelmora_held_fetches 1\n"), std::string::npos);
    ASSERT_TRUE(send(origin, "anna", "bob", "ciao"));
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    const Fetched got = held.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.reply.version, 1);
    ASSERT_EQ(got.reply.messages.size(), 1u);
    EXPECT_EQ(got.reply.messages[0].text, "ciao");
    EXPECT_LT(got.took, 15s);
    // Acknowledged by the next fetch, which then has nothing to wait for but its bound.
    const Fetched next = fetch(origin, "bob", 0, {got.reply.messages[0].id});
    EXPECT_TRUE(next.reply.messages.empty());
    const std::string scraped = metrics(origin);
    EXPECT_NE(scraped.find("\nvelmora_held_fetches 0\n"), std::string::npos);
    EXPECT_NE(scraped.find("\nvelmora_held_fetches_total 1\n"), std::string::npos);
}

TEST_F(LongPoll, AHeldFetchOutlivesTheIdleLimitAndEndsAtItsWait) {
    ServiceProcess service({"--listen", "127.0.0.1:0", "--http", "--db", db});
    const std::string origin = service.origin();
    ASSERT_FALSE(origin.empty()) << service.standardError();
    // The service closes a connection idle for 5 s; a fetch held for 7 s is not idle.
    const Fetched got = fetch(origin, "bob", 7000);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.reply.version, 1);
    EXPECT_TRUE(got.reply.messages.empty());
    EXPECT_GE(got.took, 6500ms);
    EXPECT_LT(got.took, 20s);
}

TEST_F(LongPoll, HeldFetchesDoNotCountAgainstThePerClientCap) {
    ServiceProcess service(
        {"--listen", "127.0.0.1:0", "--http", "--db", db, "--max-connections-per-client", "2"});
    const std::string origin = service.origin();
    ASSERT_FALSE(origin.empty()) << service.standardError();
    std::vector<std::future<Fetched>> held;
    for (int i = 0; i < 4; ++i) {
        const std::string consumer = std::string(31, 'a') + std::to_string(i);
        held.push_back(std::async(std::launch::async, [&, consumer] { return fetch(origin, "bob", 8000, {}, consumer); }));
        std::this_thread::sleep_for(300ms);  // each held before the next connects
    }
    for (auto& f : held) ASSERT_EQ(f.wait_for(500ms), std::future_status::timeout);
    // Four held and a fifth connection still served; one message wakes them all, one of them
    // leases it and the others wait again for the rest of their time.
    ASSERT_TRUE(send(origin, "anna", "bob", "one"));
    int delivered = 0;
    for (auto& f : held) {
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        const Fetched got = f.get();
        EXPECT_EQ(got.status, 200);
        delivered += static_cast<int>(got.reply.messages.size());
    }
    EXPECT_EQ(delivered, 1);
}

TEST_F(LongPoll, StoppingAnswersHeldFetchesAtOnce) {
    ServiceProcess service({"--listen", "127.0.0.1:0", "--http", "--db", db});
    const std::string origin = service.origin();
    ASSERT_FALSE(origin.empty()) << service.standardError();
    auto held = std::async(std::launch::async, [&] { return fetch(origin, "bob", 20000); });
    ASSERT_EQ(held.wait_for(1000ms), std::future_status::timeout);
    service.signal(SIGTERM);
    ASSERT_EQ(held.wait_for(8s), std::future_status::ready);
    EXPECT_EQ(held.get().status, 200);
    EXPECT_EQ(service.wait(), 0);
}

}  // namespace
}  // namespace velmora::testing
