#pragma once
// The value types that the client API and the protocol share: a reply's decoded records and
// the JSON values that callers store. Kept apart so that the protocol (and the reference
// service built on it) can use them without seeing the client API.

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace velmora {

/// A reply decoded into text members: sender to message, user to status, key to value.
using StringMap = std::unordered_map<std::string, std::string>;
/// A JSON value, as callers store it and as replies hand it over.
using JsonValue = nlohmann::json;

}  // namespace velmora
