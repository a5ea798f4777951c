// The PostgreSQL store against a real server (scripts/postgres.sh): the shared storage table,
// and services sharing one database.

#include <signal.h>

#include <atomic>
#include <future>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <velmora/velmora.hpp>

#include "storage_table.hpp"
#include "support/postgres_server.hpp"
#include "support/service_process.hpp"
#include "support/wait.hpp"
#include "wire/protocol.hpp"
#include "wire/reply.hpp"

namespace velmora::service {

INSTANTIATE_TEST_SUITE_P(Storage, StorageTable, ::testing::Values(Backend::postgres), backendName);

}  // namespace velmora::service

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// A velmora-service process on plain HTTP over the given database.
struct Service {
    explicit Service(const std::string& db) : process({"--listen", "127.0.0.1:0", "--http", "--db", db}) {
        origin = process.origin();
    }
    std::shared_ptr<Velmora> client() const { return Velmora::create(ServiceConfig{origin, "", 20.0}); }
    ServiceProcess process;
    std::string origin;
};

// What the load saw: the texts acknowledged with true, and how often each text came back.
struct Ledger {
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::map<std::string, int> received;
    void ack(const std::string& text) {
        std::lock_guard lock(mutex);
        acknowledged.insert(text);
    }
    void got(const StringMap& batch) {
        std::lock_guard lock(mutex);
        for (const auto& [key, text] : batch) ++received[text];
    }
    bool allArrived() {
        std::lock_guard lock(mutex);
        for (const auto& text : acknowledged) {
            if (!received.contains(text)) return false;
        }
        return true;
    }
    // Every acknowledged message came back, none came back twice, and nothing came back that
    // was never sent.
    void check(const std::set<std::string>& sent) {
        std::lock_guard lock(mutex);
        int lost = 0;
        for (const auto& text : acknowledged) lost += !received.contains(text);
        EXPECT_EQ(lost, 0) << "of " << acknowledged.size() << " acknowledged";
        for (const auto& [text, times] : received) {
            EXPECT_EQ(times, 1) << text;
            EXPECT_TRUE(sent.contains(text)) << text;
        }
    }
};

const std::vector<std::string> kRecipients{"r0", "r1", "r2"};

// Senders through both services, each message through the next one in turn; `sent` is
// every text ever tried.
std::vector<std::thread> startSenders(const std::vector<const Service*>& services, int senders, int perSender,
                                      Ledger& ledger, std::set<std::string>& sent, std::mutex& sentMutex,
                                      std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t, perSender, services] {
            std::vector<std::shared_ptr<Velmora>> clients;
            for (const Service* s : services) clients.push_back(s->client());
            for (int i = 0; i < perSender && !stop; ++i) {
                const std::string text = "m" + std::to_string(t) + "-" + std::to_string(i);
                {
                    std::lock_guard lock(sentMutex);
                    sent.insert(text);
                }
                const auto& to = kRecipients[static_cast<std::size_t>(i) % kRecipients.size()];
                if (clients[static_cast<std::size_t>(i + t) % clients.size()]->sendMessageSync("s" + std::to_string(t), to, text)) {
                    ledger.ack(text);
                }
            }
        });
    }
    return threads;
}

std::vector<std::thread> startFetchers(const std::vector<const Service*>& services, int fetchers, Ledger& ledger,
                                       std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    for (int f = 0; f < fetchers; ++f) {
        threads.emplace_back([&, f, services] {
            auto client = services[static_cast<std::size_t>(f) % services.size()]->client();
            // Every fetcher asks for every recipient: fetches of one recipient run at once.
            for (std::size_t i = 0; !stop; ++i) ledger.got(client->receiveMessageSync(kRecipients[i % kRecipients.size()]));
        });
    }
    return threads;
}

class ServicesOnPostgres : public ::testing::Test {
protected:
    void SetUp() override { db = PostgresServer::shared()->freshDatabase(); }
    std::string db;
};

