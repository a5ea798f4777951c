// subscribe: a chain of fetches, each started when the previous one has been delivered. With
// the extension each fetch is held at the service until a message comes, leases what it
// hands over and acknowledges what the previous ones delivered; without it the chain is a
// classic fetch every timeInterval(). Delivery, and the start of the next fetch, run on the
// delivery thread; fetches after a wait start on the waiting thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <velmora/velmora.hpp>

#include "client/extended_calls.hpp"
#include "client/extension_state.hpp"
#include "client/later.hpp"
#include "client/outcome.hpp"
#include "client/service_call.hpp"
#include "transport/calls.hpp"
#include "wire/protocol.hpp"
#include "wire/reply.hpp"
#include "wire/reply.hpp"

namespace velmora {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long a fetch is held at the service, and the silence it is allowed beyond that.
constexpr std::chrono::milliseconds kHold{wire::ext::kMaxWaitMs};
constexpr std::chrono::seconds kHoldMargin{10};
// The silence limit of the acknowledgement that stop() sends.
constexpr std::chrono::seconds kStopAckLimit{2};
// Waits after failures in a row: half the ceiling and a random part of the other half, the
// ceiling doubling from kRetryBase up to kRetryCap.
constexpr std::chrono::milliseconds kRetryBase{250};
constexpr std::chrono::milliseconds kRetryCap{10000};
// A held fetch that comes back empty sooner than this (a service that does not hold
// fetches) is followed by the next one only after it.
constexpr std::chrono::milliseconds kEmptySpacing{200};

Clock::duration pollInterval(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) seconds = 0.5;
    seconds = std::clamp(seconds, 0.01, 86400.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Decimal ids in numeric order (shorter first, then by digits), other texts after them.
bool idBefore(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

}  // namespace

class SubscriptionState : public std::enable_shared_from_this<SubscriptionState> {
public:
    SubscriptionState(std::shared_ptr<Velmora> client, std::shared_ptr<const Target> target,
                      std::shared_ptr<ExtensionKnowledge> knowledge, std::string receiver,
                      std::function<void(Result<Message>)> onMessage)
        : client_(std::move(client)),
          target_(std::move(target)),
          holdTarget_(withSilenceLimit(*target_, std::max<std::chrono::nanoseconds>(
                                                     target_->idleTimeout, kHold + kHoldMargin))),
          knowledge_(std::move(knowledge)),
          receiver_(std::move(receiver)),
          onMessage_(std::move(onMessage)),
          consumer_(randomExtensionId()) {}

    // Starts the next fetch. Any thread.
    void fetch() {
        if (stopping_.load()) return;
        const CallSite site{target_->origin, wire::Operation::receiveMessage,
                            std::chrono::duration<double>(target_->idleTimeout).count()};
        if (!target_->valid) {
            failOnce(invalidTarget(site, *target_));
            return;  // nothing would ever be sent
        }
        auto self = shared_from_this();
        const Support support = knowledge_->get();
        if (support == Support::no) {
            Body body = wire::receiveMessageBody(receiver_);
            if (!body) {
                failOnce(invalidArgument(site));
                return;
            }
            if (!startTaking()) return;
            startCall(target_, wire::Operation::receiveMessage, std::move(*body), CallBounds{},
                      [self](const ExchangeEnd& end, std::string& reply) {
                          self->onClassic(end, reply);
                          self->tookAll();
                      });
            return;
        }
        wire::ReceiveExtension extension;
        extension.consumer = consumer_;
        {
            std::lock_guard lock(mutex_);
            extension.ack.assign(delivered_.begin(), delivered_.end());
        }
        // Until the service is known to honour the extension, a fetch is not held: a
        // classic service would take its messages off, and stop() waits for such a fetch.
        const bool known = support == Support::yes;
        extension.waitMs = known ? wire::ext::kMaxWaitMs : 0;
        Body body = wire::receiveMessageBody(receiver_, &extension);
        if (!body) {
            failOnce(invalidArgument(site));
            return;
        }
        if (!known && !startTaking()) return;
        startCall(known ? holdTarget_ : target_, wire::Operation::receiveMessage, std::move(*body), CallBounds{},
                  [self, known, acked = std::move(extension.ack), started = Clock::now()](
                      const ExchangeEnd& end, std::string& reply) mutable {
                      self->onExtended(end, reply, std::move(acked), known, started);
                      if (!known) self->tookAll();
                  });
    }

    void stop() {
        if (stopping_.exchange(true)) return;
        if (!deliveryQueue().onDeliveryThread()) {
            // A fetch on its way that a classic service may answer took its messages off
            // the service: they are delivered before stop returns (bounded by the
            // fetch's silence limit).
            // (A fetch ended while the process exits is never delivered: hence the bound.)
            std::unique_lock lock(mutex_);
            tookAll_.wait_for(lock, target_->idleTimeout + std::chrono::seconds(1),
                              [this] { return !takingInFlight_; });
        }
        stopped_.store(true);
        if (!deliveryQueue().onDeliveryThread()) {
            // Waits out a call of onMessage that is running; none starts after this.
            std::lock_guard wait(delivering_);
        }
        std::vector<std::string> ack;
        std::shared_ptr<Velmora> client;
        {
            std::lock_guard lock(mutex_);
            ack.assign(delivered_.begin(), delivered_.end());
            client.swap(client_);
        }
        if (ack.empty() || knowledge_->get() != Support::yes || !target_->valid) return;
        wire::ReceiveExtension extension;
        extension.consumer = consumer_;
        extension.ack = std::move(ack);
        extension.limit = 0;
        const Body body = wire::receiveMessageBody(receiver_, &extension);
        if (!body) return;
        const auto quick = withSilenceLimit(*target_, kStopAckLimit);
        std::string reply;
        (void)performBlocking(*quick, urlOf(*quick, wire::Operation::receiveMessage), *body, reply);
    }

private:
    CallSite site(const Target& target) const {
        return CallSite{target.origin, wire::Operation::receiveMessage,
                        std::chrono::duration<double>(target.idleTimeout).count()};
    }

    // Marks a fetch that a classic service may answer as on its way; false when stopping.
    bool startTaking() {
        std::lock_guard lock(mutex_);
        if (stopping_.load()) return false;
        takingInFlight_ = true;
        return true;
    }
    void tookAll() {
        std::lock_guard lock(mutex_);
        takingInFlight_ = false;
        tookAll_.notify_all();
    }

    // A failure that no later fetch can mend, handed over on the delivery thread.
    void failOnce(Error error) {
        class Told final : public Deliverable {
        public:
            Told(std::shared_ptr<SubscriptionState> s, Error e) : state_(std::move(s)), error_(std::move(e)) {}
            void deliver() override { state_->hand(std::move(error_)); }

        private:
            std::shared_ptr<SubscriptionState> state_;
            Error error_;
        };
        deliveryQueue().post(std::make_shared<Told>(shared_from_this(), std::move(error)));
    }

    // Hands one outcome to onMessage unless stopped; false when stopped.
    bool hand(Result<Message> outcome) {
        std::lock_guard guard(delivering_);
        if (stopped_.load()) return false;
        if (outcome) {
            std::lock_guard lock(mutex_);
            delivered_.insert(outcome->id);
        }
        if (onMessage_) {
            try {
                onMessage_(std::move(outcome));
            } catch (...) {
                // An exception from onMessage ends neither the call nor the subscription.
            }
        }
        return true;
    }

    void onExtended(const ExchangeEnd& end, std::string& reply, std::vector<std::string> acked, bool held,
                    Clock::time_point started) {
        if (stopped_.load()) return;
        const bool last = stopping_.load();  // stop() is waiting: deliver, start nothing
        if (!end.replied()) {
            failed(exchangeFailure(site(*holdTarget_), end));
            return;
        }
        wire::ExtReply marker = wire::readExtReply(reply);
        if (!marker.version || *marker.version < 1) {
            // A service that does not honour the extension read it as a classic fetch.
            auto map = readMapOutcome(site(*target_), end.httpStatus, reply, marker.envelope, "");
            if (!map) {
                failed(std::move(map).error());
                return;
            }
            knowledge_->learn(false);
            failures_ = 0;
            if (handClassic(std::move(*map)) && !last) later(pollInterval(interval()));
            return;
        }
        knowledge_->learn(true);
        if (marker.malformedMessages || end.httpStatus < 200 || end.httpStatus >= 300) {
            const bool success = end.httpStatus >= 200 && end.httpStatus < 300;
            failed(Error{success ? Errc::malformedReply : Errc::httpStatus,
                         "receiveMessage to " + target_->origin + " failed: " +
                             (success ? std::string("reply has no readable messages: \"")
                                      : "HTTP status " + std::to_string(end.httpStatus) + ": \"") +
                             printableExcerpt(reply, 80) + "\"",
                         static_cast<int>(end.httpStatus)});
            return;
        }
        failures_ = 0;
        {
            std::lock_guard lock(mutex_);
            for (const std::string& id : acked) delivered_.erase(id);
        }
        for (wire::ExtMessage& m : marker.messages) {
            bool again = false;
            {
                std::lock_guard lock(mutex_);
                again = delivered_.count(m.id) != 0;
            }
            if (again) continue;  // handed over again after a lost reply: delivered already
            if (!hand(Message{std::move(m.sender), std::move(m.id), std::move(m.text)})) return;
        }
        if (last) return;
        if (held && marker.messages.empty() && Clock::now() - started < kEmptySpacing) {
            later(kEmptySpacing);
            return;
        }
        fetch();
    }

    void onClassic(const ExchangeEnd& end, std::string& reply) {
        if (stopped_.load()) return;
        const bool last = stopping_.load();  // a reply stop() waits for: no fetch follows
        if (!end.replied()) {
            failed(exchangeFailure(site(*target_), end));
            return;
        }
        auto map = readMapOutcome(site(*target_), end.httpStatus, reply, wire::readEnvelope(reply), "");
        if (!map) {
            failed(std::move(map).error());
            return;
        }
        failures_ = 0;
        if (handClassic(std::move(*map)) && !last) later(pollInterval(interval()));
    }

    // The records of a classic fetch, "<sender>#<id>" to text, in the order of their ids.
    bool handClassic(StringMap records) {
        std::vector<Message> messages;
        messages.reserve(records.size());
        for (auto& [key, text] : records) {
            auto [sender, id] = splitClassicSender(key);
            messages.push_back(Message{std::move(sender), std::move(id), std::move(text)});
        }
        std::sort(messages.begin(), messages.end(),
                  [](const Message& a, const Message& b) { return idBefore(a.id, b.id); });
        for (Message& m : messages) {
            if (!hand(std::move(m))) return false;
        }
        // Nothing of a classic fetch is acknowledged.
        std::lock_guard lock(mutex_);
        delivered_.clear();
        return true;
    }

    void failed(Error error) {
        if (stopping_.load() || !hand(std::move(error))) return;
        ++failures_;
        const auto ceiling = backoffDelay(failures_, 1.0, kRetryBase, kRetryCap);
        auto wait = ceiling / 2 + backoffDelay(failures_, jitterUnit(), kRetryBase, kRetryCap) / 2;
        if (knowledge_->get() == Support::no) {
            wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(pollInterval(interval())), wait);
        }
        later(wait);
    }

    double interval() {
        std::lock_guard lock(mutex_);
        return client_ ? client_->timeInterval() : 0.5;
    }

    void later(Clock::duration wait) {
        if (stopping_.load()) return;
        auto self = shared_from_this();
        runLater(wait, [self] { self->fetch(); });
    }

    std::mutex mutex_;  // delivered_, client_
    std::mutex delivering_;  // held while onMessage runs
    std::atomic<bool> stopping_{false};  // no fetch starts
    std::atomic<bool> stopped_{false};   // no onMessage starts
    bool takingInFlight_ = false;        // a fetch a classic service may answer; under mutex_
    std::condition_variable tookAll_;
    std::shared_ptr<Velmora> client_;
    const std::shared_ptr<const Target> target_;
    const std::shared_ptr<const Target> holdTarget_;
    const std::shared_ptr<ExtensionKnowledge> knowledge_;
    const std::string receiver_;
    const std::function<void(Result<Message>)> onMessage_;
    const std::string consumer_;
    // Ids delivered whose acknowledgement the service has not yet confirmed.
    std::set<std::string> delivered_;
    int failures_ = 0;  // in a row; the chain's (one fetch at a time)
};

}  // namespace detail

Subscription::Subscription(std::shared_ptr<detail::SubscriptionState> state) : state_(std::move(state)) {}

Subscription::~Subscription() { stop(); }

void Subscription::stop() {
    if (state_) state_->stop();
}

std::shared_ptr<Subscription> Velmora::subscribe(const std::string& receiver,
                                                 std::function<void(Result<Message>)> onMessage) {
    auto state = std::make_shared<detail::SubscriptionState>(weak_from_this().lock(), target_, extension_, receiver,
                                                             std::move(onMessage));
    std::shared_ptr<Subscription> subscription(new Subscription(state));
    state->fetch();
    return subscription;
}

}  // namespace velmora
