// The one call of every operation: the body goes to the blocking driver or, as an Exchange,
// to the I/O thread; the reply is read here or on the delivery thread, into an outcome that
// each form hands on as it promises.

#include "client/service_call.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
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

// A completion that throws must not take the delivery thread down with it.
template <class F, class Arg>
void complete(const F& completion, Arg&& arg) {
    if (!completion) return;
    try {
        completion(std::forward<Arg>(arg));
    } catch (...) {
    }
}

// A failure known before anything is sent: the target, the body, or a text the record
// format would alter.
std::optional<Error> refusedUnsent(const Target& target, const Call& call, const Body& body) {
    const CallSite site = siteOf(target, call.op);
    if (!target.valid) return invalidTarget(site, target);
    if (!body) return invalidArgument(site);
    if (!call.altered.empty()) return alteredText(site, call.altered);
    return std::nullopt;
}

// Waits `wait` before another attempt; false when the call's stop came first.
bool waitToRetry(std::chrono::nanoseconds wait, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested();
}

// The last failure of a call whose stop ended its wait for another attempt.
Error cancelledWaiting(const CallSite& site, bool sent) {
    ExchangeEnd end;
    end.failed = true;
    end.failure = Errc::cancelled;
    end.requestSent = sent;
    return exchangeFailure(site, end);
}

