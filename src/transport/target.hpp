#pragma once
// Where one client's calls go and how they are bounded.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <velmora/velmora.hpp>

namespace velmora::detail {

// The origin built into the library (a CMake cache variable).
std::string_view builtInOrigin() noexcept;

struct Target {
    bool valid = false;  // false: every call fails before anything is sent
    bool originValid = false;  // valid, or invalid only for a client certificate or key that cannot be used
    std::string origin;  // as normalised; as given when not valid (for messages)
    // The origin followed by each of the paths the target was made with, in their order:
    // the URLs its calls go to, made once.
    std::vector<std::string> urls;
    std::string caFile;
    std::string clientCertificate;  // empty: none offered
    std::string clientKey;          // empty: the key is in clientCertificate's file
    // Why the target is not valid, for people; empty when it is. Its kind: a client
    // certificate or key that cannot be used is `tls`, a CA file that cannot be read
    // `invalidArgument` (an origin that is not one is told by originValid).
    std::string problem;
    Errc problemKind = Errc::tls;
    std::chrono::nanoseconds idleTimeout{};
    // "scheme://host:port": calls with the same key go to the same server, and so may share
    // its connections.
    std::string hostKey;
    bool https = false;

    static std::shared_ptr<const Target> make(const ServiceConfig& config,
                                              std::span<const std::string_view> paths = {});
};

// Accepts "http://" or "https://", a host, an optional ":port" and an optional path prefix;
// returns the origin without a trailing "/", or an empty text when it is not one.
std::string normaliseOrigin(std::string_view origin);

}  // namespace velmora::detail
