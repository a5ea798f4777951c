#pragma once
// What the kernel knows of a connected socket that libcurl does not tell: its local port,
// when data last arrived on it, and whether it ended by a reset. Known on Linux; elsewhere
// each answer is "unknown".

#include <chrono>
#include <optional>

namespace velmora::detail {

// The local port of socket `fd`: 0 before it is bound, -1 when unknown.
long localPortOf(int fd) noexcept;
// How long ago the kernel last received data on the connection; nullopt when unknown.
std::optional<std::chrono::milliseconds> sinceDataReceived(int fd) noexcept;
// Whether the connection of `fd`, not yet closed by us, was ended by a reset: the peer
// closed its end with bytes of ours unread.
bool endedByReset(int fd) noexcept;
// Closes the socket; 0, or -1 with errno set, as close() does.
int closeSocket(int fd) noexcept;

}  // namespace velmora::detail
