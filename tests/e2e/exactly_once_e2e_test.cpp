// Every message exactly once through a network that loses replies: senders with the
// retrying sendMessage and one subscriber, all through a proxy that cuts a share of replies
// after the service has read the request and resets a share of connections, against a real
// velmora-service (SQLite, also SIGKILLed and restarted mid-run; PostgreSQL with two
// instances and the database restarted mid-run).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <velmora/velmora.hpp>

#include "support/fault_proxy.hpp"
#if VELMORA_TEST_POSTGRES
#include "support/postgres_server.hpp"
#endif
#include "support/service_process.hpp"
#include "support/test_server.hpp"

namespace {

// A refusal the service answered with: it could not store the message (its database down).
bool answered(velmora::Errc code) {
    return code == velmora::Errc::httpStatus || code == velmora::Errc::unavailable;
}

using namespace std::chrono_literals;
using velmora::Message;
using velmora::Result;
using velmora::Velmora;
using velmora::testing::FaultProxy;
using velmora::testing::ServiceProcess;

int portOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

// What the subscriber received, by text.
class Tally {
public:
    void operator()(Result<Message> outcome) {
        std::lock_guard lock(mutex_);
        if (!outcome) {
            ++failures_;
            return;
        }
        ++count_[outcome->text];
        order_.push_back(outcome->text);
        ids_.insert(outcome->id);
        changed_.notify_all();
    }
    bool waitForAll(const std::set<std::string>& texts, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return count_.count(t) != 0; });
        });
    }
    std::map<std::string, int> counts() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::vector<std::string> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    int failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> count_;
    std::vector<std::string> order_;
    std::set<std::string> ids_;
    int failures_ = 0;
};

struct Mix {
    int senders = 4;
    int perSender = 60;
    double loseReply = 0.10;
    double resetConnection = 0.05;
};

