// A send with an id in both forms, over one rule (SendTries): the blocking form waits on the
// caller's thread between tries, the non-blocking one on the waiting thread.

#include "client/extended_calls.hpp"

#include <thread>
#include <utility>

#include "client/later.hpp"
#include "client/outcome.hpp"
#include "client/service_call.hpp"
#include "transport/calls.hpp"
#include "wire/protocol.hpp"
#include "wire/reply.hpp"

namespace velmora::detail {

namespace {

class HandlerExchange final : public Exchange {
public:
    HandlerExchange(const std::shared_ptr<const Target>& target, wire::Operation op, std::string body,
                    EndHandler handler)
        : Exchange(target, urlOf(*target, op), std::move(body)), handler_(std::move(handler)) {}

    void deliver() override {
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

// The non-blocking send's state between its tries.
struct AsyncSend : std::enable_shared_from_this<AsyncSend> {
    std::shared_ptr<const Target> target;
    std::shared_ptr<ExtensionKnowledge> knowledge;
    SendBodies bodies;
    SendTries tries;
    std::shared_ptr<const void> holder;
    std::function<void(Result<bool>)> done;

    AsyncSend(std::shared_ptr<const Target> t, std::shared_ptr<ExtensionKnowledge> k, SendBodies b,
              std::shared_ptr<const void> h, std::function<void(Result<bool>)> d)
        : target(std::move(t)),
          knowledge(std::move(k)),
          bodies(std::move(b)),
          tries(*knowledge, siteOf(*target, wire::Operation::sendMessage)),
          holder(std::move(h)),
          done(std::move(d)) {}

    void start(SendTries::Step::Kind kind) {
        const bool probe = kind == SendTries::Step::Kind::probe;
        auto self = shared_from_this();
        startCall(target, probe ? wire::Operation::read : wire::Operation::sendMessage,
                  probe ? *bodies.probe : *bodies.send,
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
        auto self = shared_from_this();
        runLater(step.delay, [self, kind = step.kind] { self->start(kind); });
    }
};

}  // namespace

void startCall(const std::shared_ptr<const Target>& target, wire::Operation op, std::string body,
               EndHandler handler) {
    startExchange(std::make_shared<HandlerExchange>(target, op, std::move(body), std::move(handler)),
                  /*deferWake=*/true);
}

std::shared_ptr<const Target> withSilenceLimit(const Target& target, std::chrono::nanoseconds limit) {
    auto copy = std::make_shared<Target>(target);
    copy->idleTimeout = limit;
    return copy;
}

Result<bool> sendWithId(const std::shared_ptr<const Target>& target,
                        const std::shared_ptr<ExtensionKnowledge>& knowledge, const std::string& from,
                        const std::string& to, const std::string& message) {
    const CallSite site = siteOf(*target, wire::Operation::sendMessage);
    if (!target->valid) return invalidTarget(site, *target);
    SendBodies bodies = bodiesOf(from, to, message);
    if (!bodies.send || !bodies.probe) return invalidArgument(site);
    SendTries tries(*knowledge, site);
    SendTries::Step step;
    while (true) {
        if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
        const bool probe = step.kind == SendTries::Step::Kind::probe;
        std::string reply;
        const ExchangeEnd end =
            performBlocking(*target, urlOf(*target, probe ? wire::Operation::read : wire::Operation::sendMessage),
                            probe ? *bodies.probe : *bodies.send, reply);
        step = probe ? tries.afterProbe(end, reply) : tries.afterSend(end, reply);
        if (step.kind == SendTries::Step::Kind::done) return std::move(*step.result);
    }
}

void sendWithId(const std::shared_ptr<const Target>& target, const std::shared_ptr<ExtensionKnowledge>& knowledge,
                const std::string& from, const std::string& to, const std::string& message,
                std::shared_ptr<const void> holder, std::function<void(Result<bool>)> done) {
    SendBodies bodies = bodiesOf(from, to, message);
    if (!target->valid || !bodies.send || !bodies.probe) {
        // The classic path reports these failures (on the delivery thread) as every call does.
        callBoolOutcomeAsync(target, wire::Operation::sendMessage, std::nullopt, std::move(holder), std::move(done));
        return;
    }
    auto send = std::make_shared<AsyncSend>(target, knowledge, std::move(bodies), std::move(holder), std::move(done));
    send->start(SendTries::Step::Kind::send);
}

}  // namespace velmora::detail
