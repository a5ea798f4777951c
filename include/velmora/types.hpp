#pragma once
// The value types that the client API and the protocol share: a reply's decoded records and
// the JSON values that callers store. Kept apart so that the protocol (and the reference
// service built on it) can use them without seeing the client API.

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace velmora {

using StringMap = std::unordered_map<std::string, std::string>;
using JsonValue = nlohmann::json;

}  // namespace velmora
