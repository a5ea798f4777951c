#pragma once
// One non-blocking call's request and reply, shared by the caller's side and the I/O thread
// until both are done with it, and the way to hand it to the I/O thread.

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "dispatch/delivery_queue.hpp"
#include "transport/bounds.hpp"
#include "transport/ending.hpp"
#include "transport/host_admission.hpp"
#include "transport/target.hpp"
#include "transport/transfer_state.hpp"

namespace velmora::detail {

class Exchange;
class IoThread;
using ExchangeAdmission = HostAdmission<std::shared_ptr<Exchange>>;

// The I/O thread posts the exchange to the delivery queue once it has ended, however it
// ended; deliver() then runs on the delivery thread (never, for an exchange that ends while
// the process is exiting: it is released unrun).
class Exchange : public Deliverable, public std::enable_shared_from_this<Exchange> {
public:
    // `url` is one of `target`'s urls, which the exchange keeps alive.
    Exchange(std::shared_ptr<const Target> target, const std::string& url, std::string body);
    ~Exchange() override;

    // Valid in deliver(): whether reply data arrived (the transfer completed), the reply
    // body, and how the exchange ended.
    bool gotReply() const noexcept { return end_.replied(); }
    std::string& reply() noexcept { return transfer_.reply; }
    std::string& body() noexcept { return body_; }  // the request, for another attempt
    const ExchangeEnd& end() const noexcept { return end_; }
    const Target& target() const noexcept { return *target_; }

    // Before it is started: what ends it early, and when it may start (a retry waits).
    void bound(CallBounds bounds, CallBounds::Clock::time_point startAt = {}) {
        bounds_ = std::move(bounds);
        startAt_ = startAt;
    }

private:
    friend class IoThread;
    // Tells the I/O thread that the exchange's stop was requested; runs on the requesting
    // thread.
    struct OnStop {
        std::weak_ptr<Exchange> exchange;
        IoThread* io;
        void operator()() const noexcept;
    };
    using Timed = std::multimap<CallBounds::Clock::time_point, Exchange*>;

    std::shared_ptr<const Target> target_;
    const std::string* url_;
    std::string body_;
    ExchangeEnd end_;

    // The I/O thread's, while the exchange is in its hands.
    Transfer transfer_;
    std::shared_ptr<Exchange> self_;  // the I/O thread's reference while in flight
    CurlEasy* easy_ = nullptr;  // the I/O thread's handle for it, while it has one
    ExchangeAdmission::Ticket ticket_;
    bool heldBack_ = false;  // it gave up its turn before a connection: it waits again
    bool ended_ = false;     // it has ended (an exchange may end while it waits its turn)

    CallBounds bounds_;
    CallBounds::Clock::time_point startAt_{};
    // The I/O thread's: its stop watch, its place among the timed (its start while it
    // waits to start, else its deadline), and the bound that ended it.
    std::optional<std::stop_callback<OnStop>> onStop_;
    Timed::iterator timedAt_{};
    bool timed_ = false;
    bool armed_ = false;
    std::optional<Errc> endedBy_;
};

// Hands the exchange to the I/O thread. Any thread. With `deferWake`, a start made by a
// completion on the delivery thread wakes the I/O thread only once the completions taken
// with it have run, so a run of completions that each start a call costs one wake-up
// (and one switch of threads) instead of one each. Never for an exchange someone waits on.
void startExchange(std::shared_ptr<Exchange> exchange, bool deferWake = false);

}  // namespace velmora::detail
