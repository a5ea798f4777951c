#pragma once
// The two ways one thread wakes another with the fewest system calls: a word to sleep on
// (a futex on Linux) and a descriptor to poll (an eventfd on Linux). Built with
// VELMORA_PORTABLE_WAKEUP, or elsewhere than Linux, both use portable means instead.

#include <atomic>
#include <cstdint>

namespace velmora::detail {

// One thread's sleep, which other threads end. The sleeper and its wakers share a lock
// that guards what the sleeper waits for: under it the sleeper says it is going to sleep
// and a waker takes it out of its sleep, and each acts after unlocking. A wake-up between
// the sleeper's unlock and its sleep is not lost: the sleep then returns at once. Not a
// condition variable: a thread woken from one takes its mutex back marked as contended, so
// every hand-off would pay one more system call for the unlock that follows.
class WakeWord {
public:
    // The sleeper, under the lock: it found nothing to do and is going to sleep.
    void goingToSleep() noexcept { word_.store(1, std::memory_order_relaxed); }
    // The sleeper, after unlocking: sleeps until a waker has taken it out (at once if one
    // already has).
    void sleep() noexcept;
    // A waker, under the lock: whether the sleeper is asleep or going to be, and so must be
    // woken; it is then no longer counted as such, so one waker wakes it.
    bool takeSleeper() noexcept {
        if (word_.load(std::memory_order_relaxed) == 0) return false;
        word_.store(0, std::memory_order_release);
        return true;
    }
    // A waker, after unlocking, when takeSleeper() said so (or to end the sleep for good).
    void wake() noexcept;

private:
    std::atomic<std::uint32_t> word_{0};  // 1: asleep, or going to be
};

// A descriptor that becomes readable when signalled, for a thread that waits in poll.
// fd() is -1 where there is none: the waiter then needs a wake-up of its own.
class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    int fd() const noexcept { return fd_; }
    void signal() noexcept;
    // Clears the signal after the descriptor was seen readable.
    void drain() noexcept;

private:
    int fd_ = -1;
};

}  // namespace velmora::detail
