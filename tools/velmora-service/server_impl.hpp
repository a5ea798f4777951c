#pragma once
// The server's inside, shared by the listener (server.cpp) and the connections
// (session.hpp): the I/O context, the handler's workers, the registry of live connections
// that limits them per client and that the drain walks.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "memory_budget.hpp"
#include "metrics.hpp"
#include "server.hpp"
#include "tls_context.hpp"

namespace velmora::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection as the server sees it: closable from the drain.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    // On the session's strand: close unless a request is being handled or its reply written.
    virtual void drain() = 0;
    virtual void forceClose() = 0;
};

class Server::Impl {
public:
    Impl(Handler& handler, const ServerOptions& options);
    ~Impl();

    bool run();
    void stop();
    void serve();

    // Connections: admitted at accept, counted per client address.
    void sessionGone(SessionBase* session, const asio::ip::address& client);
    // The connection has sent the header of a whole request: from now on it keeps its place
    // when the caps are reached.
    void sessionWorking(SessionBase* session);
    // The connection's fetch is held until a message comes (or no longer): meanwhile it does
    // not count against its client address's cap.
    void sessionHeld(SessionBase* session, bool held);
    std::int64_t openConnections();
    // Any thread: runs `reply` on an I/O thread. The replies that come while none of them has
    // run yet go together in one post to the I/O context, so that a store answering a group
    // of requests from its own thread wakes an I/O thread once for the group, not once for
    // each. Throws only for want of memory, and then `reply` is dropped.
    void deliver(std::function<void()> reply);

    Handler& handler;
    const ServerOptions options;
    std::atomic<bool> draining{false};
    Metrics metrics;
    MemoryBudget memory;

private:
    // Before the I/O context: sessions it still holds when destroyed leave the registry.
    std::mutex mutex_;  // the registry below
    // Set once the server is being destroyed: a session released then must not post to
    // the strand, which is gone before the I/O context.
    std::atomic<bool> destroying_{false};
    struct Entry {
        std::weak_ptr<SessionBase> session;
        asio::ip::address client;
        std::uint64_t order = 0;  // of acceptance
        bool waiting = true;      // no request's header complete yet
        bool held = false;        // a held fetch: not counted in perClient_
    };
    std::unordered_map<SessionBase*, Entry> sessions_;
    std::map<asio::ip::address, int> perClient_;
    // The connections that have not yet sent a request's header (nor, over TLS, perhaps
    // finished the handshake), oldest first: when a cap is reached, the oldest of them (of
    // the same address, for that address's cap) makes way for the new one.
    std::map<std::uint64_t, SessionBase*> waiting_;
    std::uint64_t accepted_ = 0;
    std::mutex deliverMutex_;
    std::vector<std::function<void()>> delivering_;  // under deliverMutex_; posted while not empty
    std::mutex tlsMutex_;
    TlsSetup tls_;  // empty context: plain HTTP
    // Contexts replaced by a reload, kept for the connections made with them.
    std::vector<std::shared_ptr<asio::ssl::context>> retired_;
    // Under mutex_: takes the oldest waiting connection (of `client`, when given) out of the
    // registry and its counts; the caller closes it.
    std::shared_ptr<SessionBase> evictWaiting(const asio::ip::address* client);

public:
    TlsSetup currentTls();
    bool reloadTls(std::string* why);

    asio::io_context ioc;
    asio::thread_pool workers;
    std::string origin;
    int port = 0;

private:
    void accept();
    void admit(tcp::socket socket);
    template <class Connection>
    void start(std::shared_ptr<Connection> session, const asio::ip::address& client);
    int fromClient(const asio::ip::address& client) const;  // under mutex_
    void beginDrain();
    void finish();
    std::vector<std::shared_ptr<SessionBase>> liveSessions();

    asio::strand<asio::io_context::executor_type> strand_;  // the acceptor's and the drain's
    tcp::acceptor acceptor_;
    asio::steady_timer drainTimer_;
    asio::steady_timer acceptRetry_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    bool finished_ = false;  // on strand_

    enum class Phase { created, running, done };
    std::mutex phaseMutex_;
    std::condition_variable phaseChanged_;
    Phase phase_ = Phase::created;

    template <class Stream>
    friend class Session;
};

}  // namespace velmora::service
