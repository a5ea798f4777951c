// The exchange observer: the facts of each exchange a client's calls make, for both forms,
// against a real loopback server over real TLS.

#include <mutex>
#include <thread>
#include <vector>

#include <velmora/velmora.hpp>

#include <gtest/gtest.h>

#include "support/test_server.hpp"
#include "support/wait.hpp"
#include "wire/protocol.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestServer;

// What the observer saw, and on which thread.
struct Seen {
    // Guards both vectors, since a call with a done callback runs the observer on the delivery
    // thread while the test thread reads the count.
    std::mutex mutex;
    std::vector<ExchangeReport> reports;
    std::vector<std::thread::id> threads;

    // Appends the report and the thread id under one lock, so reports[i] and threads[i] always
    // describe the same exchange; the lambda captures this, so the Seen must outlive any client
    // given it.
    ExchangeObserver observer() {
        return [this](const ExchangeReport& report) {
            std::lock_guard lock(mutex);
            reports.push_back(report);
            threads.push_back(std::this_thread::get_id());
        };
    }
    // Locked, so a count taken while another thread still reports is never torn.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return reports.size();
    }
};

// The observer is moved into the config before create, so every exchange the client makes reaches
// it.
std::shared_ptr<Velmora> clientOf(const std::string& origin, const std::string& caFile, ExchangeObserver observer) {
    ServiceConfig config{origin, caFile, 10.0};
    config.exchangeObserver = std::move(observer);
    return Velmora::create(std::move(config));
}

TEST(ExchangeObserver, ABlockingCallIsToldOnItsThreadWithTheFactsOfTheWire) {
    TestServer server;
    const std::string reply = R"({"d":true})";
    server.scriptDefault({200, reply});
    Seen seen;
    auto client = clientOf(server.origin(), server.caFile(), seen.observer());

    // Two calls in a row: the first opens the connection, the second is expected to reuse it.
    ASSERT_TRUE(client->sendMessage("ann", "bob", "a text never reported"));
    ASSERT_TRUE(client->sendMessage("ann", "bob", "again"));
    ASSERT_EQ(seen.count(), 2u);
    // Read without waiting: a blocking call has already told the observer on this thread before it
    // returns.
    const ExchangeReport& first = seen.reports[0];
    EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.url, server.origin() + std::string(wire::operationPath(wire::Operation::sendMessage)));
    EXPECT_EQ(first.httpVersion.rfind("HTTP/", 0), 0u) << first.httpVersion;
    EXPECT_EQ(first.httpStatus, 200);
    // The outcome form's body carries the message's id: 32 hex digits, whatever their value.
    const std::string anyId(32, '0');
    // Any 32-digit id gives a body of the same length, so the all-zero id yields the exact byte
    // count sent.
    EXPECT_EQ(first.bytesSent, wire::sendMessageBody("ann", "bob", "a text never reported", std::string_view(anyId))->size());
    EXPECT_EQ(first.bytesReceived, reply.size());
    EXPECT_GT(first.timeToFirstByte.count(), 0);
    // Total time includes the wait for the first byte, so it can never be less.
    EXPECT_GE(first.totalTime, first.timeToFirstByte);
    EXPECT_TRUE(first.connected);
    EXPECT_FALSE(first.connectionReused);
    EXPECT_EQ(first.tlsVersion.rfind("TLSv1.", 0), 0u) << first.tlsVersion;
    // The second call goes over the kept-alive connection, still with TLS.
    EXPECT_TRUE(seen.reports[1].connectionReused);
    EXPECT_EQ(seen.reports[1].tlsVersion, first.tlsVersion);
}

TEST(ExchangeObserver, ACallWithDoneIsToldOnTheDeliveryThreadBeforeItsOutcome) {
    TestServer server;
    server.scriptDefault({200, R"({"d":"k|v"})"});
    Seen seen;
    auto client = clientOf(server.origin(), server.caFile(), seen.observer());
    testing::Counter done;
    std::size_t toldBefore = 0;
    std::thread::id doneOn;
    // The count is taken at the start of done; a value of 1 shows the report arrived before the
    // outcome.
    client->read("t", "g", "k", [&](Result<StringMap> outcome) {
        EXPECT_TRUE(outcome);
        toldBefore = seen.count();
        doneOn = std::this_thread::get_id();
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1, 10s));
    EXPECT_EQ(toldBefore, 1u);
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_EQ(seen.threads[0], doneOn);
    // Done and the observer share the delivery thread, which is not the test's thread.
    EXPECT_NE(doneOn, std::this_thread::get_id());
    EXPECT_EQ(seen.reports[0].url, server.origin() + std::string(wire::operationPath(wire::Operation::read)));
    EXPECT_EQ(seen.reports[0].httpStatus, 200);
}

TEST(ExchangeObserver, FailedExchangesAreToldAndRefusedCallsAreNot) {
    Seen seen;
    // Nothing listening: an exchange that went out and found no connection.
    auto refused = clientOf(testing::closedOrigin(), "", seen.observer());
    // The connection fails, yet one report arrives: not connected, status 0, empty HTTP version.
    EXPECT_FALSE(refused->receiveMessage("bob"));
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_FALSE(seen.reports[0].connected);
    EXPECT_FALSE(seen.reports[0].connectionReused);
    EXPECT_EQ(seen.reports[0].httpStatus, 0);
    EXPECT_EQ(seen.reports[0].httpVersion, "");

    // Refused before sending: no exchange, nothing told.
    auto invalid = clientOf("ftp://nowhere", "", seen.observer());
    // An unsupported scheme is refused before any exchange, so nothing is reported.
    EXPECT_EQ(invalid->receiveMessage("bob").error().code, Errc::invalidOrigin);
    // The fourth field names a file that does not exist; reading it fails before sending, giving
    // invalidArgument.
    ServiceConfig unreadable{"https://127.0.0.1:1", "", 10.0, "/nonexistent/cert.pem"};
    unreadable.exchangeObserver = seen.observer();
    EXPECT_EQ(Velmora::create(unreadable)->receiveMessage("bob").error().code, Errc::invalidArgument);
    // Still 1: only the closed-origin exchange was reported.
    EXPECT_EQ(seen.count(), 1u);
}

TEST(ExchangeObserver, PlainHttpHasNoTlsVersionAndAThrowingObserverChangesNoOutcome) {
    // Over plain HTTP the report shows a connection but an empty TLS version.
    TestServer server(TestServer::Scheme::http);
    server.scriptDefault({200, R"({"d":true})"});
    Seen seen;
    auto client = clientOf(server.origin(), "", seen.observer());
    ASSERT_TRUE(client->write("t", "g", "k", 1));
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_EQ(seen.reports[0].tlsVersion, "");
    EXPECT_TRUE(seen.reports[0].connected);

    // The observer throws on every report, yet the write still succeeds: its exception never
    // reaches the outcome.
    auto throwing = clientOf(server.origin(), "", [](const ExchangeReport&) { throw std::runtime_error("no"); });
    const auto outcome = throwing->write("t", "g", "k", 2);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
}

}  // namespace
}  // namespace velmora
