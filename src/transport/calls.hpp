#pragma once
// What the client rooms use of transport: a blocking exchange, a non-blocking one handed to
// the I/O thread (exchange.hpp), and the delivery queue their completions run on. Nothing
// here includes libcurl.

#include <string>

#include "dispatch/delivery_queue.hpp"
#include "transport/bounds.hpp"
#include "transport/ending.hpp"
#include "transport/exchange.hpp"
#include "transport/target.hpp"

namespace velmora::detail {

// Runs one exchange on the calling thread and waits for it; see BlockingDriver::perform.
// Any thread, including the delivery thread.
ExchangeEnd performBlocking(const Target& target, const std::string& url, const std::string& body, std::string& reply,
                            const CallBounds& bounds = {});

// The delivery queue of the process.
DeliveryQueue& deliveryQueue();

}  // namespace velmora::detail
