// subscribe and the send with an id against a scripted loopback service (real TLS, real
// sockets) that plays either a classic service, which ignores the extension, or one that
// honours it, and loses the replies the test asks it to lose after doing the work.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <velmora/velmora.hpp>

#include "support/paths.hpp"
#include "support/test_server.hpp"
#include "wire/protocol.hpp"
#include "wire/reply.hpp"
#include "wire/records.hpp"

namespace {

using namespace velmora;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace vt = velmora::testing;
using vt::Reply;
using vt::Request;

// An in-memory message queue behind the test server.
class PlayedService {
public:
    // Registers the send, fetch and read handlers on the server; the read reply carries an "ext"
    // member with v 1 only when `extended`, so only that form advertises the extension.
    PlayedService(vt::TestServer& server, bool extended) : extended_(extended) {
        server.handle(vt::pathOf(wire::Operation::sendMessage), [this](const Request& r) { return send(r); });
        server.handle(vt::pathOf(wire::Operation::receiveMessage), [this](const Request& r) { return fetch(r); });
        server.handle(vt::pathOf(wire::Operation::read), [this](const Request&) {
            return Reply{200, extended_ ? R"({"d":"","ext":{"v":1}})" : R"({"d":""})"};
        });
    }

    // The next `n` replies of the operation are lost after the work is done.
    void loseSendReplies(int n) {
        // Counts down in send: while above zero, each send stores its message first and then loses
        // the reply, so after loseSendReplies(2) the first two sends are stored but unanswered and
        // the third answers normally.
        std::lock_guard lock(mutex_);
        loseSends_ = n;
    }
    // Every `every`-th fetch reply is lost (0: none).
    void loseFetchReplies(int every) {
        // Checked against the running fetch count: with 3, the 3rd, 6th, 9th ... fetch replies are
        // lost, whichever recipient they were for.
        std::lock_guard lock(mutex_);
        loseEveryFetch_ = every;
    }
    // Every fetch's reply waits this long after the work is done.
    void delayFetchReplies(std::chrono::milliseconds delay) {
        // Only the classic fetch reply carries this delay; the extended reply ignores it.
        std::lock_guard lock(mutex_);
        fetchDelay_ = delay;
    }
    // Counts messages ever accepted into the queue, duplicates by id excluded; fetching never
    // lowers it, unlike waiting().
    std::size_t stored() {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    // Messages still queued: in the classic form those not yet fetched, in the extended form those
    // not yet acknowledged, leased or not.
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    // One queued message; `id` comes from nextId_ and is returned in text form, and `leasedTo`
    // stays empty until an extended fetch hands the message to a consumer.
    struct Queued {
        std::int64_t id;
        std::string recipient, sender, text, leasedTo;
    };

    // Sends headers whose body never follows, so the client sees a failed call although the
    // service has already done the work.
    static Reply lost() { return Reply{200, "{}", 0ms, Reply::Action::closeAfterHeaders}; }

    // Queues the message unless the extended service has seen its sender and ext id before, then
    // either loses the reply or answers; the extended answer says whether the id was stored now or
    // was a duplicate.
    Reply send(const Request& r) {
        const json body = json::parse(r.body);
        std::lock_guard lock(mutex_);
        bool duplicate = false;
        const auto ext = body.find("ext");
        if (extended_ && ext != body.end()) {
            // The key is sender, slash, id, e.g. "anna/x"; a false `second` from insert means the
            // key was already there, so a resend of "anna/x" is not queued again. Keys are never
            // removed.
            duplicate = !ids_.insert(body[std::string(wire::member::sender)].get<std::string>() + "/" + (*ext)["id"].get<std::string>()).second;
        }
        if (!duplicate) {
            queue_.push_back({nextId_++, body[std::string(wire::member::recipient)], body[std::string(wire::member::sender)], body[std::string(wire::member::message)], {}});
            ++stored_;
        }
        // The loss comes after storing, so a lost reply still leaves the message queued, which the
        // lost-send tests count with stored().
        if (loseSends_ > 0) {
            --loseSends_;
            return lost();
        }
        if (!extended_ || ext == body.end()) return Reply{200, R"({"d":true})"};
        return Reply{200, json{{"d", true}, {"ext", {{"v", 1}, {"id", duplicate ? "duplicate" : "stored"}}}}.dump()};
    }

    // Counts the fetch, then serves one of two forms: the classic form removes and returns every
    // message for the recipient at once; the extended form first drops what this consumer
    // acknowledges, then leases and returns everything it may see.
    Reply fetch(const Request& r) {
        const json body = json::parse(r.body);
        const std::string recipient = body[std::string(wire::member::recipient)];
        std::lock_guard lock(mutex_);
        ++fetches_;
        const bool lose = loseEveryFetch_ > 0 && fetches_ % loseEveryFetch_ == 0;
        const auto ext = body.find("ext");
        if (!extended_ || ext == body.end()) {
            std::vector<std::pair<std::string, std::string>> records;
            // Removed before the loss is decided, so a lost classic reply loses these messages for
            // good.
            std::erase_if(queue_, [&](const Queued& q) {
                if (q.recipient != recipient) return false;
                // Each record is keyed sender#id, e.g. "anna#1" for the first message queued; the
                // tests expect the client to give back sender "anna" and id "1".
                records.emplace_back(q.sender + "#" + std::to_string(q.id), q.text);
                return true;
            });
            if (lose) return lost();
            return Reply{200, json{{"d", wire::encodeRecords(records)}}.dump(), fetchDelay_};
        }
        const std::string consumer = (*ext)["consumer"];
        std::set<std::string> acked;
        if (ext->contains("ack")) {
            for (const auto& id : (*ext)["ack"]) acked.insert(id.get<std::string>());
        }
        // An ack only removes a message leased to this same consumer; ids matching nothing are
        // ignored.
        std::erase_if(queue_, [&](const Queued& q) {
            return q.leasedTo == consumer && acked.count(std::to_string(q.id)) != 0;
        });
        json messages = json::array();
        // `limit` only gates: zero or below returns no messages, an acknowledge-only fetch; any
        // positive value, default 1000, returns every eligible message without capping the count.
        if ((*ext).value("limit", 1000) > 0) {
            for (Queued& q : queue_) {
                // Messages already leased to this consumer but not acknowledged are returned again
                // on each fetch, which is how a lost extended reply leads to redelivery.
                if (q.recipient != recipient || (!q.leasedTo.empty() && q.leasedTo != consumer)) continue;
                q.leasedTo = consumer;
                messages.push_back({{"id", std::to_string(q.id)}, {"sender", q.sender}, {"text", q.text}});
            }
        }
        // The leases were taken before this point, so a lost reply leaves the messages leased to
        // this consumer for its next fetch.
        if (lose) return lost();
        return Reply{200, json{{"d", ""}, {"ext", {{"v", 1}, {"messages", messages}}}}.dump()};
    }

    const bool extended_;
    std::mutex mutex_;
    std::vector<Queued> queue_;
    // Every sender/id key seen by the extended send path.
    std::set<std::string> ids_;
    std::int64_t nextId_ = 1;
    std::size_t stored_ = 0;
    int loseSends_ = 0;
    int loseEveryFetch_ = 0;
    // Counts fetches for all recipients together, for the every-n-th loss.
    int fetches_ = 0;
    std::chrono::milliseconds fetchDelay_{0};
};

// What onMessage received, for a test thread to wait on.
class Received {
public:
    // Called for each outcome: a message is kept in arrival order, an error only counted, and
    // waiters are woken either way.
    void operator()(Result<Message> outcome) {
        std::lock_guard lock(mutex_);
        if (outcome) {
            messages_.push_back(std::move(*outcome));
        } else {
            ++failures_;
        }
        changed_.notify_all();
    }
    // Waits until at least `count` messages, failures not counted, have arrived; false when
    // `limit` runs out first.
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    }
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    int failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    int failures_ = 0;
};

std::vector<std::string> textsOf(const std::vector<Message>& messages) {
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(m.text);
    return texts;
}

// Detects the extension only by the literal text "ext": in the raw body, without parsing it.
std::size_t countWithExtension(const std::vector<Request>& requests, wire::Operation op) {
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const Request& r) {
        return r.path == vt::pathOf(op) && r.body.find(R"("ext":)") != std::string::npos;
    }));
}

