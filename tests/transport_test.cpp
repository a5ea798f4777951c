// The transport's drivers on real sockets: calls beyond what a server's connections carry
// wait their turn on the I/O thread, the silence timeout counts bytes both ways, a request
// goes out a second time only where the service cannot have read it, and the spare handles
// and blocking lanes follow the load. (The admission, the silence clock and the target are
// tested as rules of their own beside this file.)

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/service_call.hpp"
#include "transport/runtime.hpp"
#include "support/paths.hpp"
#include "support/targets.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using wire::Operation;
using testing::Reply;
using testing::TestServer;
using testing::targetOf;

// Records how its exchange ended, for checks that must see the ones that end without data.
class Probe final : public detail::Exchange {
public:
    Probe(std::shared_ptr<const detail::Target> target, std::string body, testing::Counter& ended)
        : Exchange(target, detail::urlOf(*target, Operation::read), body), sent_(std::move(body)), ended_(ended) {}

    int endings() const { return endings_.load(); }
    bool ok() const { return endings_.load() == 1 && gotReply() && replyCopy_ == sent_; }

private:
    void deliver() override {
        if (gotReply()) replyCopy_ = reply();
        endings_.fetch_add(1);
        ended_.add();
    }
    std::string sent_;
    std::string replyCopy_;
    std::atomic<int> endings_{0};
    testing::Counter& ended_;
};

// Many more calls than an HTTP/1.1 server has connections for: each ends once, with the
// reply to its own request, whether it went out at once or waited for a turn.
TEST(IoThread, CallsBeyondTheConnectionsOfAServerWaitTheirTurn) {
    for (const auto scheme : {TestServer::Scheme::http, TestServer::Scheme::https}) {
        TestServer server(scheme);
        server.handle(testing::pathOf(wire::Operation::read), [](const testing::Request& r) {
            return Reply{200, r.body, 2ms};  // the reply is the request: each call can check its own
        });
        const auto target = targetOf(server, 30.0);
        testing::Counter ended;
        std::vector<std::shared_ptr<Probe>> probes;
        for (int i = 0; i < 600; ++i) {
            probes.push_back(std::make_shared<Probe>(target, "{\"n\":" + std::to_string(i) + "}", ended));
            detail::startExchange(probes.back());
        }
        ASSERT_TRUE(ended.waitFor(600, 120s)) << ended.value();
        int bad = 0;
        for (const auto& p : probes) bad += !p->ok();
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(server.requestCount(), 600u);
        EXPECT_LE(server.connections(), 64u);
    }
}

// Every connection is taken by a request that never gets a reply: the calls waiting behind
// them end too, once silent for their timeout, and the server's turns are free again after.
TEST(IoThread, WaitingCallsEndAfterTheirTimeoutAndFreeTheirTurns) {
    for (const auto scheme : {TestServer::Scheme::http, TestServer::Scheme::https}) {
        SCOPED_TRACE(scheme == TestServer::Scheme::http ? "http" : "https");
        // Workers enough for the stalled requests, which hold theirs until the server stops.
        TestServer server(scheme, 200);
        server.scriptDefault({200, "{}", 0ms, Reply::Action::stall});
        const auto target = targetOf(server, 0.4);
        testing::Counter ended;
        std::vector<std::shared_ptr<Probe>> probes;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i) {
            probes.push_back(std::make_shared<Probe>(target, "{}", ended));
            detail::startExchange(probes.back());
        }
        ASSERT_TRUE(ended.waitFor(100, 30s)) << ended.value();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        for (const auto& p : probes) {
            EXPECT_EQ(p->endings(), 1);
            EXPECT_FALSE(p->gotReply());
        }

        server.scriptDefault({200, "{\"d\":true}"});
        // Another client of the same server, with time for its new connections' handshakes.
        const auto patient = targetOf(server, 30.0);
        testing::Counter later;
        std::vector<std::shared_ptr<Probe>> next;
        for (int i = 0; i < 100; ++i) {
            next.push_back(std::make_shared<Probe>(patient, "{}", later));
            detail::startExchange(next.back());
        }
        ASSERT_TRUE(later.waitFor(100, 30s)) << later.value();
        int replied = 0;
        for (const auto& p : next) replied += p->gotReply();
        EXPECT_EQ(replied, 100) << server.requestCount() << " requests on " << server.connections()
                                << " connections";
    }
}