// Sends every sender's messages in order through `sendOrigin`; `midRun` runs once, when a
// third of them has been sent. Checks what the subscriber through `receiveOrigin` got.
void exactlyOnce(const Mix& run, const std::string& caFile, const std::string& sendOrigin,
                 const std::string& receiveOrigin, const std::function<void()>& midRun) {
    auto receiver = Velmora::create({receiveOrigin, caFile, 5.0});
    Tally tally;
    auto subscription = receiver->subscribe("inbox", std::ref(tally));

    std::mutex mutex;
    std::set<std::string> stored;  // sendMessage said true
    std::set<std::string> unknown;  // sendMessage failed: at most once
    std::set<std::string> refused;  // the service answered with an error (its database down)
    std::string firstFailure;
    std::atomic<int> sent{0};
    std::once_flag midRunOnce;
    std::vector<std::thread> threads;
    for (int s = 0; s < run.senders; ++s) {
        threads.emplace_back([&, s] {
            auto client = Velmora::create({sendOrigin, caFile, 3.0});
            const std::string sender = "sender" + std::to_string(s);
            for (int i = 0; i < run.perSender; ++i) {
                const std::string text = sender + " #" + std::to_string(i) + " | ~ \xC2\xA7";
                const auto outcome = client->sendMessage(sender, "inbox", text);
                {
                    std::lock_guard lock(mutex);
                    if (outcome && *outcome) {
                        stored.insert(text);
                    } else if (!outcome && answered(outcome.error().code)) {
                        refused.insert(text);  // the service answered that it could not
                    } else {
                        unknown.insert(text);
                    }
                    if (!outcome && firstFailure.empty()) firstFailure = outcome.error().message;
                }
                if (++sent == run.senders * run.perSender / 3 && midRun) std::call_once(midRunOnce, midRun);
                if (!outcome && answered(outcome.error().code)) std::this_thread::sleep_for(50ms);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(tally.waitForAll(stored, 90s)) << "messages stored but never delivered";
    std::this_thread::sleep_for(1s);  // a duplicate would come by now
    subscription->stop();

    const auto counts = tally.counts();
    int missing = 0;
    for (const auto& text : stored) {
        const auto it = counts.find(text);
        if (it == counts.end()) ++missing;
    }
    int duplicated = 0;
    for (const auto& [text, n] : counts) {
        if (n > 1) ++duplicated;
        EXPECT_TRUE(stored.count(text) != 0 || unknown.count(text) != 0 || refused.count(text) != 0)
            << "never sent: " << text;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(duplicated, 0);
    // Each sender's messages come in the order they were sent.
    std::map<std::string, int> last;
    for (const auto& text : tally.order()) {
        const std::string sender = text.substr(0, text.find(' '));
        const int n = std::stoi(text.substr(text.find('#') + 1));
        auto [it, fresh] = last.emplace(sender, n);
        if (!fresh) {
            EXPECT_GT(n, it->second) << text;
            it->second = n;
        }
    }
    std::cout << "[ tally    ] stored " << stored.size() << ", outcome unknown " << unknown.size() << ", refused "
              << refused.size() << ", delivered "
              << counts.size() << ", missing " << missing << ", duplicated " << duplicated
              << ", failures told to onMessage " << tally.failures() << "\n";
    // Losses this heavy may leave a send without an outcome now and then, never many. (A
    // refusal is an answer: the service could not store, its database being down.)
    EXPECT_LE(unknown.size(), stored.size() / 20 + 1) << "first failure: " << firstFailure;
}

class ExactlyOnce : public ::testing::Test {
protected:
    std::unique_ptr<ServiceProcess> startService(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--listen", "127.0.0.1:0", "--data", dir.path()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto service = std::make_unique<ServiceProcess>(args);
        const std::string origin = service->origin();
        EXPECT_EQ(origin.rfind("https://", 0), 0u) << service->standardError();
        return service;
    }
    std::string caFile() const { return dir.path() + "/cert.pem"; }
    static std::string through(const FaultProxy& proxy) { return "https://127.0.0.1:" + std::to_string(proxy.port()); }

    velmora::testing::TempDir dir;
};

TEST_F(ExactlyOnce, ThroughLostRepliesAndResets) {
    auto service = startService();
    const Mix run;
    FaultProxy proxy(portOf(service->origin()), run.loseReply, run.resetConnection, 7);
    exactlyOnce(run, caFile(), through(proxy), through(proxy), nullptr);
    std::cout << "[ proxy    ] replies lost " << proxy.repliesLost() << ", connections reset "
              << proxy.connectionsReset() << "\n";
    EXPECT_GT(proxy.repliesLost(), 0);
}

// The figures of today's way for the comparison in docs/performance.md (not a test: run with
// --gtest_also_run_disabled_tests): the classic forms through the same proxy, 10% of
// replies lost, senders sending again on a failed outcome (at most 5 tries), one receiver
// fetching every 50 ms; then the same messages with sendMessage and subscribe.
TEST_F(ExactlyOnce, DISABLED_LostReplyFiguresBeforeAndAfter) {
    auto service = startService();
    FaultProxy proxy(portOf(service->origin()), 0.10, 0.0, 23);
    const std::string origin = through(proxy);
    for (const bool extension : {false, true}) {
        std::mutex mutex;
        std::map<std::string, int> received;
        std::atomic<bool> done{false};
        const std::string inbox = extension ? "after" : "before";
        std::shared_ptr<velmora::Subscription> subscription;
        std::thread poller;
        if (extension) {
            subscription = Velmora::create({origin, caFile(), 3.0})->subscribe(inbox, [&](Result<Message> m) {
                std::lock_guard lock(mutex);
                if (m) ++received[m->text];
            });
        } else {
            poller = std::thread([&] {
                auto client = Velmora::create({origin, caFile(), 3.0});
                while (!done.load()) {
                    for (const auto& [key, text] : client->receiveMessageSync(inbox)) {
                        std::lock_guard lock(mutex);
                        ++received[text];
                    }
                    std::this_thread::sleep_for(50ms);
                }
            });
        }
        std::vector<std::thread> senders;
        for (int s = 0; s < 4; ++s) {
            senders.emplace_back([&, s] {
                auto client = Velmora::create({origin, caFile(), 3.0});
                for (int i = 0; i < 100; ++i) {
                    const std::string text = "s" + std::to_string(s) + "-" + std::to_string(i);
                    if (extension) {
                        (void)client->sendMessage("sender", inbox, text);  // tries again by itself
                        continue;
                    }
                    for (int attempt = 0; attempt < 5; ++attempt) {
                        if (client->sendMessageSync("sender", inbox, text)) break;  // no id
                    }
                }
            });
        }
        for (auto& t : senders) t.join();
        std::this_thread::sleep_for(3s);
        done.store(true);
        if (poller.joinable()) poller.join();
        if (subscription) subscription->stop();
        std::lock_guard lock(mutex);
        int duplicated = 0;
        for (const auto& entry : received) duplicated += entry.second > 1 ? 1 : 0;
        std::cout << "[ figures  ] " << (extension ? "sendMessage + subscribe: " : "classic forms, polled: ")
                  << 400 - static_cast<int>(received.size()) << " of 400 missing, " << duplicated
                  << " received twice or more\n";
    }
}

TEST_F(ExactlyOnce, ThroughAServiceKilledAndRestartedMidRun) {
    auto service = startService();
    const Mix run;
    FaultProxy proxy(portOf(service->origin()), run.loseReply, run.resetConnection, 11);
    exactlyOnce(run, caFile(), through(proxy), through(proxy), [&] {
        service->signal(SIGKILL);
        service->wait();
        service = startService();
        proxy.setServerPort(portOf(service->origin()));
    });
}

#if VELMORA_TEST_POSTGRES
TEST_F(ExactlyOnce, OnPostgresWithTwoInstancesAndTheDatabaseRestarted) {
    std::string why;
    auto* postgres = velmora::testing::PostgresServer::shared(&why);
    if (postgres == nullptr) GTEST_SKIP() << why;
    const std::string database = postgres->freshDatabase();
    auto first = startService({"--db", database});
    auto second = startService({"--db", database});
    const Mix run;
    FaultProxy toFirst(portOf(first->origin()), run.loseReply, run.resetConnection, 13);
    FaultProxy toSecond(portOf(second->origin()), run.loseReply, run.resetConnection, 17);
    exactlyOnce(run, caFile(), through(toFirst), through(toSecond), [&] {
        postgres->stop();
        std::this_thread::sleep_for(1s);
        postgres->start();
    });
}
#endif

}  // namespace
