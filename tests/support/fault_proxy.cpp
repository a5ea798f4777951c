// The fault proxy: one thread accepting, one per connection relaying both ways with poll.

#include "support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace velmora::testing {

namespace {

void resetAndClose(int fd) {
    linger l{1, 0};  // close with a reset, as a dropped link or a proxy reset looks
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Sends until every byte is out, retrying partial sends and EINTR; false on any other error or a
// zero-byte send. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Listens on a loopback port the kernel picks (sin_port stays 0) and reads it back for port(); the
// generator state comes from `seed`, so one seed gives the same loss sequence for the same order
// of rolls.
FaultProxy::FaultProxy(int serverPort, double loseReply, double resetConnection, std::uint64_t seed)
    : serverPort_(serverPort), state_(seed * 0x9E3779B97F4A7C15ull + 1), loseReply_(loseReply),
      resetConnection_(resetConnection) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 512) != 0) {
        throw std::runtime_error("fault proxy: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// Order matters: the flag and the listener's shutdown make the blocked accept return so the
// acceptor can be joined; only then are the relays taken under the lock, as no new ones can be
// added, and each relay sees the flag within its 100 ms poll.
FaultProxy::~FaultProxy() {
    stopping_.store(true);
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> relays;
    {
        std::lock_guard lock(mutex_);
        relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
}

void FaultProxy::setLoss(double loseReply, double resetConnection) {
    std::lock_guard lock(mutex_);
    loseReply_ = loseReply;
    resetConnection_ = resetConnection;
}

// An xorshift step under the lock, then the top 53 bits scaled into [0,1); true when that is below
// `chance`, so 0 or a negative chance never fires and 1 always does.
bool FaultProxy::roll(double chance) {
    std::lock_guard lock(mutex_);
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const double unit = static_cast<double>(state_ >> 11) / 9007199254740992.0;
    return unit < (chance < 0 ? 0 : chance);
}

// Each accepted connection gets its own relay thread, kept until the destructor joins it, so the
// list grows with the connections served.
void FaultProxy::acceptLoop() {
    while (!stopping_.load()) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopping_.load()) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        relays_.emplace_back([this, client] { relay(client); });
    }
}

void FaultProxy::relay(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that is down (being restarted) keeps the client waiting, as a slow link
    // would, for up to 10 s; then the client's connection is reset.
    bool connected = false;
    // 200 tries 50 ms apart make the 10 s; the port is read again on each try so setServerPort
    // reaches waiting clients, and a failed connect leaves its socket unusable, hence a fresh one.
    for (int attempt = 0; attempt < 200 && !stopping_.load(); ++attempt) {
        address.sin_port = htons(static_cast<std::uint16_t>(serverPort_.load()));
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            connected = true;
            break;
        }
        ::close(server);
        server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!connected) {
        resetAndClose(client);
        ::close(server);
        return;
    }
    int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool clientSpoke = false;  // the client sent bytes since the server last answered
    // The first answer of the server is the TLS handshake's: faults come after it, when a
    // request may be on its way.
    bool handshakeDone = false;
    char buffer[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping_.load()) {
        // The 100 ms timeout lets the loop notice stopping_ even when neither side sends.
        const int ready = ::poll(fds, 2, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[0].revents != 0) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            // Rolled only on the first bytes of a new client burst after the handshake; breaking
            // out resets the client and closes the server side without forwarding those bytes.
            if (handshakeDone && !clientSpoke) {
                double reset = 0;
                {
                    std::lock_guard lock(mutex_);
                    reset = resetConnection_;
                }
                if (roll(reset)) {
                    connectionsReset_.fetch_add(1);
                    break;
                }
            }
            if (!sendAll(server, buffer, static_cast<std::size_t>(n))) break;
            clientSpoke = true;
        }
        if (fds[1].revents != 0) {
            const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            // The first server answer after the client spoke is the handshake's and is spared;
            // later answers following client bytes are replies, and when one is lost its request
            // has already reached the server.
            if (clientSpoke && !handshakeDone) {
                handshakeDone = true;
                clientSpoke = false;
            } else if (clientSpoke) {
                clientSpoke = false;
                double lose = 0;
                {
                    std::lock_guard lock(mutex_);
                    lose = loseReply_;
                }
                if (roll(lose)) {
                    repliesLost_.fetch_add(1);
                    break;
                }
            }
            if (!sendAll(client, buffer, static_cast<std::size_t>(n))) break;
        }
    }
    // Every exit, including an orderly end from either side, resets the client instead of closing
    // it normally.
    resetAndClose(client);
    ::close(server);
}

}  // namespace velmora::testing
