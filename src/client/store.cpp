// The shared store's operations: which request each sends and which reading of the reply
// each form makes.

#include <velmora/velmora.hpp>

#include "client/client_state.hpp"
#include "client/service_call.hpp"
#include "wire/protocol.hpp"
#include "wire/records.hpp"

namespace velmora {

namespace {

// A write as its attempts see it: the value travels back to readers as its read form (a
// string as its text, anything else as compact JSON), a record's value.
detail::Call writeCall(const JsonValue& value) {
    detail::Call call(wire::Operation::write);
    const std::string readForm = value.is_string() ? value.get_ref<const std::string&>()
                                                   : value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    call.altered = wire::whyAltered({{"value", readForm, false}}, /*pathCarriesTextsExactly=*/false);
    return call;
}

}  // namespace

Result<bool> Velmora::write(const std::string& team, const std::string& tag, const std::string& key,
                           const JsonValue& value, const CallOptions& options) {
    return detail::callBoolOutcome(target_, writeCall(value), wire::writeBody(team, tag, key, value),
                                   {options, timerReports_->retryBudget});
}

void Velmora::write(const std::string& team, const std::string& tag, const std::string& key, const JsonValue& value,
                    std::function<void(Result<bool>)> done, const CallOptions& options) {
    detail::callBoolOutcomeAsync(target_, writeCall(value), wire::writeBody(team, tag, key, value),
                                 weak_from_this().lock(), std::move(done), {options, timerReports_->retryBudget});
}

// A bare value in the reply belongs to the key that was asked for.
Result<StringMap> Velmora::read(const std::string& team, const std::string& tag, const std::string& key,
                                const CallOptions& options) {
    return detail::callMapOutcome(target_, wire::Operation::read, wire::readBody(team, tag, key), key,
                                  {options, timerReports_->retryBudget});
}

void Velmora::read(const std::string& team, const std::string& tag, const std::string& key,
                   std::function<void(Result<StringMap>)> done, const CallOptions& options) {
    detail::callMapOutcomeAsync(target_, wire::Operation::read, wire::readBody(team, tag, key), key,
                                weak_from_this().lock(), std::move(done), {options, timerReports_->retryBudget});
}

bool Velmora::writeSync(const std::string& team, const std::string& tag, const std::string& key,
                        const JsonValue& value) {
    return detail::callBool(target_, wire::Operation::write, wire::writeBody(team, tag, key, value));
}

bool Velmora::writeAsync(const std::string& team, const std::string& tag, const std::string& key,
                         const JsonValue& value, BoolCallback completion) {
    return detail::callBoolAsync(target_, wire::Operation::write, wire::writeBody(team, tag, key, value),
                                 std::move(completion));
}

StringMap Velmora::readSync(const std::string& team, const std::string& tag, const std::string& key) {
    return detail::callMap(target_, wire::Operation::read, wire::readBody(team, tag, key), key);
}

bool Velmora::readAsync(const std::string& team, const std::string& tag, const std::string& key,
                        ValueCallback completion) {
    return detail::callMapAsync(target_, wire::Operation::read, wire::readBody(team, tag, key), key,
                                std::move(completion));
}

}  // namespace velmora
