#pragma once
// When an outcome call makes a failed attempt again, and how long it waits first: the
// decision and the wait, and the retry budget that a client's calls share.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <velmora/velmora.hpp>

#include "transport/bounds.hpp"

namespace velmora::detail {

// A token bucket: each failed attempt takes a token, each success gives back a tenth of
// one; while half or fewer are left, no call retries. Any thread.
class RetryBudget {
public:
    static constexpr double kTokens = 10.0;
    static constexpr double kRefund = 0.1;

    bool mayRetry() const;
    void failed();
    void succeeded();

private:
    mutable std::mutex mutex_;
    double tokens_ = kTokens;
};

// What one call brings to its attempts: its options, and its client's budget (null: the
// call never retries).
struct CallControl {
    CallOptions options;
    std::shared_ptr<RetryBudget> budget;
};

// The bounds of a call started at `now`: its deadline (a deadline too far to represent is
// none) and its stop token.
CallBounds boundsOf(const CallOptions& options, CallBounds::Clock::time_point now);

// Whether a request that failed with `error` may be sent again: nothing can have been done
// by it (no resolution, no connection, a connection that ended before the request left, a
// 503), or the reply was lost and the operation is `repeatable` (doing it twice does no
// harm).
bool retryable(const Error& error, bool repeatable) noexcept;

// The largest wait after failed attempt `attempt` (1 for the first):
// min(maxBackoff, initialBackoff * 2^(attempt-1)), never negative.
std::chrono::milliseconds backoffBound(const RetryPolicy& policy, int attempt) noexcept;

// After attempt `attempt` of a call ended, with `failure` (null: it succeeded): the wait
// before the next attempt, or nullopt when there is none (succeeded, not retryable, out of
// attempts, budget or time). Keeps the budget.
std::optional<std::chrono::nanoseconds> nextAttempt(const CallControl& control, bool repeatable,
                                                    const Error* failure, int attempt,
                                                    const CallBounds& bounds, CallBounds::Clock::time_point now);

}  // namespace velmora::detail