// A burst larger than the usual pool of spare transfer handles leaves a spare for each of its
// transfers, so that the next burst makes none; once the load is gone the pool shrinks back.
TEST(IoThread, SpareTransferHandlesFollowTheLoad) {
    // Two servers: each takes 64 connections at once, so 128 transfers run together.
    TestServer first(TestServer::Scheme::http, 80), second(TestServer::Scheme::http, 80);
    for (TestServer* server : {&first, &second}) server->scriptDefault({200, R"({"d":true})", 300ms});
    testing::Counter ended;
    std::vector<std::shared_ptr<Probe>> probes;
    for (const auto& target : {targetOf(first), targetOf(second)}) {
        for (int i = 0; i < 64; ++i) {
            probes.push_back(std::make_shared<Probe>(target, "{}", ended));
            detail::startExchange(probes.back());
        }
    }
    ASSERT_TRUE(ended.waitFor(128, 30s)) << ended.value();
    for (const auto& p : probes) ASSERT_TRUE(p->endings() == 1 && p->gotReply());
    EXPECT_GT(detail::Runtime::get().io().spareHandles(), 64);

    // No more calls: within a few seconds the pool is back to its usual size.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (detail::Runtime::get().io().spareHandles() > 64 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(detail::Runtime::get().io().spareHandles(), 64);
}

// Transfer handles are recycled between exchanges with their options kept: a handle that
// trusted one target's CA must not carry that trust to a target that did not ask for it,
// whichever order they come in.
TEST(IoThread, ARecycledTransferHandleKeepsNoTrustFromItsLastTarget) {
    TestServer server(TestServer::Scheme::https);
    server.handle(testing::pathOf(wire::Operation::read), [](const testing::Request& r) { return Reply{200, r.body}; });
    const auto trusting = targetOf(server, 10.0);
    const auto plain = detail::serviceTarget(ServiceConfig{server.origin(), "", 10.0});
    const struct {
        const char* name;
        std::shared_ptr<const detail::Target> target;
        bool trusted;
    } steps[] = {{"with the CA", trusting, true}, {"without", plain, false},
                 {"with the CA again", trusting, true}, {"without again", plain, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto before = server.requestCount();
        testing::Counter ended;
        auto probe = std::make_shared<Probe>(step.target, R"({"n":1})", ended);
        detail::startExchange(probe);
        ASSERT_TRUE(ended.waitFor(1, 20s));
        EXPECT_EQ(probe->ok(), step.trusted);
        EXPECT_EQ(server.requestCount() - before, step.trusted ? 1u : 0u);
    }
}

// One call in the blocking or the non-blocking form; whether its reply came.
bool replied(bool blocking, const std::shared_ptr<const detail::Target>& target) {
    if (blocking) return detail::callBool(target, Operation::sendMessage, std::string("{}"));
    testing::Counter ended;
    auto probe = std::make_shared<Probe>(target, "{}", ended);
    detail::startExchange(probe);
    return ended.waitFor(1, 30s) && probe->gotReply();
}

const char* formName(bool blocking) { return blocking ? "blocking" : "non-blocking"; }

const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"d\":true}";

// A reply whose head trickles in a few bytes at a time, each gap well within the timeout and
// the whole far beyond it: the bytes count, not the complete header lines.
TEST(SilenceTimeout, CountsBytesOfAHeadThatTrickles) {
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(formName(blocking));
        testing::RawServer trickling([](int fd) {
            if (!testing::readHttpRequest(fd)) return;
            for (std::size_t i = 0; i < kReply.size(); i += 3) {
                if (::send(fd, kReply.data() + i, std::min<std::size_t>(3, kReply.size() - i), MSG_NOSIGNAL) <= 0) return;
                std::this_thread::sleep_for(100ms);
            }
        });
        EXPECT_TRUE(replied(blocking, targetOf(trickling.origin(), "", 0.6)));
    }
}

// A large body to a server that reads it slowly: for several timeouts the only thing that
// moves is the upload, and a call whose bytes keep leaving must not be cut. The server reads
// at a steady 16 MB/s through a small window: the part of the body that fits in the
// client's send buffer (at most 4 MiB here) leaves well within the timeout once libcurl has
// handed over its last byte, and the rest takes more than two timeouts to hand over.
TEST(SilenceTimeout, CountsBytesOfABodyThatLeavesSlowly) {
    const std::string body = "{\"v\":\"" + std::string(40u << 20, 'x') + "\"}";
    constexpr double kTimeout = 0.8;
    constexpr double kBytesPerSecond = 16e6;
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(formName(blocking));
        std::atomic<std::size_t> bodyRead{0};
        testing::RawServer slowReader(
            [&](int fd) {
                std::string data;
                std::vector<char> buf(256 * 1024);
                std::size_t headEnd = std::string::npos;
                while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
                    const ssize_t n = ::read(fd, buf.data(), 512);
                    if (n <= 0) return;
                    data.append(buf.data(), static_cast<std::size_t>(n));
                }
                std::size_t got = data.size() - (headEnd + 4);
                const auto begun = std::chrono::steady_clock::now();
                while (got < body.size()) {
                    std::this_thread::sleep_until(begun + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                              std::chrono::duration<double>(got / kBytesPerSecond)));
                    const ssize_t n = ::read(fd, buf.data(), buf.size());
                    if (n <= 0) return;
                    got += static_cast<std::size_t>(n);
                }
                bodyRead = got;
                ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
            },
            /*receiveBuffer=*/16 * 1024);
        const auto target = targetOf(slowReader.origin(), "", kTimeout);
        const auto start = std::chrono::steady_clock::now();
        bool ok = false;
        if (blocking) {
            ok = detail::callBool(target, Operation::write, body);
        } else {
            testing::Counter ended;
            auto probe = std::make_shared<Probe>(target, body, ended);
            detail::startExchange(probe);
            ok = ended.waitFor(1, 120s) && probe->gotReply();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(ok) << "ended after " << seconds << " s";
        EXPECT_EQ(bodyRead.load(), body.size());
        // The fixture shows the fault only while the upload outlasts the timeout.
        EXPECT_GT(seconds, 2 * kTimeout);
    }
}

