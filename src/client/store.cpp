// The shared store's operations: which request each sends and which reading of the reply
// each form makes.

#include <velmora/velmora.hpp>

#include "wire/protocol.hpp"
#include "client/service_call.hpp"

namespace velmora {

Result<bool> Velmora::write(const std::string& team, const std::string& tag, const std::string& key,
                           const JsonValue& value) {
    return detail::callBoolOutcome(target_, wire::Operation::write, wire::writeBody(team, tag, key, value));
}

void Velmora::write(const std::string& team, const std::string& tag, const std::string& key, const JsonValue& value,
                    std::function<void(Result<bool>)> done) {
    detail::callBoolOutcomeAsync(target_, wire::Operation::write, wire::writeBody(team, tag, key, value),
                                 weak_from_this().lock(), std::move(done));
}

// A bare value in the reply belongs to the key that was asked for.
Result<StringMap> Velmora::read(const std::string& team, const std::string& tag, const std::string& key) {
    return detail::callMapOutcome(target_, wire::Operation::read, wire::readBody(team, tag, key), key);
}

void Velmora::read(const std::string& team, const std::string& tag, const std::string& key,
                   std::function<void(Result<StringMap>)> done) {
    detail::callMapOutcomeAsync(target_, wire::Operation::read, wire::readBody(team, tag, key), key,
                                weak_from_this().lock(), std::move(done));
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
