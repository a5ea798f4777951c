#pragma once
// What ends a call before its exchange does: a deadline and a stop token, checked by both
// drivers in the same way.

#include <chrono>
#include <stop_token>

namespace velmora::detail {

struct CallBounds {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::time_point::max();  // max: none
    std::stop_token stop;  // a default token never stops

    bool hasDeadline() const noexcept { return deadline != Clock::time_point::max(); }
};

}  // namespace velmora::detail
