#pragma once
// What a client keeps for all of its calls and timers: the retry budget its calls share and
// the handler its timers report failed ticks to.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <velmora/velmora.hpp>

#include "client/retry.hpp"

namespace velmora::detail {

struct TimerReports {
    std::shared_ptr<RetryBudget> retryBudget = std::make_shared<RetryBudget>();

    void setHandler(std::function<void(const TimerFailure&)> handler) {
        auto shared = handler ? std::make_shared<const std::function<void(const TimerFailure&)>>(std::move(handler))
                              : nullptr;
        std::lock_guard lock(mutex_);
        handler_ = std::move(shared);
    }

    // Hands a failed tick to the handler, if one is set; the handler runs outside the lock,
    // so it may replace itself.
    void report(std::string_view timer, const Error& error) const {
        std::shared_ptr<const std::function<void(const TimerFailure&)>> handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (!handler) return;
        try {
            (*handler)(TimerFailure{timer, error});
        } catch (...) {
        }
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::function<void(const TimerFailure&)>> handler_;
};

}  // namespace velmora::detail
