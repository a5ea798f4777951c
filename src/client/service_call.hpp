#pragma once
// The one call every operation makes: post a body to an operation, then read the reply in
// the form the caller asked for. The blocking forms wait on the calling thread and decode
// there; the non-blocking forms decode and complete on the delivery thread. The outcome
// forms are the path, with the call's options and its retries; the forms that only know
// success are read off them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <velmora/velmora.hpp>

#include "client/retry.hpp"
#include "transport/ending.hpp"
#include "transport/target.hpp"
#include "wire/protocol.hpp"

namespace velmora::detail {

using wire::Body;  // nullopt: the body could not be built

// A client's target: its origin, with the URL of every operation.
std::shared_ptr<const Target> serviceTarget(const ServiceConfig& config);
// The URL `op` is posted to, on a valid target made by serviceTarget.
inline const std::string& urlOf(const Target& target, wire::Operation op) noexcept {
    return target.urls[static_cast<std::size_t>(op)];
}

// One call of an operation, as its attempts see it.
struct Call {
    Call(wire::Operation operation) noexcept  // NOLINT: an operation is a call with its defaults
        : op(operation),
          repeatable(operation == wire::Operation::read || operation == wire::Operation::write ||
                     operation == wire::Operation::refreshStatus) {}

    wire::Operation op;
    // Sending the request a second time does no harm, so a reply lost after it was sent may
    // be retried. Set for read, write and refreshStatus; a send is repeatable only when it
    // carries an id the service recognises a second time by.
    bool repeatable;
    // Why one of the call's texts would reach its reader altered (wire::whyAltered): the
    // call is refused with invalidArgument before anything is sent. Empty: none would.
    std::string altered{};
};

// Reply reading of the boolean operations. A reply that is not JSON makes the blocking
// form log the parser's description when `reportParseError` is set.
struct BoolReply {
    bool reportParseError = false;
};

// What a non-blocking outcome call keeps alive until its `done` has run or been released.
using Holder = std::shared_ptr<const void>;

Result<bool> callBoolOutcome(const std::shared_ptr<const Target>& target, const Call& call, Body body,
                             const CallControl& control = {}, BoolReply options = {});
Result<StringMap> callMapOutcome(const std::shared_ptr<const Target>& target, const Call& call, Body body,
                                 std::string_view defaultKey, const CallControl& control = {});
// `done` runs once on the delivery thread, whatever the outcome, after the last attempt.
void callBoolOutcomeAsync(const std::shared_ptr<const Target>& target, const Call& call, Body body,
                          Holder holder, std::function<void(Result<bool>)> done, CallControl control = {});
void callMapOutcomeAsync(const std::shared_ptr<const Target>& target, const Call& call, Body body,
                         std::string defaultKey, Holder holder, std::function<void(Result<StringMap>)> done,
                         CallControl control = {});

// The forms that drop failures: false / an empty map, or no completion (the non-blocking
// forms return false when nothing was sent). One attempt each, without bounds.
bool callBool(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
              BoolReply options = {});
bool callBoolAsync(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
                   BoolCallback completion);
StringMap callMap(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
                  std::string_view defaultKey);
bool callMapAsync(const std::shared_ptr<const Target>& target, wire::Operation op, Body body,
                  std::string defaultKey, ValueCallback completion);

// Tells the client's exchange observer, if it has one, how an exchange went; what the
// observer throws stays here.
void observe(const Target& target, const ExchangeEnd& end) noexcept;

}  // namespace velmora::detail
