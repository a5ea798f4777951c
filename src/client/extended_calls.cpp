// A send with an id in both forms, over one rule (SendTries): the blocking form waits on the
// caller's thread between tries, the non-blocking one on the waiting thread.

#include "client/extended_calls.hpp"

#include <thread>
#include <utility>

#include "client/later.hpp"
#include "client/outcome.hpp"
#include "client/retry.hpp"
#include "client/service_call.hpp"
#include "transport/calls.hpp"
#include "wire/protocol.hpp"
#include "wire/records.hpp"
#include "wire/reply.hpp"

namespace velmora::detail {

namespace {

class HandlerExchange final : public Exchange {
public:
    HandlerExchange(const std::shared_ptr<const Target>& target, wire::Operation op, std::string body,
                    EndHandler handler)
        : Exchange(target, urlOf(*target, op), std::move(body)), handler_(std::move(handler)) {}

    void deliver() override {
        observe(target(), end());
        std::string& text = reply();
        try {
            handler_(end(), text);
        } catch (...) {
        }
    }

private:
    EndHandler handler_;
};

CallSite siteOf(const Target& target, wire::Operation op) noexcept {
    return CallSite{target.origin, op, std::chrono::duration<double>(target.idleTimeout).count()};
}

// The probe reads a key nobody writes: it changes nothing whatever the service.
constexpr std::string_view kProbeTeam = "velmora";
constexpr std::string_view kProbeTag = "extension";
constexpr std::string_view kProbeKey = "probe";

// The bodies of one message's tries.
struct SendBodies {
    Body send;
    Body probe;
};

SendBodies bodiesOf(const std::string& from, const std::string& to, const std::string& message) {
    const std::string id = randomExtensionId();
    return SendBodies{wire::sendMessageBody(from, to, message, std::string_view(id)), wire::readProbeBody(kProbeTeam, kProbeTag, kProbeKey)};
}

// Why the message would arrive altered on the path the client knows of; empty when it
// arrives as sent (always, once the service carries texts exactly).
std::string alteredOf(const ExtensionKnowledge& knowledge, const std::string& from, const std::string& message) {
    return wire::whyAltered({{"sender", from, true}, {"message", message, false}},
                            /*pathCarriesTextsExactly=*/knowledge.get() == Support::yes);
}

// Learns from a probe's reply whether the service honours the extension.
void learnFromProbe(ExtensionKnowledge& knowledge, const ExchangeEnd& end, std::string_view reply) {
    if (!end.replied()) return;
    if (const auto marker = markerOf(reply)) knowledge.learn(*marker);
}

// What ends a send between its tries: its stop, or a deadline the next wait would pass.
std::optional<Error> endedBetweenTries(const CallSite& site, const CallBounds& bounds,
                                       std::chrono::milliseconds delay) {
    std::optional<Errc> why;
    if (bounds.stop.stop_requested()) {
        why = Errc::cancelled;
    } else if (bounds.hasDeadline() && CallBounds::Clock::now() + delay >= bounds.deadline) {
        why = Errc::deadline;
    }
    if (!why) return std::nullopt;
    ExchangeEnd end;
    end.failed = true;
    end.failure = *why;
    end.requestSent = true;  // an earlier try may have been stored
    return exchangeFailure(site, end);
}

// The non-blocking send's state between its tries.
struct AsyncSend : std::enable_shared_from_this<AsyncSend> {
    std::shared_ptr<const Target> target;
    std::shared_ptr<ExtensionKnowledge> knowledge;
    SendBodies bodies;
    SendTries tries;
    std::shared_ptr<const void> holder;
    std::function<void(Result<bool>)> done;
    CallBounds bounds;
    std::string from;
    std::string message;

    AsyncSend(std::shared_ptr<const Target> t, std::shared_ptr<ExtensionKnowledge> k, SendBodies b,
              std::shared_ptr<const void> h, std::function<void(Result<bool>)> d, CallBounds cb)
        : target(std::move(t)),
          knowledge(std::move(k)),
          bodies(std::move(b)),
          tries(*knowledge, siteOf(*target, wire::Operation::sendMessage)),
          holder(std::move(h)),
          done(std::move(d)),
          bounds(std::move(cb)) {}

    CallSite site() const { return siteOf(*target, wire::Operation::sendMessage); }

    // A text the record format would alter goes only once the service is known to carry it
    // exactly: a client that does not know yet asks first.
    void begin() {
        if (alteredOf(*knowledge, from, message).empty()) return start(SendTries::Step::Kind::send);
        if (knowledge->get() != Support::unknown) return finishWith(alteredText(site(), alteredOf(*knowledge, from, message)));
        auto self = shared_from_this();
        startCall(target, wire::Operation::read, *bodies.probe, bounds,
                  [self](const ExchangeEnd& end, std::string& reply) {
                      learnFromProbe(*self->knowledge, end, reply);
                      const std::string why = alteredOf(*self->knowledge, self->from, self->message);
                      if (why.empty()) return self->start(SendTries::Step::Kind::send);
                      self->finishWith(end.replied() || self->knowledge->get() != Support::unknown
                                           ? alteredText(self->site(), why)
                                           : exchangeFailure(self->site(), end));
                  });
    }

