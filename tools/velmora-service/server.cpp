#include "server.hpp"

#include <charconv>
#include <cstdio>
#include <thread>

#include "session.hpp"

namespace velmora::service {

namespace {

std::string hostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    int value = -1;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) {
        return std::nullopt;
    }
    return ListenAddress{host, value};
}

Server::Impl::Impl(Handler& h, const ServerOptions& o)
    : handler(h),
      options(o),
      memory(o.memoryBudget),
      ioc(std::max(1, o.ioThreads)),
      workers(static_cast<std::size_t>(std::max(1, o.workers))),
      strand_(asio::make_strand(ioc)),
      acceptor_(strand_),
      drainTimer_(strand_),
      acceptRetry_(strand_) {
    if (options.https) tls_ = makeTlsSetup({options.certFile, options.keyFile, options.clientCa, options.clientCrl});
    const auto& listen = options.listen;
    const std::string where = hostForUrl(listen.host) + ":" + std::to_string(listen.port);
    try {
        tcp::endpoint endpoint;
        error_code ec;
        const auto address = asio::ip::make_address(listen.host, ec);
        if (!ec) {
            endpoint = tcp::endpoint(address, static_cast<unsigned short>(listen.port));
        } else {
            tcp::resolver resolver(ioc);
            endpoint = *resolver.resolve(listen.host, std::to_string(listen.port), tcp::resolver::passive).begin();
        }
        acceptor_.open(endpoint.protocol());
        // Not SO_REUSEPORT: a second service on the same port must be an error, not take
        // half the connections.
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        // The system's maximum backlog: a burst of new clients is queued, not dropped.
        acceptor_.listen(asio::socket_base::max_listen_connections);
        port = acceptor_.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        // The system's reason ("Address already in use", "Permission denied") is what
        // tells the operator which of the usual fixes applies.
        throw ServiceError("cannot listen on " + where + ": " + e.code().message());
    } catch (const std::exception& e) {
        throw ServiceError("cannot listen on " + where + ": " + e.what());
    }
    origin = std::string(options.https ? "https" : "http") + "://" + hostForUrl(listen.host) + ":" +
             std::to_string(port);
}

TlsSetup Server::Impl::currentTls() {
    std::lock_guard lock(tlsMutex_);
    return tls_;
}

bool Server::Impl::reloadTls(std::string* why) {
    if (!options.https) {
        if (why) *why = "plain HTTP has no certificates";
        return false;
    }
    try {
        TlsSetup fresh = makeTlsSetup({options.certFile, options.keyFile, options.clientCa, options.clientCrl});
        std::lock_guard lock(tlsMutex_);
        retired_.push_back(std::move(tls_.context));
        tls_ = std::move(fresh);
        return true;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return false;
    }
}

std::int64_t Server::Impl::openConnections() {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(sessions_.size());
}

Server::Impl::~Impl() {
    // Sessions still held by pending handlers are released as the I/O context goes, after
    // the strand; they must leave the registry without posting to it.
    destroying_ = true;
}

bool Server::Impl::run() {
    {
        std::lock_guard lock(phaseMutex_);
        if (phase_ != Phase::created) return true;  // stopped before it ran
        phase_ = Phase::running;
    }
    // Kept until the drain is over: a request being handled on a worker holds no pending
    // operation of the I/O context.
    guard_.emplace(ioc.get_executor());
    asio::post(strand_, [this] { accept(); });
    std::vector<std::thread> extra;
    for (int i = 1; i < options.ioThreads; ++i) extra.emplace_back([this] { serve(); });
    serve();
    for (auto& t : extra) t.join();
    workers.join();
    {
        std::lock_guard lock(phaseMutex_);
        phase_ = Phase::done;
    }
    phaseChanged_.notify_all();
    return true;
}

void Server::Impl::serve() {
    // An exception out of a completion handler (memory, at worst) ends only that handler's
    // connection: its session is released with the handler; the loop goes on.
    while (true) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velmora-service: connection dropped: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "velmora-service: connection dropped\n");
        }
    }
}

void Server::Impl::stop() {
    std::unique_lock lock(phaseMutex_);
    if (phase_ == Phase::created) {
        phase_ = Phase::done;
        return;
    }
    if (phase_ == Phase::done) return;
    if (!draining.exchange(true)) asio::post(strand_, [this] { beginDrain(); });
    phaseChanged_.wait(lock, [this] { return phase_ == Phase::done; });
}

void Server::Impl::accept() {
    acceptor_.async_accept(asio::make_strand(ioc), [this](const error_code& ec, tcp::socket socket) {
        if (!acceptor_.is_open() || draining) return;
        if (!ec) {
            admit(std::move(socket));
        } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                   ec == asio::error::no_memory) {
            // Out of descriptors: waiting connections stay queued until some close.
            acceptRetry_.expires_after(std::chrono::milliseconds(50));
            acceptRetry_.async_wait([this](const error_code& e) {
                if (!e) accept();
            });
            return;
        }
        accept();
    });
}

