// The messaging operations: which request each sends (its body is the protocol's) and which
// reading of the reply each form makes, and receiveMessages, a fetch repeated on the caller's
// run loop; the call itself is service_call's.

#include <velmora/velmora.hpp>

#include "client/client_state.hpp"
#include "client/extended_calls.hpp"
#include "client/repeating.hpp"
#include "client/service_call.hpp"
#include "wire/protocol.hpp"
#include "wire/records.hpp"
#include "wire/reply.hpp"

namespace velmora {

// The outcome forms carry an id, and are sent again while their outcome is unknown
// (extended_calls); the Sync and Async forms send the classic body once.
Result<bool> Velmora::sendMessage(const std::string& from, const std::string& to, const std::string& message,
                                  const CallOptions& options) {
    return detail::sendWithId(target_, extension_, from, to, message, options);
}

void Velmora::sendMessage(const std::string& from, const std::string& to, const std::string& message,
                          std::function<void(Result<bool>)> done, const CallOptions& options) {
    detail::sendWithId(target_, extension_, from, to, message, options, weak_from_this().lock(), std::move(done));
}

Result<StringMap> Velmora::receiveMessage(const std::string& receiver, const CallOptions& options) {
    return detail::callMapOutcome(target_, wire::Operation::receiveMessage, wire::receiveMessageBody(receiver), "",
                                  {options, timerReports_->retryBudget});
}

void Velmora::receiveMessage(const std::string& receiver, std::function<void(Result<StringMap>)> done,
                             const CallOptions& options) {
    detail::callMapOutcomeAsync(target_, wire::Operation::receiveMessage, wire::receiveMessageBody(receiver), "",
                                weak_from_this().lock(), std::move(done), {options, timerReports_->retryBudget});
}

bool Velmora::sendMessageSync(const std::string& from, const std::string& to, const std::string& message) {
    return detail::callBool(target_, wire::Operation::sendMessage, wire::sendMessageBody(from, to, message),
                            {.reportParseError = true});
}

bool Velmora::sendMessageAsync(const std::string& from, const std::string& to, const std::string& message,
                               BoolCallback completion) {
    return detail::callBoolAsync(target_, wire::Operation::sendMessage, wire::sendMessageBody(from, to, message),
                                 std::move(completion));
}

StringMap Velmora::receiveMessageSync(const std::string& receiver) {
    return detail::callMap(target_, wire::Operation::receiveMessage, wire::receiveMessageBody(receiver), "");
}

bool Velmora::receiveMessageAsync(const std::string& receiver, ValueCallback completion) {
    return detail::callMapAsync(target_, wire::Operation::receiveMessage, wire::receiveMessageBody(receiver), "",
                                std::move(completion));
}

// A repeating fetch: each tick starts one non-blocking fetch, and fetches of slow replies
// may overlap. A failed fetch goes to the timer reports instead of the completion.
bool Velmora::receiveMessages(const std::string& receiver, ValueCallback completion) {
    return detail::repeatOnCallersLoop(
        timeInterval(), weak_from_this().lock(), timers_,
        [receiver, completion = std::move(completion), reports = timerReports_](Velmora& self) {
            detail::callMapOutcomeAsync(self.target_, wire::Operation::receiveMessage,
                                        wire::receiveMessageBody(receiver), "", nullptr,
                                        [completion, reports](Result<StringMap> outcome) {
                                            if (!outcome) {
                                                reports->report("receiveMessages", outcome.error());
                                                return;
                                            }
                                            if (completion) completion(wire::toJson(std::move(*outcome)));
                                        });
        });
}

}  // namespace velmora
