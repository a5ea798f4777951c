#pragma once
// What both stores count alike: the size of a record against its quota, the owners of
// usage rows, the quota rule and the words of a refusal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage.hpp"

namespace velmora::service::detail {

// The kinds of owner in the usage table. Each row is changed in the transaction of the
// change it counts, so two services on one database count alike.
constexpr int kRecipient = 0;  // bytes queued for one recipient
constexpr int kTeam = 1;       // bytes one team keeps
constexpr int kSender = 2;     // bytes one sender has queued, for all recipients
constexpr int kPair = 3;       // bytes one sender has queued for one recipient (pairOwner)
constexpr int kWaiting = 4;    // messages queued, in all (the store may spread it over rows)
// How often one service looks for expired presence reports.
constexpr std::int64_t kExpirySweepMs = 60 * 1000;

inline std::int64_t cost(std::size_t a, std::size_t b, std::size_t c) {
    return static_cast<std::int64_t>(a + b + c) + kRecordOverhead;
}

// The owner of a kPair row: the recipient's length (4 bytes, big-endian), the recipient,
// the sender; no two pairs share one, whatever bytes the names hold.
std::string pairOwner(std::string_view recipient, std::string_view sender);

// The quota rule, for every change that adds or replaces something: what it adds is its
// new cost less the cost of what it replaces (nothing when new)...
inline std::int64_t growth(std::int64_t newCost, std::optional<std::int64_t> oldCost) noexcept {
    return newCost - oldCost.value_or(0);
}
// The same for a record of three texts whose third, `oldThird` bytes long before, is replaced.
inline std::int64_t growth(std::size_t a, std::size_t b, std::size_t third,
                           std::optional<std::int64_t> oldThird) noexcept {
    return growth(cost(a, b, third),
                  oldThird ? std::optional(cost(a, b, static_cast<std::size_t>(*oldThird))) : std::nullopt);
}
// ...and only growth is checked: `used` (read in the change's transaction) plus `growth`
// must stay within `quota`, or the change is refused (RefusedError) and rolled back. A
// change that shrinks or keeps its size always passes, so space can always be given back.
void checkQuota(int kind, std::int64_t used, std::int64_t growth, std::int64_t quota);

// What one sender may fill of one recipient's queue.
std::int64_t pairQuota(const StorageLimits& limits) noexcept;

std::string mib(std::int64_t bytes);

}  // namespace velmora::service::detail
