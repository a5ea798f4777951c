#pragma once
// A loopback TCP proxy that forwards bytes blindly (TLS passes through untouched) and loses
// a share of what it carries: each time the server starts to answer after the client has
// sent something (a reply, so the server has read the request), the connection is cut
// instead, with probability `loseReply`; and each time the client starts to send, the
// connection is reset before the bytes go on, with probability `resetConnection`. Both
// spare the TLS handshake (the first exchange of each connection). The server's port may
// change while it runs (a restarted server).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class FaultProxy {
public:
    FaultProxy(int serverPort, double loseReply, double resetConnection, std::uint64_t seed = 1);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int port() const { return port_; }
    void setServerPort(int port) { serverPort_.store(port); }
    void setLoss(double loseReply, double resetConnection);

    long long repliesLost() const { return repliesLost_.load(); }
    long long connectionsReset() const { return connectionsReset_.load(); }

private:
    void acceptLoop();
    void relay(int client);
    bool roll(double chance);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<int> serverPort_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;  // the generator, the chances and the relay threads
    std::uint64_t state_;
    double loseReply_;
    double resetConnection_;
    std::thread acceptor_;
    std::vector<std::thread> relays_;
    std::atomic<long long> repliesLost_{0};
    std::atomic<long long> connectionsReset_{0};
};

}  // namespace velmora::testing
