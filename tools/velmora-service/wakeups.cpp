/*
 * Lets a waiter on a recipient's queue be woken without missing a message queued between its check
 * and its wait. A caller reads ticket(), looks at the queue, then passes the ticket to wait().
 * wake() and wakeAll() bump per-bucket counters under the same mutex, so any wake after the ticket
 * was read makes wait() fire at once.
 */
#include "wakeups.hpp"

#include <vector>

namespace velmora::service {

std::size_t Wakeups::bucket(std::string_view recipient) noexcept {
    return std::hash<std::string_view>{}(recipient) % kBuckets;
}

std::uint64_t Wakeups::ticket(std::string_view recipient) const {
    std::lock_guard lock(mutex_);
    return sequence_[bucket(recipient)];
}

std::uint64_t Wakeups::wait(const std::string& recipient, std::uint64_t ticket, Wake wake) {
    std::unique_lock lock(mutex_);
    const std::uint64_t handle = ++next_;
    // The bucket moved since the ticket was read, so the callback runs now, outside the lock. The
    // handle is never registered, so cancel on it returns false.
    if (sequence_[bucket(recipient)] != ticket) {
        lock.unlock();
        wake();
        return handle;
    }
    byRecipient_[recipient].emplace(handle, std::move(wake));
    recipientOf_.emplace(handle, recipient);
    waiting_.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

bool Wakeups::cancel(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    const auto it = recipientOf_.find(handle);
    if (it == recipientOf_.end()) return false;
    const auto list = byRecipient_.find(it->second);
    if (list != byRecipient_.end()) {
        list->second.erase(handle);
        if (list->second.empty()) byRecipient_.erase(list);
    }
    recipientOf_.erase(it);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void Wakeups::wake(std::string_view recipient) {
    std::vector<Wake> woken;
    {
        std::lock_guard lock(mutex_);
        // Bumped even with nobody waiting, so a later wait holding an older ticket fires at once.
        ++sequence_[bucket(recipient)];
        const auto list = byRecipient_.find(std::string(recipient));
        if (list == byRecipient_.end()) return;
        for (auto& [handle, wake] : list->second) {
            recipientOf_.erase(handle);
            woken.push_back(std::move(wake));
        }
        byRecipient_.erase(list);
        waiting_.fetch_sub(static_cast<std::int64_t>(woken.size()), std::memory_order_relaxed);
    }
    // Callbacks run after the lock is released, so they may call wait or cancel without
    // deadlocking.
    for (Wake& w : woken) w();
}

void Wakeups::wakeAll() {
    std::vector<Wake> woken;
    {
        std::lock_guard lock(mutex_);
        for (std::uint64_t& s : sequence_) ++s;
        for (auto& [recipient, list] : byRecipient_) {
            for (auto& [handle, wake] : list) woken.push_back(std::move(wake));
        }
        byRecipient_.clear();
        recipientOf_.clear();
        waiting_.fetch_sub(static_cast<std::int64_t>(woken.size()), std::memory_order_relaxed);
    }
    for (Wake& w : woken) w();
}

}  // namespace velmora::service
