#pragma once
// The calls of the messaging extension: a send with an id, tried again while its outcome is
// unknown, and a non-blocking exchange whose end and reply go to a function on the delivery
// thread, for callers that read more of the reply than "d".

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <velmora/velmora.hpp>

#include "client/extension_state.hpp"
#include "transport/bounds.hpp"
#include "transport/ending.hpp"
#include "transport/target.hpp"
#include "wire/protocol.hpp"

namespace velmora::detail {

// Runs on the delivery thread with how the exchange ended and, when it replied, the reply.
using EndHandler = std::function<void(const ExchangeEnd& end, std::string& reply)>;

// Starts one exchange on the I/O thread. `body` is a built body.
void startCall(const std::shared_ptr<const Target>& target, wire::Operation op, std::string body,
               const CallBounds& bounds, EndHandler handler);

// `target` with another silence limit (the time without data after which an exchange ends).
std::shared_ptr<const Target> withSilenceLimit(const Target& target, std::chrono::nanoseconds limit);

// The send of sendMessage, blocking or handing its one outcome to `done` on the delivery
// thread; both follow SendTries. `holder` keeps what the call needs alive until `done` ran.
Result<bool> sendWithId(const std::shared_ptr<const Target>& target,
                        const std::shared_ptr<ExtensionKnowledge>& knowledge, const std::string& from,
                        const std::string& to, const std::string& message, const CallOptions& options);
void sendWithId(const std::shared_ptr<const Target>& target, const std::shared_ptr<ExtensionKnowledge>& knowledge,
                const std::string& from, const std::string& to, const std::string& message,
                const CallOptions& options, std::shared_ptr<const void> holder, std::function<void(Result<bool>)> done);

}  // namespace velmora::detail