TEST_F(ServicesOnPostgres, StateReadsTheSameThroughEitherService) {
    Service a(db), b(db);
    ASSERT_FALSE(a.origin.empty()) << a.process.standardError();
    ASSERT_FALSE(b.origin.empty()) << b.process.standardError();
    auto ca = a.client(), cb = b.client();
    ASSERT_TRUE(ca->writeSync("team", "tag", "key", JsonValue::array({1, "two"})));
    EXPECT_EQ(cb->readSync("team", "tag", "key"), (StringMap{{"key", R"([1,"two"])"}}));
    ca->status("team", "app", 3600, "anna", "AWAY", false, false);
    EXPECT_EQ(cb->getUsers("team", "app", "bob", 3600, true, true), (StringMap{{"anna", "AWAY"}, {"bob", "ON"}}));
    ASSERT_TRUE(ca->sendMessageSync("anna", "bob", "one"));
    ASSERT_TRUE(cb->sendMessageSync("anna", "bob", "two"));
    const StringMap got = cb->receiveMessageSync("bob");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(ca->receiveMessageSync("bob").empty());
}

TEST_F(ServicesOnPostgres, LoadThroughTwoServicesHandsEveryMessageOverOnce) {
    Service a(db), b(db);
    ASSERT_FALSE(a.origin.empty() || b.origin.empty()) << a.process.standardError() << b.process.standardError();
    Ledger ledger;
    std::set<std::string> sent;
    std::mutex sentMutex;
    std::atomic<bool> stopSending{false}, stopFetching{false};
    auto fetchers = startFetchers({&a, &b}, 4, ledger, stopFetching);
    auto senders = startSenders({&a, &b}, 4, 100, ledger, sent, sentMutex, stopSending);
    for (auto& t : senders) t.join();
    EXPECT_TRUE(waitUntil([&] { return ledger.allArrived(); }, 60s));
    stopFetching = true;
    for (auto& t : fetchers) t.join();
    EXPECT_EQ(ledger.acknowledged.size(), 400u) << a.process.standardError() << b.process.standardError();
    ledger.check(sent);
    std::printf("[ measured ] %zu messages through two services, %zu fetched\n", ledger.acknowledged.size(),
                ledger.received.size());
}

// Senders go through both services and one is killed outright on the way; fetchers go
// through the other. (A fetch through the killed one whose transaction committed just
// before the kill would take its messages with it: the protocol has no acknowledgement of
// a fetched message.)
TEST_F(ServicesOnPostgres, SigkillOfOneServiceLosesNothingAcknowledged) {
    Service a(db), b(db);
    ASSERT_FALSE(a.origin.empty() || b.origin.empty()) << a.process.standardError() << b.process.standardError();
    Ledger ledger;
    std::set<std::string> sent;
    std::mutex sentMutex;
    std::atomic<bool> stopSending{false}, stopFetching{false};
    auto fetchers = startFetchers({&b}, 2, ledger, stopFetching);
    auto senders = startSenders({&a, &b}, 4, 100'000, ledger, sent, sentMutex, stopSending);
    const auto count = [&] {
        std::lock_guard lock(ledger.mutex);
        return ledger.acknowledged.size();
    };
    EXPECT_TRUE(waitUntil([&] { return count() >= 200; }, 60s));
    a.process.signal(SIGKILL);
    EXPECT_EQ(a.process.wait(), -1);  // died of the signal
    const std::size_t atKill = count();
    EXPECT_TRUE(waitUntil([&] { return count() >= atKill + 100; }, 60s));  // b serves on alone
    stopSending = true;
    for (auto& t : senders) t.join();
    EXPECT_TRUE(waitUntil([&] { return ledger.allArrived(); }, 60s));
    stopFetching = true;
    for (auto& t : fetchers) t.join();
    // Nothing is left behind either: what a killed request had not committed is gone, what
    // it had is fetched.
    auto client = b.client();
    for (const auto& r : kRecipients) ledger.got(client->receiveMessageSync(r));
    ledger.check(sent);
}

// One extended fetch, held up to `waitMs`, on a connection of its own.
wire::ExtReply heldFetch(const std::string& origin, const std::string& recipient, std::int64_t waitMs) {
    httplib::Client client(origin);
    client.set_read_timeout(60, 0);
    wire::ReceiveExtension e{"0123456789abcdef0123456789abcdef", {}, waitMs, 1000};
    const auto res = client.Post(std::string(wire::operationPath(wire::Operation::receiveMessage)),
                                 *wire::receiveMessageBody(recipient, &e), "application/json");
    return res && res->status == 200 ? wire::readExtReply(res->body) : wire::ExtReply{};
}

TEST_F(ServicesOnPostgres, ASendThroughOneServiceWakesAFetchHeldAtTheOther) {
    Service a(db), b(db);
    ASSERT_FALSE(a.origin.empty());
    ASSERT_FALSE(b.origin.empty());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            // The listening connection is lost: the service listens again on a new one.
            std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(db.c_str()), PQfinish);
            std::unique_ptr<PGresult, decltype(&PQclear)> r(
                PQexec(c.get(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                " WHERE application_name = 'velmora-service listener'"),
                PQclear);
            ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(c.get());
            std::this_thread::sleep_for(3s);
        }
        auto held = std::async(std::launch::async, [&] { return heldFetch(b.origin, "bob", 20000); });
        ASSERT_EQ(held.wait_for(1500ms), std::future_status::timeout);
        ASSERT_TRUE(a.client()->sendMessageSync("anna", "bob", "ciao" + std::to_string(round)));
        ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
        const wire::ExtReply got = held.get();
        EXPECT_EQ(got.version, 1);
        ASSERT_EQ(got.messages.size(), 1u);
        EXPECT_EQ(got.messages[0].text, "ciao" + std::to_string(round));
        // Acknowledged, so the next round starts from an empty queue.
        httplib::Client client(b.origin);
        wire::ReceiveExtension e{"0123456789abcdef0123456789abcdef", {got.messages[0].id}, 0, 0};
        ASSERT_TRUE(client.Post(std::string(wire::operationPath(wire::Operation::receiveMessage)),
                                *wire::receiveMessageBody("bob", &e), "application/json"));
    }
}

