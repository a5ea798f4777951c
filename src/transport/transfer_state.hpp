#pragma once
// One transfer's state as libcurl's callbacks fill it in, without libcurl: the exchange that
// carries it is seen by the client rooms, which do not include libcurl.

#include <cstdint>
#include <string>

#include "transport/silence_clock.hpp"

namespace velmora::detail {

class ConnectionLog;

// libcurl's easy handle type, which is void: named here so that a holder of one need not
// include libcurl.
using CurlEasy = void;

// What libcurl's callbacks write for one transfer.
struct Transfer : SilenceClock::Entry {
    std::string reply;
    std::int64_t uploaded = 0;  // bytes of the body sent, as libcurl counts them
    int requestsStarted = 0;  // by libcurl for this call: its own retries count
    long localPort = -1;      // of the connection the latest request went out on
    ConnectionLog* connections = nullptr;
    // Called once a connection for this transfer is ready, before its request is sent; runs
    // inside libcurl. Optional.
    void (*onConnected)(Transfer&) = nullptr;
    // Called when libcurl opens a socket for a new connection for this transfer, inside
    // libcurl; false ends the transfer before it connects, with no request sent. Optional.
    bool (*onOpening)(Transfer&) = nullptr;
    void* owner = nullptr;  // the driver's object for this transfer
    bool overCap = false;   // the reply outgrew kMaxReplyBytes
    // Whether the exchange's facts are wanted; then the TLS version of the connection its
    // request went out on ("TLSv1.3"; null without TLS), read while that connection is known
    // to be open.
    bool observed = false;
    const char* tlsVersion = nullptr;
    CurlEasy* easy = nullptr;  // the handle the transfer is bound to
    // CURL_ERROR_SIZE bytes for libcurl's description of a failure, lent by the driver for
    // the time the transfer is on the wire (a call waiting for its turn needs none); may be
    // null, and then the description is the result code's.
    char* errorText = nullptr;

    // Readies the state for a new call.
    void reset(ConnectionLog& log) noexcept;
};

}  // namespace velmora::detail
