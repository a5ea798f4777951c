// The one call of every operation: the body goes to the blocking driver or, as an Exchange,
// to the I/O thread; the reply is read here or on the delivery thread, into an outcome that
// each form hands on as it promises.

#include "client/service_call.hpp"

#include <chrono>
#include <utility>

#include "client/log.hpp"
#include "client/outcome.hpp"
#include "transport/calls.hpp"
#include "wire/reply.hpp"

namespace velmora::detail {

namespace {

CallSite siteOf(const Target& target, wire::Operation op) noexcept {
    return CallSite{target.origin, op, std::chrono::duration<double>(target.idleTimeout).count()};
}

struct BoolReading {
    using Value = bool;
    bool reportParseError = false;

    Result<bool> operator()(const CallSite& site, long httpStatus, std::string_view reply) const {
        const wire::Envelope envelope = wire::readEnvelope(reply);
        if (reportParseError && envelope.shape == wire::Envelope::Shape::notJson) logLine(envelope.parseError);
        return readBoolOutcome(site, httpStatus, reply, envelope);
    }
};

// `Key` is a view for a blocking call and owns the key for a call that outlives its caller.
template <class Key>
struct MapReading {
    using Value = StringMap;
    Key defaultKey;

    Result<StringMap> operator()(const CallSite& site, long httpStatus, std::string_view reply) const {
        return readMapOutcome(site, httpStatus, reply, wire::readEnvelope(reply), defaultKey);
    }
};

// The observer of the client's exchanges, told before the outcome is read; what it throws
// stays here.
void observe(const Target& target, const ExchangeEnd& end) noexcept {
    if (!end.reported || !target.exchangeObserver) return;
    try {
        target.exchangeObserver(end.report);
    } catch (...) {
    }
}

// A completion that throws must not take the delivery thread down with it.
template <class F, class Arg>
void complete(const F& completion, Arg&& arg) {
    if (!completion) return;
    try {
        completion(std::forward<Arg>(arg));
    } catch (...) {
    }
}

template <class Reading>
Result<typename Reading::Value> callBlocking(const std::shared_ptr<const Target>& target, wire::Operation op,
                                             Body body, const Reading& reading) {
    const CallSite site = siteOf(*target, op);
    if (!target->valid) return invalidTarget(site, *target);
    if (!body) return invalidArgument(site);
    std::string reply;
    const ExchangeEnd end = performBlocking(*target, urlOf(*target, op), *body, reply);
    observe(*target, end);
    if (!end.replied()) return exchangeFailure(site, end);
    return reading(site, end.httpStatus, reply);
}

// Where a non-blocking call's outcome goes. `kFailures`: whether a failure is handed on at
// all; the forms that drop failures then skip describing them.
template <class T>
struct EveryOutcome {
    static constexpr bool kFailures = true;
    std::function<void(Result<T>)> done;
    Holder holder;
    void operator()(Result<T>&& outcome) const { complete(done, std::move(outcome)); }
};

struct BoolResults {
    static constexpr bool kFailures = false;
    BoolCallback completion;
    void operator()(Result<bool>&& outcome) const {
        if (outcome) complete(completion, *outcome);
    }
};

struct MapResults {
    static constexpr bool kFailures = false;
    ValueCallback completion;
    void operator()(Result<StringMap>&& outcome) const {
        if (outcome) complete(completion, wire::toJson(std::move(*outcome)));
    }
};

// The reply is read on the delivery thread; the I/O thread only hands the exchange over.
template <class Reading, class Sink>
class AsyncExchange final : public Exchange {
public:
    AsyncExchange(const std::shared_ptr<const Target>& target, wire::Operation op, std::string body, Reading reading,
                  Sink sink)
        : Exchange(target, urlOf(*target, op), std::move(body)),
          op_(op),
          reading_(std::move(reading)),
          sink_(std::move(sink)) {}

    void deliver() override {
        const CallSite site = siteOf(target(), op_);
        observe(target(), end());
        if (gotReply()) {
            sink_(reading_(site, end().httpStatus, reply()));
        } else if constexpr (Sink::kFailures) {
            sink_(exchangeFailure(site, end()));
        }
    }

private:
    wire::Operation op_;
    Reading reading_;
    Sink sink_;
};

// A failure known before anything is sent, handed to the delivery thread like any outcome.
template <class T>
class EarlyFailure final : public Deliverable {
public:
    EarlyFailure(Error error, EveryOutcome<T> sink) : error_(std::move(error)), sink_(std::move(sink)) {}
    void deliver() override { sink_(Result<T>(std::move(error_))); }

private:
    Error error_;
    EveryOutcome<T> sink_;
};

template <class Reading, class Sink>
void startAsync(const std::shared_ptr<const Target>& target, wire::Operation op, std::string body,
                Reading reading, Sink sink) {
    startExchange(std::make_shared<AsyncExchange<Reading, Sink>>(target, op, std::move(body),
                                                                 std::move(reading), std::move(sink)),
                  /*deferWake=*/true);
}

template <class Reading, class T>
void callOutcomeAsync(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
                      Reading reading, EveryOutcome<T> sink) {
    if (!target->valid || !body) {
        const CallSite site = siteOf(*target, op);
        Error error = !target->valid ? invalidTarget(site, *target) : invalidArgument(site);
        deliveryQueue().post(std::make_shared<EarlyFailure<T>>(std::move(error), std::move(sink)));
        return;
    }
    startAsync(target, op, std::move(*body), std::move(reading), std::move(sink));
}

}  // namespace

std::shared_ptr<const Target> serviceTarget(const ServiceConfig& config) {
    return Target::make(config, wire::operationPaths());
}

Result<bool> callBoolOutcome(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
                             BoolReply options) {
    return callBlocking(target, op, std::move(body), BoolReading{options.reportParseError});
}

Result<StringMap> callMapOutcome(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
                                 std::string_view defaultKey) {
    return callBlocking(target, op, std::move(body), MapReading<std::string_view>{defaultKey});
}

void callBoolOutcomeAsync(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
                          Holder holder, std::function<void(Result<bool>)> done) {
    callOutcomeAsync(target, op, std::move(body), BoolReading{},
                     EveryOutcome<bool>{std::move(done), std::move(holder)});
}

void callMapOutcomeAsync(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
                         std::string defaultKey, Holder holder, std::function<void(Result<StringMap>)> done) {
    callOutcomeAsync(target, op, std::move(body), MapReading<std::string>{std::move(defaultKey)},
                     EveryOutcome<StringMap>{std::move(done), std::move(holder)});
}

bool callBool(const std::shared_ptr<const Target>& target, wire::Operation op, Body body, BoolReply options) {
    // No reply data is a failure, not a success.
    return callBoolOutcome(target, op, std::move(body), options).value_or(false);
}

bool callBoolAsync(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
                   BoolCallback completion) {
    if (!target->valid || !body) return false;
    startAsync(target, op, std::move(*body), BoolReading{}, BoolResults{std::move(completion)});
    return true;
}

StringMap callMap(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
                  std::string_view defaultKey) {
    return callMapOutcome(target, op, std::move(body), defaultKey).value_or(StringMap{});
}

bool callMapAsync(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
                  std::string defaultKey, ValueCallback completion) {
    if (!target->valid || !body) return false;
    startAsync(target, op, std::move(*body), MapReading<std::string>{std::move(defaultKey)},
               MapResults{std::move(completion)});
    return true;
}

}  // namespace velmora::detail
