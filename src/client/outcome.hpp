#pragma once
// Outcomes of calls: how an exchange's ending and its reply read as a Result, and the
// message each failure carries. Pure functions; both forms of every operation use them.

#include <cstddef>
#include <string>
#include <string_view>

#include <velmora/velmora.hpp>

#include "transport/target.hpp"
#include "transport/ending.hpp"
#include "wire/protocol.hpp"
#include "wire/reply.hpp"

namespace velmora::detail {

// What a call was and where it went, as its messages name it.
struct CallSite {
    std::string_view origin;
    wire::Operation op;
    double timeoutSeconds = 0;
};

// An exchange that ended without a reply (`end.replied()` is false).
Error exchangeFailure(const CallSite& site, const ExchangeEnd& end);
// Calls that send nothing.
Error invalidOrigin(const CallSite& site);
// Why nothing could be sent to a target that is not valid: its origin, or a client
// certificate or key that cannot be read, or a key without its certificate (an
// `invalidArgument` naming the file).
Error invalidTarget(const CallSite& site, const Target& target);
Error invalidArgument(const CallSite& site);
// A text the record format would deliver altered; `why` names it (wire::whyAltered).
Error alteredText(const CallSite& site, std::string_view why);

// The reply of an exchange read as each operation reads it. A reply that holds no result of
// the kind is `httpStatus` when `httpStatus` is not 2xx, else `malformedReply`; a refusal
// the service marked is `denied`, `quotaExceeded` or `unavailable` instead. Either way the
// service's "Message" is the error's reason.
Result<bool> readBoolOutcome(const CallSite& site, long httpStatus, std::string_view reply,
                             const wire::Envelope& envelope);
Result<StringMap> readMapOutcome(const CallSite& site, long httpStatus, std::string_view reply,
                                 const wire::Envelope& envelope, std::string_view defaultKey);

// At most about `limit` bytes of `bytes` as one printable line: runs of whitespace and
// controls become one space, bytes that are not UTF-8 become '?', and a cut is marked "...".
std::string printableExcerpt(std::string_view bytes, std::size_t limit);

}  // namespace velmora::detail