// Each send request must carry ext.id: for a body without it, converting the null to a string
// throws, so the classic tests also rely on the client sending an id there.
std::vector<std::string> sendIds(const std::vector<Request>& requests) {
    std::vector<std::string> ids;
    for (const auto& r : requests) {
        if (r.path != vt::pathOf(wire::Operation::sendMessage)) continue;
        ids.push_back(json::parse(r.body)["ext"]["id"]);
    }
    return ids;
}

class Subscribing : public ::testing::Test {
protected:
    // `timeout` is in seconds; the server's origin and CA file let the client trust the generated
    // certificate.
    std::shared_ptr<Velmora> client(double timeout = 10.0) {
        return Velmora::create({server.origin(), server.caFile(), timeout});
    }
    vt::TestServer server;
};

TEST_F(Subscribing, AgainstAClassicServiceItPollsAndDeliversInOrder) {
    PlayedService service(server, /*extended=*/false);
    auto c = client();
    c->setTimeInterval(0.05);
    ASSERT_TRUE(c->sendMessageSync("anna", "bob", "one"));
    ASSERT_TRUE(c->sendMessageSync("carl", "bob", "two"));
    Received received;
    auto subscription = c->subscribe("bob", std::ref(received));
    ASSERT_TRUE(received.waitFor(2));
    ASSERT_TRUE(c->sendMessageSync("anna", "bob", "three"));
    ASSERT_TRUE(received.waitFor(3));
    subscription->stop();
    const auto got = received.messages();
    EXPECT_EQ(textsOf(got), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(got[0].sender, "anna");
    // The id is the number after # in the service's record key: the first message queued gets 1,
    // the third 3.
    EXPECT_EQ(got[0].id, "1");
    EXPECT_EQ(got[1].sender, "carl");
    EXPECT_EQ(got[2].id, "3");
    // Only the first fetch asked for the extension; the service's reply said it had none.
    EXPECT_EQ(countWithExtension(server.requests(), wire::Operation::receiveMessage), 1u);
    EXPECT_EQ(received.failures(), 0);
}

TEST_F(Subscribing, AgainstAClassicServiceStopDeliversWhatTheFetchOnItsWayTook) {
    PlayedService service(server, /*extended=*/false);
    // Only the classic path delays, so the first fetch is held 300 ms after the service has
    // already taken the message out of the queue.
    service.delayFetchReplies(300ms);
    auto c = client();
    ASSERT_TRUE(c->sendMessageSync("anna", "bob", "taken"));
    Received received;
    auto subscription = c->subscribe("bob", std::ref(received));
    // The server records a request before its reply's delay, so two requests mean the first
    // fetch's work is done while its reply is still held.
    ASSERT_TRUE(server.waitForRequests(2, 10s));  // the send, then the first fetch
    // Races the delayed reply; the expectations below require stop() to wait for that fetch and
    // deliver what it took.
    subscription->stop();
    EXPECT_EQ(textsOf(received.messages()), std::vector<std::string>{"taken"});
    // The classic fetch removed the message, so nothing remains queued.
    EXPECT_EQ(service.waiting(), 0u);
}

TEST_F(Subscribing, AgainstAClassicServiceALostSendIsNotSentAgain) {
    PlayedService service(server, /*extended=*/false);
    // The first send is stored and its reply lost.
    service.loseSendReplies(1);
    auto c = client();
    const auto sent = c->sendMessage("anna", "bob", "once");
    // Against a classic service the send is reported as a transport error after a single request,
    // although the service did store the message.
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, Errc::transport);
    EXPECT_EQ(sendIds(server.requests()).size(), 1u);
    EXPECT_EQ(service.stored(), 1u);
    // Known now: later failures are not followed by a probe either.
    service.loseSendReplies(1);
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<bool>> outcome;
    // The callback form of the same send must also fail after one request.
    c->sendMessage("anna", "bob", "twice", [&](Result<bool> r) {
        std::lock_guard lock(m);
        outcome = std::move(r);
        cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(sendIds(server.requests()).size(), 2u);
    EXPECT_EQ(service.stored(), 2u);
}

TEST_F(Subscribing, ALostSendIsSentAgainWithTheSameIdBothForms) {
    PlayedService service(server, /*extended=*/true);
    // Two lost replies mean three requests for one message: two lost, the third answered.
    service.loseSendReplies(2);
    auto c = client();
    const auto sent = c->sendMessage("anna", "bob", "exactly \xC2\xA7 once");
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(*sent);
    auto ids = sendIds(server.requests());
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    // The extended service queued only the first of the three requests carrying that id.
    EXPECT_EQ(service.stored(), 1u);

    // Three more losses: four requests for the second message, so 3 + 4 = 7 recorded sends.
    service.loseSendReplies(3);
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<bool>> outcome;
    int calls = 0;
    c->sendMessage("anna", "bob", "async", [&](Result<bool> r) {
        std::lock_guard lock(m);
        ++calls;
        outcome = std::move(r);
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return outcome.has_value(); }));
        ASSERT_TRUE(*outcome);
        EXPECT_TRUE(**outcome);
    }
    ids = sendIds(server.requests());
    ASSERT_EQ(ids.size(), 7u);
    EXPECT_NE(ids[3], ids[2]);  // a new message, a new id
    EXPECT_EQ(std::set<std::string>(ids.begin() + 3, ids.end()).size(), 1u);
    EXPECT_EQ(service.stored(), 2u);
    // Gives a late second callback time to show up before the calls are counted.
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(m);
    EXPECT_EQ(calls, 1);
}

