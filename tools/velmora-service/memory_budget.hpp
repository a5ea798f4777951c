#pragma once
// One memory budget for the whole service: the request bodies being read and the replies
// being written. Room is taken before the memory is: a body's declared length at its header,
// an operation's largest reply before the handler runs. What does not fit is refused with
// 503 before anything is read or changed, so the service's memory stays near its budget
// whatever its clients do, and a reply that must be written (its change is made) always is.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "metrics.hpp"

namespace velmora::service {

// Bodies larger than this are "large": together they may hold only half the budget, so
// that many large bodies stalled by their senders leave room for everyone's small calls.
inline constexpr std::size_t kLargeBody = 64 * 1024;

// The most a reply of the operation can hold, asked for before the handler runs.
std::size_t replyAllowance(Operation op) noexcept;

class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t bytes) : budget_(bytes) {}

    // Room for `bytes` more, large (one body past kLargeBody) or not; false when it does not fit.
    bool take(std::size_t bytes, bool large) noexcept;
    // Room that must be taken whatever the budget (a reply whose change is made).
    void force(std::size_t bytes) noexcept;
    void give(std::size_t bytes, bool large) noexcept;

    std::size_t budget() const noexcept { return budget_; }
    std::size_t held() noexcept;
    std::uint64_t refusals() noexcept;

private:
    const std::size_t budget_;
    std::mutex mutex_;
    std::size_t held_ = 0;
    std::size_t heldLarge_ = 0;
    std::uint64_t refusals_ = 0;
};

// One connection's part of the budget, given back on every path (reply written, refusal,
// close, the connection's end).
class MemoryHold {
public:
    explicit MemoryHold(MemoryBudget& budget) : budget_(budget) {}
    ~MemoryHold() { release(); }
    MemoryHold(const MemoryHold&) = delete;
    MemoryHold& operator=(const MemoryHold&) = delete;

    bool take(std::size_t bytes) noexcept {
        const bool large = bytes > kLargeBody;
        if (!budget_.take(bytes, large)) return false;
        (large ? large_ : small_) += bytes;
        return true;
    }
    // Gives back everything and holds exactly `bytes`, whatever the budget.
    void holdExactly(std::size_t bytes) noexcept {
        release();
        budget_.force(bytes);
        small_ = bytes;
    }
    void release() noexcept {
        if (small_ > 0) budget_.give(small_, false);
        if (large_ > 0) budget_.give(large_, true);
        small_ = large_ = 0;
    }

private:
    MemoryBudget& budget_;
    std::size_t small_ = 0;
    std::size_t large_ = 0;
};

}  // namespace velmora::service
