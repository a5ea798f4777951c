#pragma once
// A descriptor that becomes readable once a point of the steady clock has passed, for an
// application's event loop to watch (a timerfd on Linux; none elsewhere).

#include <chrono>
#include <optional>

namespace velmora::detail {

class TimerFd {
public:
    using Clock = std::chrono::steady_clock;

    TimerFd() = default;
    ~TimerFd();
    TimerFd(const TimerFd&) = delete;
    TimerFd& operator=(const TimerFd&) = delete;

    // Makes the descriptor; false where there is none (fd() stays -1).
    bool open() noexcept;
    void close() noexcept;
    int fd() const noexcept { return fd_; }

    // Readable from `at` on (at once for a point already past); never, for nullopt. Clears
    // an expiry nobody read, so the descriptor is readable exactly while the new setting has
    // passed. False when the system refused the setting.
    bool readableFrom(std::optional<Clock::time_point> at) noexcept;

private:
    int fd_ = -1;
};

}  // namespace velmora::detail
