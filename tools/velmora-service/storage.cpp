/*
 * Holds what both stores share: the wall clock, the online window, the waiting form of a send, and
 * the quota helpers. These helpers size pair owners, derive a sender's share of a recipient's
 * quota and turn an overrun into a RefusedError that names the limit that was hit.
 */
#include "storage.hpp"

#include <algorithm>
#include <chrono>

#include "storage_internal.hpp"

namespace velmora::service {

std::int64_t systemClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t onlineWindowMs(std::int64_t refreshRate) noexcept {
    // A rate of 0 becomes kDefaultRefreshRate, giving 60000 ms. A rate of 100000 is capped at
    // 86400, giving 172800000 ms.
    const std::int64_t rate = refreshRate <= 0 ? kDefaultRefreshRate : std::min(refreshRate, kMaxRefreshRate);
    return 2 * rate * 1000;
}

void Storage::queueMessageThen(Send send, Sent sent) noexcept {
    Queued queued;
    std::exception_ptr error;
    try {
        if (send.messageId) {
            queued = queueMessageOnce(send.recipient, send.sender, send.text, *send.messageId);
        } else {
            queued.id = queueMessage(send.recipient, send.sender, send.text);
        }
    } catch (...) {
        // Every exception is kept for `sent`, not only StorageError, so this stays noexcept. On
        // failure `queued` keeps id 0 and duplicate false.
        error = std::current_exception();
    }
    sent(send, error, queued);
}

namespace detail {

std::string mib(std::int64_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string pairOwner(std::string_view recipient, std::string_view sender) {
    const auto n = static_cast<std::uint32_t>(recipient.size());
    // Recipient "ab" and sender "c" give the bytes 0,0,0,2,'a','b','c'. Without the length prefix,
    // ("a","bc") would share that owner.
    std::string owner{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    owner.append(recipient).append(sender);
    return owner;
}

std::int64_t pairQuota(const StorageLimits& limits) noexcept {
    const std::int64_t percent = std::clamp<std::int64_t>(limits.senderSharePercent, 0, 100);
    // Split so that the full quota is never multiplied by the percent. 16 MiB at 25 gives
    // 167772*25 + 16*25/100 = 4194300 + 4 = 4194304, exactly 4 MiB.
    return limits.recipientQuota / 100 * percent + limits.recipientQuota % 100 * percent / 100;
}

void checkQuota(int kind, std::int64_t used, std::int64_t growth, std::int64_t quota) {
    if (growth <= 0 || used + growth <= quota) return;
    const char* what = "the team's data is full (quota ";
    if (kind == kRecipient) what = "the recipient's queue is full (quota ";
    if (kind == kPair) what = "the sender's share of the recipient's queue is full (quota ";
    if (kind == kSender) what = "the sender's queued messages are at its quota (";
    throw RefusedError(what + mib(quota) + ")");
}

}  // namespace detail
}  // namespace velmora::service
