// The silence clock as a rule on made-up time.

#include "transport/silence_clock.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The silence clock on made-up times: only silence counts, the pass's end stamps activity,
// and a renewal times a transfer from the moment given.
TEST(SilenceClock, CountsOnlySilence) {
    using Clock = detail::SilenceClock::Clock;
    detail::SilenceClock clock;
    detail::SilenceClock::Entry a, b, other;
    const Clock::time_point t0{std::chrono::hours(1)};
    clock.start(a, 1s);
    clock.start(b, 1s);
    clock.start(other, 5s);
    EXPECT_EQ(clock.due(t0 + 100s), nullptr) << "not stamped before the pass ends";
    clock.stampPass(t0);
    EXPECT_EQ(clock.due(t0 + 999ms), nullptr);
    EXPECT_EQ(clock.untilNextDue(t0 + 400ms, 1h), 600ms);

    detail::SilenceClock::touch(a);  // data for `a` in the pass that ends at t0 + 800ms
    clock.stampPass(t0 + 800ms);
    EXPECT_EQ(clock.due(t0 + 1s), &b);
    detail::SilenceClock::stop(b);
    EXPECT_EQ(clock.due(t0 + 1s), nullptr);
    EXPECT_EQ(clock.due(t0 + 1800ms), &a);
    clock.renew(a, t0 + 1500ms);
    EXPECT_EQ(clock.due(t0 + 2400ms), nullptr);
    EXPECT_EQ(clock.due(t0 + 2500ms), &a);
    detail::SilenceClock::stop(a);
    EXPECT_EQ(clock.due(t0 + 4999ms), nullptr);
    EXPECT_EQ(clock.due(t0 + 5s), &other);
    detail::SilenceClock::stop(other);
    EXPECT_EQ(clock.any(), nullptr);
}


}  // namespace
}  // namespace velmora
