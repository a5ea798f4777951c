#pragma once
// How an exchange ended, as the rooms above transport read it: already classified, so that
// nothing above transport needs libcurl's codes.

#include <cstddef>
#include <string>

#include <velmora/result.hpp>
#include <velmora/velmora.hpp>

namespace velmora::detail {

inline constexpr std::size_t kMaxReplyBytes = 64u << 20;  // a larger reply counts as no data

struct ExchangeEnd {
    bool failed = false;            // no reply arrived: `failure` says why
    bool stopped = false;           // ended unsent or cut off because the process is exiting
    Errc failure = Errc::transport;  // the class of the failure, when `failed`
    long httpStatus = 0;            // of the reply's head, when one arrived
    // The request went out, in part or in full: the service may have read it. False when
    // the exchange ended before its request was sent.
    bool requestSent = false;
    // The transport's description of a failure (libcurl's text, or its code's); empty on
    // success.
    std::string reason;
    // What the description leaves out, for people (the system's reason behind a refused
    // connection, a certificate verification result, what to check); told after it.
    std::string hint;
    // The exchange's facts, filled in (`reported`) for a target with an exchange observer
    // when the exchange went out.
    ExchangeReport report;
    bool reported = false;

    bool replied() const noexcept { return !failed && !stopped; }
};

}  // namespace velmora::detail
