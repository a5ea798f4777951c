// TCP_INFO and the socket's name on Linux.

#include "platform/socket_facts.hpp"

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif
#include <unistd.h>

namespace velmora::detail {

namespace {

#if defined(__linux__)
// Fills `info` from the kernel's TCP_INFO for `fd`; false when getsockopt fails, for instance on a
// descriptor that is not a TCP socket.
bool tcpInfo(int fd, tcp_info& info) noexcept {
    socklen_t size = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
}
#endif

}  // namespace

long localPortOf(int fd) noexcept {
#if defined(__linux__)
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    // getsockname gives the port in network byte order, so ntohs turns it into a host number;
    // address families other than IPv4 and IPv6 fall through to -1.
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
#else
    (void)fd;
#endif
    return -1;
}

std::optional<std::chrono::milliseconds> sinceDataReceived(int fd) noexcept {
#if defined(__linux__)
    tcp_info info{};
    // tcpi_last_data_recv already counts milliseconds since the last data arrived.
    if (tcpInfo(fd, info)) return std::chrono::milliseconds(info.tcpi_last_data_recv);
#else
    (void)fd;
#endif
    return std::nullopt;
}

bool endedByReset(int fd) noexcept {
#if defined(__linux__)
    tcp_info info{};
    // A socket we have not closed that the kernel reports in state TCP_CLOSE is taken as ended by
    // a reset; a failed query counts as no reset.
    return tcpInfo(fd, info) && info.tcpi_state == TCP_CLOSE;
#else
    (void)fd;
    return false;
#endif
}

int closeSocket(int fd) noexcept { return ::close(fd); }

}  // namespace velmora::detail