TEST_F(ServicesOnPostgres, ALostDatabaseFailsRequestsAndIsUsedAgainOnceBack) {
    Service service(db);
    ASSERT_FALSE(service.origin.empty()) << service.process.standardError();
    auto client = service.client();
    ASSERT_TRUE(client->sendMessageSync("anna", "bob", "before"));
    PostgresServer* server = PostgresServer::shared();
    server->stop();
    // Started again whatever this test does, for the tests that follow it.
    const std::unique_ptr<PostgresServer, void (*)(PostgresServer*)> restart(server, [](PostgresServer* s) {
        if (!s->running()) s->start();
    });
    httplib::Client raw(service.origin);
    for (int i = 0; i < 5; ++i) {
        for (const auto& [operation, body] : std::vector<std::pair<wire::Operation, wire::Body>>{
                 {wire::Operation::sendMessage, wire::sendMessageBody("anna", "bob", "lost")},
                 {wire::Operation::receiveMessage, wire::receiveMessageBody("bob")},
                 {wire::Operation::read, wire::readBody("t", "g", "k")}}) {
            auto res = raw.Post(std::string(wire::operationPath(operation)).c_str(), body.value(), "application/json");
            ASSERT_TRUE(res) << httplib::to_string(res.error());
            EXPECT_EQ(res->status, 500) << wire::operationName(operation) << " " << res->body;
            const auto reply = nlohmann::json::parse(res->body, nullptr, false);
            EXPECT_TRUE(reply.is_object() && !reply.contains("d")) << res->body;
        }
    }
    const auto lines = [&](const std::string& what) {
        const std::string err = service.process.standardError();
        int n = 0;
        for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(lines("lost the database"), 1) << service.process.standardError();
    server->start();
    // (waitUntil asks once more after the last try: a sent message must stay sent.)
    bool sent = false;
    EXPECT_TRUE(waitUntil([&] { return sent || (sent = client->sendMessageSync("anna", "bob", "after")); }, 30s));
    std::multiset<std::string> texts;
    for (const auto& [key, text] : client->receiveMessageSync("bob")) texts.insert(text);
    EXPECT_EQ(texts, (std::multiset<std::string>{"before", "after"})) << service.process.standardError();
    EXPECT_EQ(lines("lost the database"), 1) << service.process.standardError();
    EXPECT_EQ(lines("the database answers again"), 1) << service.process.standardError();
    // Restarted while the service is idle: its kept connections are dead, which the next
    // request finds out and gets over without failing, and nothing is said.
    server->stop();
    server->start();
    EXPECT_TRUE(client->sendMessageSync("anna", "bob", "third"));
    EXPECT_EQ(client->receiveMessageSync("bob").size(), 1u);
    EXPECT_EQ(lines("lost the database"), 1) << service.process.standardError();
}

}  // namespace
}  // namespace velmora::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Started before any test, so that a missing installation is one visible skip of the
    // whole binary (ctest: exit 77) rather than a row of skipped tests that reads as passed.
    std::string why;
    if (velmora::testing::PostgresServer::shared(&why) == nullptr) {
        std::printf("skipped: %s\n", why.c_str());
        return 77;
    }
    return RUN_ALL_TESTS();
}
