#pragma once
// What every repeating member of the client does first: a timer on the calling thread's run
// loop that holds its client.

#include <memory>
#include <utility>

#include <velmora/velmora.hpp>

#include "loop/timers.hpp"

namespace velmora::detail {

// Runs `tick(client)` every `interval` seconds on the calling thread's run loop, the timer
// holding `client` strongly. An unshared client (a subclass made without std::make_shared)
// cannot be held: nothing is scheduled, and the result is false.
template <class Tick>
bool repeatOnCallersLoop(double interval, std::shared_ptr<Velmora> client,
                         const std::shared_ptr<TimerRegistry>& timers, Tick tick) {
    if (!client) return false;
    scheduleRepeating(interval, [client = std::move(client), tick = std::move(tick)] { tick(*client); }, timers);
    return true;
}

}  // namespace velmora::detail
