// The host admission as a rule without a network: how many calls each server takes at once,
// and which connections the calls may open.

#include "transport/host_admission.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Admission without a network: what a server takes at once, by what is known of it.
TEST(HostAdmission, TurnsFollowWhatIsKnownOfTheServer) {
    using Admission = detail::HostAdmission<int>;
    Admission admission;
    auto& tls = admission.host("https://a:443", true);
    auto& plain = admission.host("http://b:80", false);
    EXPECT_EQ(&admission.host("https://a:443", true), &tls);
    const struct {
        const char* name;
        Admission::Host& host;
        int before;  // calls it takes before its protocol is known
    } cases[] = {{"tls, protocol unknown", tls, 1}, {"plain http", plain, detail::kConnectionsPerHost}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.before; ++i) {
            ASSERT_TRUE(Admission::admits(c.host));
            Admission::started(c.host);
        }
        EXPECT_FALSE(Admission::admits(c.host));
    }

    // Calls wait in order; a connection to the TLS server lets the waiting follow at once.
    for (int i = 0; i < 100; ++i) Admission::wait(tls, i);
    std::vector<int> released;
    const auto start = [&](int call) {
        released.push_back(call);
        Admission::started(tls);
    };
    admission.releaseConnected(start);
    EXPECT_TRUE(released.empty());
    Admission::connected(tls);
    admission.releaseConnected(start);
    ASSERT_EQ(released.size(), std::size_t(detail::kConnectionsPerHost - 1));
    for (std::size_t i = 0; i < released.size(); ++i) EXPECT_EQ(released[i], int(i));

    // An HTTP/2 reply lets a connection's streams take the rest.
    Admission::learned(tls, Admission::Protocol::multiplexed);
    Admission::finished(tls);
    Admission::releaseWaiting(tls, start);
    EXPECT_EQ(released.size(), 100u);
    EXPECT_TRUE(Admission::admits(tls));
}

// Over HTTP/2, against a server that takes fewer streams on a connection than the calls:
// connections are opened only as the calls need them, from the limit seen when libcurl
// wanted another; a call that would open one more waits again.
TEST(HostAdmission, OpensOnlyTheConnectionsTheCallsNeed) {
    using Admission = detail::HostAdmission<int>;
    Admission admission;
    auto& host = admission.host("https://a:443", true);
    Admission::learned(host, Admission::Protocol::multiplexed);
    for (int i = 0; i < 30; ++i) Admission::started(host);
    bool opener[30] = {};
    long port[30];
    std::fill(std::begin(port), std::end(port), -1L);
    const auto place = [&](int call, long on) { port[call] = Admission::placed(host, port[call], on, opener[call]); };
    for (int i = 0; i < 10; ++i) place(i, 1000);
    EXPECT_EQ(host.perConnection, 0) << "nothing is known before libcurl wants a second connection";

    // Call 10 finds the connection full: the limit is 10, and 30 calls need three
    // connections, so two open at once and a third call waits.
    EXPECT_TRUE(Admission::mayOpen(host, opener[10]));
    EXPECT_EQ(host.perConnection, 10);
    EXPECT_TRUE(Admission::mayOpen(host, opener[11]));
    EXPECT_FALSE(Admission::mayOpen(host, opener[12]));
    EXPECT_FALSE(opener[12]);
    EXPECT_TRUE(Admission::mayOpen(host, opener[10])) << "its own second address";
    Admission::finished(host);  // call 12 gives up its turn
    Admission::waitFirst(host, 12);
    EXPECT_EQ(Admission::limitOf(host), 10 + 2) << "the full connection, and the two opening";

    // One comes up: its calls follow; the other fails, and its place goes to the next.
    place(10, 2000);
    EXPECT_EQ(Admission::limitOf(host), 20 + 1);
    Admission::finished(host);
    Admission::left(host, port[11], opener[11]);
    EXPECT_EQ(host.opening, 0);
    EXPECT_TRUE(Admission::mayOpen(host, opener[12]));

    // A connection that takes more than was seen: the limit was too low, and is forgotten.
    for (int i = 13; i < 23; ++i) place(i, 2000);
    EXPECT_EQ(host.perConnection, 0);
    EXPECT_EQ(Admission::limitOf(host), detail::kStreamsPerConnection);

    // Calls that end leave their connection's count; an empty connection is no longer in use.
    for (int i = 0; i < 10; ++i) {
        Admission::finished(host);
        Admission::left(host, port[i], opener[i]);
    }
    ASSERT_EQ(host.streams.size(), 1u);
    EXPECT_EQ(host.streams[0], std::make_pair(2000L, 11));
}


}  // namespace
}  // namespace velmora
