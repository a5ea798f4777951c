#pragma once
// What a client knows of the service's messaging extension, and the rules of a send that
// carries an id: when it is sent again, and how long it waits before. Pure but for the
// knowledge itself, which any thread reads and writes.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <velmora/result.hpp>

#include "client/outcome.hpp"
#include "transport/ending.hpp"

namespace velmora::detail {

enum class Support : int { unknown, yes, no };

// Learned from the replies of extended requests: a marker says yes; a readable reply without
// one says no. A later reply may change it (a service replaced by another version).
struct ExtensionKnowledge {
    std::atomic<int> support{static_cast<int>(Support::unknown)};
    Support get() const noexcept { return static_cast<Support>(support.load(std::memory_order_acquire)); }
    void learn(bool honoured) noexcept {
        support.store(static_cast<int>(honoured ? Support::yes : Support::no), std::memory_order_release);
    }
};

// 32 lowercase hex digits of 128 random bits.
std::string randomExtensionId();

// How a send with an id is tried.
inline constexpr int kMaxSendTries = 8;
inline constexpr std::chrono::milliseconds kBackoffBase{200};
inline constexpr std::chrono::milliseconds kBackoffCap{5000};

// The wait before try number `tries + 1` after `tries` tries (>= 1): full jitter, `unit`
// (in [0, 1)) times min(cap, base * 2^(tries-1)).
std::chrono::milliseconds backoffDelay(int tries, double unit, std::chrono::milliseconds base = kBackoffBase,
                                       std::chrono::milliseconds cap = kBackoffCap) noexcept;
// A uniform value in [0, 1) from a per-thread generator.
double jitterUnit();

// Whether an exchange that ended without a reply may have been stored, or never reached
// the service, so that a send with an id is safely sent again: a connection refused, reset
// or fallen silent. Name, TLS and address problems are not passing.
bool outcomeUnknown(const ExchangeEnd& end) noexcept;

// One message's tries. After each exchange it says what comes next.
class SendTries {
public:
    struct Step {
        enum class Kind { done, send, probe } kind = Kind::send;
        std::chrono::milliseconds delay{0};
        std::optional<Result<bool>> result;  // when done
    };

    SendTries(ExtensionKnowledge& knowledge, CallSite site) : knowledge_(knowledge), site_(site) {}

    // After a send: `reply` is valid when `end.replied()`.
    Step afterSend(const ExchangeEnd& end, std::string_view reply);
    // After a probe read.
    Step afterProbe(const ExchangeEnd& end, std::string_view reply);
    int tries() const noexcept { return tries_; }

private:
    Step again(Step::Kind kind);
    Step finish(Result<bool> result);

    ExtensionKnowledge& knowledge_;
    CallSite site_;
    int tries_ = 0;
    std::optional<Error> failure_;  // the last send's failure
};

// Whether a reply to an extended request teaches something: a marker (true), a readable
// reply without one (false), or nothing (nullopt: not a reply of the operation).
std::optional<bool> markerOf(std::string_view reply);

// The sender and the id of a classic fetch's record key "<sender>#<id>": the sender before
// the last '#', the id after it; the whole key and an empty id when there is no '#'.
std::pair<std::string, std::string> splitClassicSender(std::string_view key);

}  // namespace velmora::detail