// A server that serves the first request of each connection and meets the second one, sent
// on the kept-alive connection, by closing: with that request unread (a reset), or after
// reading it (it may have acted on it). `processed` counts the requests it read. One
// connection at a time, so one form of call at a time.
testing::RawServer closingAtReuse(bool readFirst, std::atomic<int>& processed) {
    return testing::RawServer([readFirst, &processed](int fd) {
        if (!testing::readHttpRequest(fd)) return;
        processed.fetch_add(1);
        if (::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL) <= 0) return;
        pollfd next{fd, POLLIN, 0};
        if (::poll(&next, 1, 30000) <= 0) return;
        if (readFirst) {
            if (testing::readHttpRequest(fd)) processed.fetch_add(1);
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        // Closing with the request unread resets the connection; the descriptor stays valid
        // (now /dev/null) for the server, which closes it at its end.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, fd);
        ::close(null);
    });
}

TEST(ReusedConnection, ARequestTheServiceDidNotReadGoesOutOnceMoreOnAFreshConnection) {
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(formName(blocking));
        std::atomic<int> processed{0};
        auto server = closingAtReuse(false, processed);
        const auto target = targetOf(server.origin(), "");
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(replied(blocking, target)) << "call " << i;
        EXPECT_EQ(processed.load(), 3);
    }
}

TEST(ReusedConnection, ARequestTheServiceMayHaveReadIsNeverSentTwice) {
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(formName(blocking));
        std::atomic<int> processed{0};
        auto server = closingAtReuse(true, processed);
        const auto target = targetOf(server.origin(), "");
        EXPECT_TRUE(replied(blocking, target));
        EXPECT_FALSE(replied(blocking, target));
        EXPECT_EQ(processed.load(), 2);
    }
}

// A connection the server closed while idle is replaced by one that resumes its TLS
// session, in both forms. Each form keeps sessions of its own and the server is new, so its
// first connection makes a full handshake.
TEST(ReusedConnection, OneTheServerClosedIsReplacedByOneThatResumesTheTlsSession) {
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(formName(blocking));
        TestServer server(TestServer::Scheme::https, 8, 1);
        const auto target = targetOf(server);
        for (int i = 1; i <= 3; ++i) {
            if (i > 1) std::this_thread::sleep_for(2500ms);  // past the server's keep-alive
            EXPECT_TRUE(replied(blocking, target)) << "call " << i;
        }
        EXPECT_EQ(server.connections(), 3u);
        EXPECT_EQ(server.resumedHandshakes(), 2u);
    }
}

// Blocking calls from many threads at once open a lane each. The same threads calling
// together again a few seconds later, as timers started together do, find those lanes and
// their connections; once the calls stop, all but a few are closed, though no further call
// comes.
TEST(BlockingLanes, ARepeatedBurstReusesItsLanesWhichCloseOnceItStops) {
    TestServer server(TestServer::Scheme::http, 80);
    server.scriptDefault({200, R"({"d":true})", 200ms});
    const auto target = targetOf(server);
    auto& blocking = detail::Runtime::get().blocking();
    const auto burst = [&] {
        std::vector<std::thread> callers;
        std::atomic<int> ok{0};
        for (int i = 0; i < 32; ++i) {
            callers.emplace_back([&] { ok += detail::callBool(target, Operation::write, std::string("{}")); });
        }
        for (auto& t : callers) t.join();
        return ok.load();
    };
    EXPECT_EQ(burst(), 32);
    EXPECT_GE(blocking.spareLanes(), 32u);
    const long long opened = blocking.connectionsOpened();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(burst(), 32);
    EXPECT_EQ(blocking.connectionsOpened(), opened) << "the second burst opened connections anew";
    EXPECT_TRUE(testing::waitUntil([&] { return blocking.spareLanes() <= 4; }, 60s)) << blocking.spareLanes();
}

}  // namespace
}  // namespace velmora