    void finishWith(Result<bool> result) {
        SendTries::Step step;
        step.kind = SendTries::Step::Kind::done;
        step.result = std::move(result);
        next(std::move(step));
    }

    void start(SendTries::Step::Kind kind) {
        const bool probe = kind == SendTries::Step::Kind::probe;
        auto self = shared_from_this();
        startCall(target, probe ? wire::Operation::read : wire::Operation::sendMessage,
                  probe ? *bodies.probe : *bodies.send, bounds,
                  [self, probe](const ExchangeEnd& end, std::string& reply) {
                      self->next(probe ? self->tries.afterProbe(end, reply) : self->tries.afterSend(end, reply));
                  });
    }

    void next(SendTries::Step step) {
        if (step.kind == SendTries::Step::Kind::done) {
            auto finish = std::move(done);
            auto kept = std::move(holder);
            if (finish) {
                try {
                    finish(std::move(*step.result));
                } catch (...) {
                }
            }
            return;
        }
        if (auto ended = endedBetweenTries(site(), bounds, step.delay)) return finishWith(std::move(*ended));
        auto self = shared_from_this();
        runLater(step.delay, [self, kind = step.kind] { self->start(kind); });
    }
};

}  // namespace

void startCall(const std::shared_ptr<const Target>& target, wire::Operation op, std::string body,
               const CallBounds& bounds, EndHandler handler) {
    auto exchange = std::make_shared<HandlerExchange>(target, op, std::move(body), std::move(handler));
    exchange->bound(bounds);
    startExchange(std::move(exchange), /*deferWake=*/true);
}

std::shared_ptr<const Target> withSilenceLimit(const Target& target, std::chrono::nanoseconds limit) {
    auto copy = std::make_shared<Target>(target);
    copy->idleTimeout = limit;
    return copy;
}

Result<bool> sendWithId(const std::shared_ptr<const Target>& target,
                        const std::shared_ptr<ExtensionKnowledge>& knowledge, const std::string& from,
                        const std::string& to, const std::string& message, const CallOptions& options) {
    const CallSite site = siteOf(*target, wire::Operation::sendMessage);
    if (!target->valid) return invalidTarget(site, *target);
    SendBodies bodies = bodiesOf(from, to, message);
    if (!bodies.send || !bodies.probe) return invalidArgument(site);
    const CallBounds bounds = boundsOf(options, CallBounds::Clock::now());
    const auto exchange = [&](wire::Operation op, const std::string& body, std::string& reply) {
        const ExchangeEnd end = performBlocking(*target, urlOf(*target, op), body, reply, bounds);
        observe(*target, end);
        return end;
    };
    // A text the record format would alter goes only once the service is known to carry it
    // exactly: a client that does not know yet asks first.
    if (!alteredOf(*knowledge, from, message).empty() && knowledge->get() == Support::unknown) {
        std::string reply;
        const ExchangeEnd end = exchange(wire::Operation::read, *bodies.probe, reply);
        learnFromProbe(*knowledge, end, reply);
        if (!end.replied() && knowledge->get() == Support::unknown) return exchangeFailure(site, end);
    }
    if (const std::string why = alteredOf(*knowledge, from, message); !why.empty()) return alteredText(site, why);
    SendTries tries(*knowledge, site);
    SendTries::Step step;
    while (true) {
        if (step.delay.count() > 0) {
            if (auto ended = endedBetweenTries(site, bounds, step.delay)) return std::move(*ended);
            std::this_thread::sleep_for(step.delay);
        }
        const bool probe = step.kind == SendTries::Step::Kind::probe;
        std::string reply;
        const ExchangeEnd end = exchange(probe ? wire::Operation::read : wire::Operation::sendMessage,
                                         probe ? *bodies.probe : *bodies.send, reply);
        step = probe ? tries.afterProbe(end, reply) : tries.afterSend(end, reply);
        if (step.kind == SendTries::Step::Kind::done) return std::move(*step.result);
    }
}

void sendWithId(const std::shared_ptr<const Target>& target, const std::shared_ptr<ExtensionKnowledge>& knowledge,
                const std::string& from, const std::string& to, const std::string& message,
                const CallOptions& options, std::shared_ptr<const void> holder,
                std::function<void(Result<bool>)> done) {
    SendBodies bodies = bodiesOf(from, to, message);
    if (!target->valid || !bodies.send || !bodies.probe) {
        // The classic path reports these failures (on the delivery thread) as every call does.
        callBoolOutcomeAsync(target, Call(wire::Operation::sendMessage), std::nullopt, std::move(holder),
                             std::move(done));
        return;
    }
    auto send = std::make_shared<AsyncSend>(target, knowledge, std::move(bodies), std::move(holder), std::move(done),
                                            boundsOf(options, CallBounds::Clock::now()));
    send->from = from;
    send->message = message;
    send->begin();
}

}  // namespace velmora::detail