template <class Reading>
Result<typename Reading::Value> callBlocking(const std::shared_ptr<const Target>& target, const Call& call,
                                             Body body, const Reading& reading, const CallControl& control) {
    const CallSite site = siteOf(*target, call.op);
    if (auto refused = refusedUnsent(*target, call, body)) return std::move(*refused);
    const CallBounds bounds = boundsOf(control.options, CallBounds::Clock::now());
    bool sent = false;  // by an earlier attempt
    for (int attempt = 1;; ++attempt) {
        std::string reply;
        const ExchangeEnd end = performBlocking(*target, urlOf(*target, call.op), *body, reply, bounds);
        observe(*target, end);
        Result<typename Reading::Value> outcome =
            end.replied() ? reading(site, end.httpStatus, reply) : Result<typename Reading::Value>(exchangeFailure(site, end));
        const Error* failure = outcome ? nullptr : &outcome.error();
        const auto wait = nextAttempt(control, call.repeatable, failure, attempt, bounds, CallBounds::Clock::now());
        if (failure != nullptr) sent = sent || failure->requestSent;
        if (!wait) {
            if (!outcome) outcome.error().requestSent = sent;
            return outcome;
        }
        if (!waitToRetry(*wait, bounds.stop)) return cancelledWaiting(site, sent);
    }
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

// The reply is read on the delivery thread; the I/O thread only hands the exchange over. A
// failed attempt that may be made again starts its successor, which takes over the reading
// and the sink; the I/O thread holds the successor for its wait.
template <class Reading, class Sink>
class AsyncExchange final : public Exchange {
public:
    AsyncExchange(const std::shared_ptr<const Target>& target, const Call& call, std::string body, Reading reading,
                  Sink sink, CallControl control = {}, const CallBounds& bounds = {}, int attempt = 1,
                  bool sent = false, CallBounds::Clock::time_point startAt = {})
        : Exchange(target, urlOf(*target, call.op), std::move(body)),
          targetRef_(target),
          call_(call),
          reading_(std::move(reading)),
          sink_(std::move(sink)),
          control_(std::move(control)),
          bounds_(bounds),
          attempt_(attempt),
          sent_(sent) {
        bound(bounds, startAt);
    }

    void deliver() override {
        const CallSite site = siteOf(target(), call_.op);
        observe(target(), end());
        if constexpr (!Sink::kFailures) {
            if (gotReply()) sink_(reading_(site, end().httpStatus, reply()));
        } else {
            using Value = typename Reading::Value;
            Result<Value> outcome = gotReply() ? reading_(site, end().httpStatus, reply())
                                               : Result<Value>(exchangeFailure(site, end()));
            const Error* failure = outcome ? nullptr : &outcome.error();
            const auto now = CallBounds::Clock::now();
            const auto wait = end().stopped ? std::nullopt
                                            : nextAttempt(control_, call_.repeatable, failure, attempt_, bounds_, now);
            const bool sent = sent_ || (failure != nullptr && failure->requestSent);
            if (wait) {
                startExchange(std::make_shared<AsyncExchange>(targetRef_, call_, std::move(body()),
                                                              std::move(reading_), std::move(sink_),
                                                              std::move(control_), bounds_, attempt_ + 1, sent,
                                                              now + *wait),
                              /*deferWake=*/true);
                return;
            }
            if (!outcome) outcome.error().requestSent = sent;
            sink_(std::move(outcome));
        }
    }

private:
    std::shared_ptr<const Target> targetRef_;
    Call call_;
    Reading reading_;
    Sink sink_;
    CallControl control_;
    CallBounds bounds_;  // the whole call's, which each attempt carries on
    int attempt_;
    bool sent_;  // an earlier attempt's request went out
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
void startAsync(const std::shared_ptr<const Target>& target, const Call& call, std::string body, Reading reading,
                Sink sink, CallControl control = {}) {
    const CallBounds bounds = boundsOf(control.options, CallBounds::Clock::now());
    startExchange(std::make_shared<AsyncExchange<Reading, Sink>>(target, call, std::move(body), std::move(reading),
                                                                 std::move(sink), std::move(control), bounds),
                  /*deferWake=*/true);
}

template <class Reading, class T>
void callOutcomeAsync(const std::shared_ptr<const Target>& target, const Call& call, Body body, Reading reading,
                      EveryOutcome<T> sink, CallControl control) {
    if (auto refused = refusedUnsent(*target, call, body)) {
        deliveryQueue().post(std::make_shared<EarlyFailure<T>>(std::move(*refused), std::move(sink)));
        return;
    }
    startAsync(target, call, std::move(*body), std::move(reading), std::move(sink), std::move(control));
}

}  // namespace

// The observer of the client's exchanges, told before the outcome is read; what it throws
// stays here.
void observe(const Target& target, const ExchangeEnd& end) noexcept {
    if (!end.reported || !target.exchangeObserver) return;
    try {
        target.exchangeObserver(end.report);
    } catch (...) {
    }
}


std::shared_ptr<const Target> serviceTarget(const ServiceConfig& config) {
    return Target::make(config, wire::operationPaths());
}

Result<bool> callBoolOutcome(const std::shared_ptr<const Target>& target, const Call& call, Body body,
                             const CallControl& control, BoolReply options) {
    return callBlocking(target, call, std::move(body), BoolReading{options.reportParseError}, control);
}

Result<StringMap> callMapOutcome(const std::shared_ptr<const Target>& target, const Call& call, Body body,
                                 std::string_view defaultKey, const CallControl& control) {
    return callBlocking(target, call, std::move(body), MapReading<std::string_view>{defaultKey}, control);
}

void callBoolOutcomeAsync(const std::shared_ptr<const Target>& target, const Call& call, Body body, Holder holder,
                          std::function<void(Result<bool>)> done, CallControl control) {
    callOutcomeAsync(target, call, std::move(body), BoolReading{},
                     EveryOutcome<bool>{std::move(done), std::move(holder)}, std::move(control));
}

void callMapOutcomeAsync(const std::shared_ptr<const Target>& target, const Call& call, Body body,
                         std::string defaultKey, Holder holder, std::function<void(Result<StringMap>)> done,
                         CallControl control) {
    callOutcomeAsync(target, call, std::move(body), MapReading<std::string>{std::move(defaultKey)},
                     EveryOutcome<StringMap>{std::move(done), std::move(holder)}, std::move(control));
}

bool callBool(const std::shared_ptr<const Target>& target, wire::Operation op, Body body, BoolReply options) {
    // No reply data is a failure, not a success.
    return callBoolOutcome(target, op, std::move(body), {}, options).value_or(false);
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
