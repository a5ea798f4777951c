// The delivery queue on its own: the hand-off between a poster and the delivery thread as
// it goes to sleep.

#include "dispatch/delivery_queue.hpp"

#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::detail {
namespace {

using namespace std::chrono_literals;

// One post at a time, each made the moment the one before it was delivered: every post
// meets the delivery thread just as it finds the queue empty and goes to sleep, where a
// wake-up can be lost. A lost one leaves its item undelivered until the next post, so each
// completion has a deadline (generous: a hand-off takes microseconds). The poster spins
// rather than sleeps, so that its post lands in that moment and not long after it.
TEST(DeliveryQueue, NoSinglePostIsLostWhileTheThreadGoesToSleep) {
    constexpr std::uint64_t kPosts = 200000;
    class Item final : public Deliverable {
    public:
        explicit Item(std::atomic<std::uint64_t>& delivered) : delivered_(delivered) {}
        void deliver() override { delivered_.fetch_add(1, std::memory_order_release); }

    private:
        std::atomic<std::uint64_t>& delivered_;
    };

    std::atomic<std::uint64_t> delivered{0};
    DeliveryQueue queue;
    int late = 0;
    for (std::uint64_t i = 1; i <= kPosts; ++i) {
        queue.post(std::make_shared<Item>(delivered));
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        // A late one is delivered with the next post; only the count of them matters.
        while (delivered.load(std::memory_order_acquire) < i) {
            if (std::chrono::steady_clock::now() > deadline) {
                ++late;
                break;
            }
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(late, 0);
    queue.shutdown();
}

}  // namespace
}  // namespace velmora::detail
