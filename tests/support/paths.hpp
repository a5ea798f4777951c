#pragma once
// The paths of the service's operations, as the test servers are scripted with them.

#include "wire/protocol.hpp"

namespace velmora::testing {

// A whole string literal: safe to keep as a const char*.
constexpr const char* pathOf(wire::Operation op) noexcept { return wire::operationPath(op).data(); }

}  // namespace velmora::testing
