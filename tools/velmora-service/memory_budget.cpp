#include "memory_budget.hpp"

#include <algorithm>

#include "handler.hpp"

namespace velmora::service {

namespace {
// Room for a reply's envelope, header and escapes beyond its text.
constexpr std::size_t kReplyOverhead = 4 * 1024;
}  // namespace

std::size_t replyAllowance(Operation op) noexcept {
    switch (op) {
        case Operation::receiveMessage: return kMaxMessagesReply + kReplyOverhead;
        case Operation::refreshStatus: return kMaxListReply + kReplyOverhead;
        // A stored value is at most a request body; a string holding control characters
        // grows when escaped again, which holdExactly then counts as it is.
        case Operation::read: return kMaxRequestBody + kReplyOverhead;
        case Operation::sendMessage:
        case Operation::write:
        case Operation::other: break;
    }
    return kReplyOverhead;
}

bool MemoryBudget::take(std::size_t bytes, bool large) noexcept {
    std::lock_guard lock(mutex_);
    if (held_ + bytes > budget_ || (large && heldLarge_ + bytes > budget_ / 2)) {
        ++refusals_;
        return false;
    }
    held_ += bytes;
    if (large) heldLarge_ += bytes;
    return true;
}

void MemoryBudget::force(std::size_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    held_ += bytes;
}

void MemoryBudget::give(std::size_t bytes, bool large) noexcept {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, bytes);
    if (large) heldLarge_ -= std::min(heldLarge_, bytes);
}

std::size_t MemoryBudget::held() noexcept {
    std::lock_guard lock(mutex_);
    return held_;
}

std::uint64_t MemoryBudget::refusals() noexcept {
    std::lock_guard lock(mutex_);
    return refusals_;
}

}  // namespace velmora::service
