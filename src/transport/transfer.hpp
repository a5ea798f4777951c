#pragma once
// One transfer as both drivers run it: the options every transfer of a target shares, the
// options of one call, and the one set of libcurl callbacks that fill in its reply, keep its
// silence clock and decide whether libcurl may send its request a second time.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "transport/ending.hpp"
#include "transport/silence_clock.hpp"
#include "transport/transfer_state.hpp"
#include "transport/target.hpp"

namespace velmora::detail {

// The one table from libcurl's result codes to failure classes. The drivers report the
// silence clock's cut-off as CURLE_OPERATION_TIMEDOUT, and readEnd a reply past
// kMaxReplyBytes as CURLE_FILESIZE_EXCEEDED, so that this table classifies every ending.
Errc errcOf(CURLcode code) noexcept;

// The sockets of one driver's connections, by local port, as libcurl opens and closes them.
// It answers two questions about the connection a transfer went out on: when the kernel
// last received data on it, and whether it ended by a reset. Used on one thread at a time,
// like the connections it records.
class ConnectionLog {
public:
    ConnectionLog() = default;
    ConnectionLog(const ConnectionLog&) = delete;
    ConnectionLog& operator=(const ConnectionLog&) = delete;

    void opened(curl_socket_t fd);
    // Notes how the connection ended; the caller closes the socket.
    void closing(curl_socket_t fd);
    // When the connection at `localPort` last received data; nullopt when unknown.
    std::optional<SilenceClock::Clock::time_point> lastReceived(long localPort);
    // Whether the connection that was at `localPort` ended by a reset (and forgets it).
    bool takeReset(long localPort);
    bool isOpen(long localPort);

private:
    curl_socket_t socketAt(long localPort);

    std::vector<curl_socket_t> unnamed_;              // opened, local port not looked up yet
    std::unordered_map<long, curl_socket_t> byPort_;  // open connections
    std::vector<long> resetPorts_;                    // closed by a reset, not yet asked about
};


// The options every transfer of `target` has, whichever driver runs it; set once per
// handle and kept while the handle serves targets of the same trust: the same CAs and the
// same client certificate. (libcurl itself keeps connections and TLS sessions made with one
// client certificate from serving another.)
void configureTransfer(CURL* easy, const Target& target, CURLSH* share, ConnectionLog& connections);
bool sameTrust(const Target& a, const Target& b) noexcept;
// The options of one call on a configured handle: its URL and body, and `transfer` as the
// callbacks' target. Every pointer into a call is set for each: a reused handle still holds
// the previous call's.
// `observed`: the transfer's facts are wanted (readEnd reports them).
void bindTransfer(CURL* easy, Transfer& transfer, const std::string& url, const std::string& body,
                  bool observed);
// Leaves no pointer to a finished call behind on a handle kept for later.
void unbindTransfer(CURL* easy);
// Fills `end` from the finished transfer and `code`, as libcurl (or the driver) ended it:
// CURLE_OK is a reply, anything else a classified failure. Reads nothing but the status on
// success, and the exchange's facts for an observed transfer.
void readEnd(CURL* easy, const Transfer& transfer, CURLcode code, ExchangeEnd& end);
// Ends `end` with `code` where no transfer went out to read an ending from.
void endUnsent(ExchangeEnd& end, CURLcode code);
// Ends `end` as its call's bound did (Errc::deadline or Errc::cancelled), whatever the
// transfer had reached; keeps `requestSent`.
void endByBound(ExchangeEnd& end, Errc why);

// When the transfer last received data according to the kernel, where that is known and
// later than its silence clock says; renews the clock then and returns true.
bool renewFromConnection(SilenceClock& clock, Transfer& transfer);

// A wait until `remaining` has passed in the whole milliseconds libcurl's poll takes,
// rounded up so that a deadline is never polled for too early.
int pollMs(std::chrono::nanoseconds remaining);

// New connections a finished transfer made.
long connectionsMade(CURL* easy);

}  // namespace velmora::detail
