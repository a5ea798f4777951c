// The timer descriptor on Linux; elsewhere there is none.

#include "platform/timer_fd.hpp"

#include <algorithm>

#if defined(__linux__)
#include <sys/timerfd.h>
#include <unistd.h>
#define VELMORA_TIMERFD 1
#endif

namespace velmora::detail {

TimerFd::~TimerFd() { close(); }

bool TimerFd::open() noexcept {
#if defined(VELMORA_TIMERFD)
    if (fd_ < 0) fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
#endif
    return fd_ >= 0;
}

void TimerFd::close() noexcept {
#if defined(VELMORA_TIMERFD)
    if (fd_ >= 0) ::close(fd_);
#endif
    fd_ = -1;
}

bool TimerFd::readableFrom(std::optional<Clock::time_point> at) noexcept {
#if defined(VELMORA_TIMERFD)
    // steady_clock is CLOCK_MONOTONIC here, so its time points are the timer's absolute
    // times. Any point in the past makes an absolute timer expire at once; zero would
    // disarm it.
    constexpr Clock::duration kEarliest = std::chrono::nanoseconds(1);
    itimerspec spec{};
    if (at) {
        const auto since = std::max(at->time_since_epoch(), kEarliest);
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        spec.it_value.tv_sec = static_cast<time_t>(secs.count());
        spec.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    }
    return fd_ >= 0 && ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
#else
    (void)at;
    return false;
#endif
}

}  // namespace velmora::detail
