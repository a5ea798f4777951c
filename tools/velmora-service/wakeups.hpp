#pragma once
// Fetches held until a message comes: who waits for which recipient, and the wake-up of
// those waiting when a message is queued for it. A waiter holds no thread: it is a callback.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::service {

class Wakeups {
public:
    using Wake = std::function<void()>;

    // Taken before a fetch looks at the queue; a message queued after it wakes a waiter
    // registered with it, even one registered after that message (no wake-up is lost in
    // between).
    std::uint64_t ticket(std::string_view recipient) const;
    // Calls `wake` once, on the thread that wakes (or here, at once, when a message came
    // since `ticket`), unless cancelled first. Returns the waiter's handle.
    std::uint64_t wait(const std::string& recipient, std::uint64_t ticket, Wake wake);
    // True when the waiter was still waiting: its `wake` will not be called.
    bool cancel(std::uint64_t handle);

    // A message was queued for `recipient`; or for anyone, as far as this service can tell.
    void wake(std::string_view recipient);
    void wakeAll();

    // Waiters registered and neither woken nor cancelled; kept as they change.
    std::int64_t waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t kBuckets = 1024;
    static std::size_t bucket(std::string_view recipient) noexcept;

    mutable std::mutex mutex_;
    std::array<std::uint64_t, kBuckets> sequence_{};  // rises with every wake of the bucket
    std::unordered_map<std::string, std::map<std::uint64_t, Wake>> byRecipient_;
    std::unordered_map<std::uint64_t, std::string> recipientOf_;
    std::uint64_t next_ = 0;
    std::atomic<std::int64_t> waiting_{0};
};

}  // namespace velmora::service
