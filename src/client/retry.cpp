// Retry decisions, waits with full jitter, and the retry budget.

#include "client/retry.hpp"

#include <algorithm>
#include <random>

namespace velmora::detail {

namespace {

// A wait drawn uniformly from [0, bound].
std::chrono::nanoseconds jittered(std::chrono::milliseconds bound) {
    // A zero or negative bound means no wait at all, and it keeps the distribution from getting a
    // range that ends below zero.
    if (bound <= std::chrono::milliseconds::zero()) return {};
    // Each thread seeds its own generator once, so concurrent calls draw waits without sharing a
    // lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count();
    return std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(0, limit)(random));
}

}  // namespace

bool RetryBudget::mayRetry() const {
    std::lock_guard lock(mutex_);
    // From a full bucket of 10, five failed attempts leave 5 tokens, and 5 is not above half, so
    // retries stop until successes refund more.
    return tokens_ > kTokens / 2;
}

void RetryBudget::failed() {
    std::lock_guard lock(mutex_);
    tokens_ = std::max(0.0, tokens_ - 1.0);
}

void RetryBudget::succeeded() {
    std::lock_guard lock(mutex_);
    // Ten successes give back one token, never past the full bucket.
    tokens_ = std::min(kTokens, tokens_ + kRefund);
}

CallBounds boundsOf(const CallOptions& options, CallBounds::Clock::time_point now) {
    CallBounds bounds;
    bounds.stop = options.stop;
    // About 30 years; beyond it a deadline is as good as none and would overflow the clock.
    constexpr std::chrono::milliseconds kFarthest{1'000'000'000'000LL};
    // A zero or negative deadline leaves the call without one.
    if (options.deadline > std::chrono::milliseconds::zero() && options.deadline < kFarthest) {
        bounds.deadline = now + options.deadline;
    }
    return bounds;
}

bool retryable(const Error& error, bool repeatable) noexcept {
    switch (error.code) {
        case Errc::resolve:
        case Errc::connect: return true;
        case Errc::transport:
        // Retried only if the request never left, or if sending it twice does no harm.
        case Errc::timeout: return !error.requestSent || repeatable;
        case Errc::httpStatus:
        case Errc::unavailable: return error.httpStatus == 503;  // the service did not take it
        default: return false;
    }
}

std::chrono::milliseconds backoffBound(const RetryPolicy& policy, int attempt) noexcept {
    const auto cap = std::max(policy.maxBackoff, std::chrono::milliseconds::zero());
    auto bound = std::max(policy.initialBackoff, std::chrono::milliseconds::zero());
    // Doubling stops at the cap; the half-cap test keeps `bound * 2` from overflowing. With 100 ms
    // initial and a 1000 ms cap, attempts 1 to 5 give 100, 200, 400, 800, then 1000.
    for (int i = 1; i < attempt && bound < cap; ++i) bound = bound > cap / 2 ? cap : bound * 2;
    return std::min(bound, cap);
}

std::optional<std::chrono::nanoseconds> nextAttempt(const CallControl& control, bool repeatable,
                                                    const Error* failure, int attempt,
                                                    const CallBounds& bounds, CallBounds::Clock::time_point now) {
    // Without a budget, or with one attempt allowed, neither successes nor failures touch the
    // budget.
    if (!control.budget || control.options.retry.maxAttempts <= 1) return std::nullopt;
    if (failure == nullptr) {
        control.budget->succeeded();
        return std::nullopt;
    }
    if (!retryable(*failure, repeatable)) return std::nullopt;
    // The failure is charged before the attempt count is checked, so even a last attempt drains
    // the budget.
    control.budget->failed();
    if (attempt >= control.options.retry.maxAttempts || !control.budget->mayRetry()) return std::nullopt;
    if (bounds.stop.stop_requested()) return std::nullopt;
    const auto wait = jittered(backoffBound(control.options.retry, attempt));
    if (bounds.hasDeadline() && now + wait >= bounds.deadline) return std::nullopt;
    return wait;
}

}  // namespace velmora::detail