void Server::Impl::admit(tcp::socket socket) {
    error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    const asio::ip::address client = peer.address();
    std::shared_ptr<SessionBase> evicted;
    {
        std::lock_guard lock(mutex_);
        if (fromClient(client) >= options.maxConnectionsPerClient) {
            evicted = evictWaiting(&client);
        } else if (static_cast<int>(sessions_.size()) >= options.maxConnections) {
            evicted = evictWaiting(nullptr);
        }
        if (fromClient(client) >= options.maxConnectionsPerClient ||
            static_cast<int>(sessions_.size()) >= options.maxConnections) {
            socket.close(ec);  // every place is held by a connection at work: try again later
            return;
        }
    }
    if (evicted) {
        metrics.connectionEvicted();
        evicted->forceClose();
    }
    if (const TlsSetup tls = currentTls(); tls.context) {
        using Stream = beast::ssl_stream<beast::tcp_stream>;
        start(std::make_shared<Session<Stream>>(*this, Stream(beast::tcp_stream(std::move(socket)), *tls.context),
                                                client),
              client);
    } else {
        start(std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), client), client);
    }
}

int Server::Impl::fromClient(const asio::ip::address& client) const {
    const auto it = perClient_.find(client);
    return it == perClient_.end() ? 0 : it->second;
}

template <class Connection>
void Server::Impl::start(std::shared_ptr<Connection> session, const asio::ip::address& client) {
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t order = ++accepted_;
        sessions_[session.get()] = Entry{session, client, order, true};
        waiting_[order] = session.get();
        ++perClient_[client];
    }
    session->start();
}

std::shared_ptr<SessionBase> Server::Impl::evictWaiting(const asio::ip::address* client) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        const auto entry = sessions_.find(it->second);
        if (entry == sessions_.end() || (client != nullptr && entry->second.client != *client)) continue;
        // Null when the session is being destroyed (its sessionGone is on its way): its place
        // is free all the same, and sessionGone then finds nothing to count down.
        auto session = entry->second.session.lock();
        if (auto c = perClient_.find(entry->second.client); c != perClient_.end() && --c->second <= 0) {
            perClient_.erase(c);
        }
        sessions_.erase(entry);
        waiting_.erase(it);
        return session;
    }
    return nullptr;
}

void Server::Impl::sessionWorking(SessionBase* session) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(session);
    if (it == sessions_.end() || !it->second.waiting) return;
    it->second.waiting = false;
    waiting_.erase(it->second.order);
}

void Server::Impl::sessionHeld(SessionBase* session, bool held) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(session);
    if (it == sessions_.end() || it->second.held == held) return;
    it->second.held = held;
    if (held) {
        if (auto c = perClient_.find(it->second.client); c != perClient_.end() && --c->second <= 0) perClient_.erase(c);
    } else {
        ++perClient_[it->second.client];
    }
}

void Server::Impl::sessionGone(SessionBase* session, const asio::ip::address& client) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        // An evicted connection has left the registry and its counts already.
        if (const auto it = sessions_.find(session); it != sessions_.end()) {
            if (it->second.waiting) waiting_.erase(it->second.order);
            const bool held = it->second.held;
            sessions_.erase(it);
            if (auto c = perClient_.find(client); !held && c != perClient_.end() && --c->second <= 0) perClient_.erase(c);
        }
        last = sessions_.empty();
    }
    if (last && draining && !destroying_) asio::post(strand_, [this] { finish(); });
}

void Server::Impl::deliver(std::function<void()> reply) {
    {
        std::lock_guard lock(deliverMutex_);
        delivering_.push_back(std::move(reply));
        if (delivering_.size() > 1) return;
    }
    try {
        asio::post(ioc, [this] {
            std::vector<std::function<void()>> batch;
            {
                std::lock_guard lock(deliverMutex_);
                batch.swap(delivering_);
            }
            for (auto& r : batch) {
                try {
                    r();
                } catch (...) {
                    // Its connection ends with the reply's session; the others are answered.
                }
            }
        });
    } catch (...) {
        // Not posted: the batch is dropped with its connections, so that the next reply posts.
        std::vector<std::function<void()>> dropped;
        {
            std::lock_guard lock(deliverMutex_);
            dropped.swap(delivering_);
        }
        throw;
    }
}

std::vector<std::shared_ptr<SessionBase>> Server::Impl::liveSessions() {
    std::vector<std::shared_ptr<SessionBase>> live;
    std::lock_guard lock(mutex_);
    for (auto& [raw, entry] : sessions_) {
        if (auto s = entry.session.lock()) live.push_back(std::move(s));
    }
    return live;
}

void Server::Impl::beginDrain() {
    error_code ec;
    acceptor_.close(ec);
    acceptRetry_.cancel();
    const auto live = liveSessions();
    for (const auto& s : live) s->drain();
    bool empty = false;
    {
        std::lock_guard lock(mutex_);
        empty = sessions_.empty();
    }
    if (empty) return finish();
    drainTimer_.expires_after(toDuration(options.drain));
    drainTimer_.async_wait([this](const error_code& e) {
        if (e || finished_) return;
        // Out of time: what has not committed yet is rolled back, and every connection ends.
        handler.refuseChanges();
        for (const auto& s : liveSessions()) s->forceClose();
    });
}

void Server::Impl::finish() {
    if (finished_) return;
    finished_ = true;
    drainTimer_.cancel();
    guard_.reset();
}

Server::Server(Handler& handler, const ServerOptions& options) : impl_(std::make_unique<Impl>(handler, options)) {}

Server::~Server() { stop(); }

const std::string& Server::origin() const { return impl_->origin; }
int Server::port() const { return impl_->port; }
bool Server::run() { return impl_->run(); }
void Server::stop() { impl_->stop(); }
bool Server::reloadTls(std::string* why) { return impl_->reloadTls(why); }

}  // namespace velmora::service
