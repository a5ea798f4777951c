// How many spare transfers a driver keeps, as a pure rule on made-up time.

#include "transport/spare_sizing.hpp"

#include <gtest/gtest.h>

namespace velmora::detail {
namespace {

using namespace std::chrono_literals;
using Clock = SpareSizing::Clock;

// Each step takes or gives transfers, then rolls the window at `at` (seconds from the
// start; windows of one second), and expects what is kept.
TEST(SpareSizing, KeepsTheBusiestOfTheLastTwoWindowsAndNeverBelowTheFloor) {
    const struct {
        const char* name;
        int took, gave;
        double at;
        bool rolled;
        std::size_t keep;
    } steps[] = {
        {"idle: the floor", 0, 0, 0.0, true, 2},
        {"a burst of 10 within the window", 10, 0, 0.5, false, 10},
        {"they end; the burst is still this window's", 0, 10, 0.9, false, 10},
        {"next window: the last one's burst still counts", 0, 0, 1.0, true, 10},
        {"a window later with nothing in use: back to the floor", 0, 0, 2.0, true, 2},
        {"a steady 5 in use", 5, 0, 2.2, false, 5},
        {"before the window ends nothing rolls", 0, 0, 2.999, false, 5},
        {"the 5 still in use start the next window's count", 0, 0, 3.0, true, 5},
        {"and the one after", 0, 0, 4.0, true, 5},
        {"one of them ends and a window passes", 0, 1, 5.0, true, 5},
        {"the last window's most was 4", 0, 0, 6.0, true, 4},
    };
    SpareSizing sizing(2, 1s);
    const Clock::time_point start{std::chrono::hours(1)};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        for (int i = 0; i < s.took; ++i) sizing.took();
        for (int i = 0; i < s.gave; ++i) sizing.gave();
        const auto at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.at));
        EXPECT_EQ(sizing.roll(at), s.rolled);
        EXPECT_EQ(sizing.keep(), s.keep);
    }
    EXPECT_EQ(sizing.inUse(), 4u);
    EXPECT_EQ(sizing.floor(), 2u);
}

}  // namespace
}  // namespace velmora::detail