TEST_F(Subscribing, LostFetchRepliesRedeliverButOnMessageSeesEachOnce) {
    PlayedService service(server, /*extended=*/true);
    // Every third fetch reply is lost after the service leased its messages, so those messages
    // come again on the next fetch.
    service.loseFetchReplies(3);
    auto c = client();
    Received received;
    auto subscription = c->subscribe("bob", std::ref(received));
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        sent.push_back("m" + std::to_string(i) + " a|b~");
        ASSERT_TRUE(c->sendMessageSync("anna", "bob", sent.back()));
        // Pauses on every seventh send so the messages arrive over several fetches.
        if (i % 7 == 0) std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(received.waitFor(sent.size()));
    std::this_thread::sleep_for(500ms);  // a duplicate would arrive by now
    subscription->stop();
    // Equal, in order and without repeats, although lost replies made the service return some
    // messages more than once.
    EXPECT_EQ(textsOf(received.messages()), sent);
    // stop() acknowledged the last deliveries: nothing stays leased.
    EXPECT_EQ(service.waiting(), 0u);
    EXPECT_GT(received.failures(), 0);  // the lost replies were told
}

TEST_F(Subscribing, NoCallAfterStopReturnsAndStopInsideOnMessage) {
    PlayedService service(server, /*extended=*/true);
    auto c = client();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->sendMessageSync("anna", "bob", std::to_string(i)));
    std::mutex m;
    std::vector<std::string> seen;
    std::shared_ptr<Subscription> subscription;
    std::mutex subscriptionMutex;
    // Held while subscribe runs and its result is stored, so a delivery that calls stop() waits
    // until `subscription` is assigned.
    std::unique_lock assigning(subscriptionMutex);
    // A failing ASSERT_TRUE here only returns from the callback.
    subscription = c->subscribe("bob", [&](Result<Message> outcome) {
        ASSERT_TRUE(outcome);
        {
            std::lock_guard lock(m);
            seen.push_back(outcome->text);
        }
        if (outcome->text == "2") {
            std::lock_guard lock(subscriptionMutex);
            subscription->stop();  // from the delivery thread, inside onMessage
        }
    });
    assigning.unlock();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls under `m` until three texts are seen or 10 s pass; the check below shows whether more
    // came.
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard lock(m);
        if (seen.size() >= 3) break;
    }
    // Leaves time for any delivery after stop() to show up.
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2"}));
    }
    // The three delivered were acknowledged; the other two wait, leased until their lease ends.
    EXPECT_EQ(service.waiting(), 2u);
    // Reset under the lock the stopping callback takes, so it cannot overlap that callback's
    // stop().
    std::lock_guard lock(subscriptionMutex);
    subscription.reset();
}

}  // namespace
