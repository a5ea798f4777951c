#pragma once
// One connection: the TLS handshake, reading each request under its limits and deadlines,
// handing it to a worker, writing the reply, and closing. Plain and TLS connections share
// this code through the stream type.

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "handler.hpp"
#include "http_framing.hpp"
#include "identity.hpp"
#include "memory_budget.hpp"
#include "server_impl.hpp"
#include "wire/protocol.hpp"
#include "wire/reply.hpp"

namespace velmora::service {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;


inline constexpr std::string_view kJson = "application/json; charset=utf-8";
inline constexpr std::string_view kMetricsText = "text/plain; version=0.0.4; charset=utf-8";
// What a connection may buffer beyond the header limit: one read's worth of a body.
inline constexpr std::size_t kReadBuffer = 64 * 1024;
// After a reply that ends a connection, what the client still sends is read and dropped
// for this long (at most kLingerBytes), so that closing with unread data (which resets the
// connection) cannot destroy the reply before the client has read it.
inline constexpr auto kLinger = std::chrono::seconds(2);
inline constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view kOperationPrefix = wire::kOperationPrefix;
// A send's body up to this is parsed on the connection's strand; a longer one on a worker.
inline constexpr std::size_t kParseOnStrand = 64 * 1024;
inline constexpr std::string_view kMemoryBusy =
    "the service is at its memory budget (request bodies and replies in flight); try again shortly";

inline SteadyClock::duration toDuration(Seconds s) {
    return std::chrono::duration_cast<SteadyClock::duration>(s);
}

// One connection, its requests served one after another in the order they arrive (so
// pipelined requests get their replies in order). Every step runs on the connection's
// strand; only the handler call runs on a worker.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Server::Impl& server, Stream stream, asio::ip::address client)
        : server_(server),
          memory_(server.memory),
          stream_(std::move(stream)),
          client_(std::move(client)),
          buffer_(kReadBuffer) {}
    ~Session() override { server_.sessionGone(this, client_); }

    void start() {
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
    }

    void drain() override {
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->state_ == State::handshake || self->state_ == State::idle || self->state_ == State::reading) {
                self->close();
            } else if (self->holding_ && self->server_.handler.wakeups().cancel(self->waiter_)) {
                // A held fetch is answered now with what it found (nothing).
                self->endHold(std::move(self->last_));
            }
        });
    }

    void forceClose() override {
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
    }

private:
    enum class State { handshake, idle, reading, handling, writing, lingering, closed };

    auto& tcpStream() { return beast::get_lowest_layer(stream_); }

    void begin() {
        error_code ec;
        tcpStream().socket().set_option(tcp::no_delay(true), ec);
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            waitForRequest();
        } else {
            state_ = State::handshake;
            tcpStream().expires_after(toDuration(server_.options.handshake));
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](const error_code& e) {
                                        if (self->state_ == State::closed) return;
                                        if (e) {
                                            self->server_.metrics.handshakeFailed();
                                            return self->close();
                                        }
                                        if (!self->server_.options.clientCa.empty()) {
                                            self->caller_ = callerOf(self->stream_.native_handle());
                                            self->peer_.reset(SSL_get1_peer_certificate(self->stream_.native_handle()));
                                        }
                                        self->waitForRequest();
                                    });
        }
    }

    // A kept-alive connection waits `idle` for the first byte of its next request; a
    // request's header then has `header` to be complete.
    void waitForRequest() {
        if (server_.draining) return close();
        state_ = State::idle;
        if (buffer_.size() > 0) return readHeader();  // pipelined: already here
        tcpStream().expires_after(toDuration(server_.options.idle));
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](const error_code& e, std::size_t n) {
                                    if (self->state_ == State::closed) return;
                                    if (e) return self->close();
                                    self->buffer_.commit(n);
                                    self->readHeader();
                                });
    }

    // The header is gathered and checked as raw bytes before Beast parses it: Beast
    // unfolds obsolete line folding, which a proxy in front may read differently.
    void readHeader() {
        state_ = State::reading;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
        parser_->body_limit(kMaxRequestBody);
        scanned_ = 0;
        tcpStream().expires_after(toDuration(server_.options.header));
        gatherHeader();
    }

    void gatherHeader() {
        const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        const std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
        const std::size_t end = data.find("\r\n\r\n", from);
        if (end == std::string_view::npos) {
            scanned_ = data.size();
            if (data.size() > server_.options.maxHeaderBytes) {
                return refuse(431, "request header larger than " + std::to_string(server_.options.maxHeaderBytes) +
                                       " bytes");
            }
            const std::size_t room = std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size());
            stream_.async_read_some(buffer_.prepare(room),
                                    [self = this->shared_from_this()](const error_code& e, std::size_t n) {
                                        if (self->state_ == State::closed) return;
                                        if (e) return self->close();
                                        self->buffer_.commit(n);
                                        self->gatherHeader();
                                    });
            return;
        }
        const std::string_view header = data.substr(0, end + 4);
        if (header.size() > server_.options.maxHeaderBytes) {
            return refuse(431, "request header larger than " + std::to_string(server_.options.maxHeaderBytes) +
                                   " bytes");
        }
        if (const auto error = lineError(header)) return refuse(400, *error);
        error_code e;
        const std::size_t used = parser_->put(asio::buffer(header.data(), header.size()), e);
        if (!e && !parser_->is_header_done()) e = http::error::partial_message;
        if (e == http::error::body_limit || e == http::error::header_limit) return readFailed(e);
        if (e) return refuse(400, "malformed request: " + e.message());
        buffer_.consume(used);
        onHeader();
    }

    void onHeader() {
        server_.sessionWorking(this);
        const auto& req = parser_->get();
        if (const auto error = framingError(req)) return refuse(400, *error);
        if (const auto error = hostError(req, req.version())) return refuse(400, *error);
        // The body's room is taken before a byte of it is read (a chunked body's length is
        // not known: it may reach the limit).
        const auto length = parser_->content_length();
        const std::size_t body = length ? static_cast<std::size_t>(*length) : parser_->chunked() ? kMaxRequestBody : 0;
        if (body > 0 && !memory_.take(body)) return refuse(503, std::string(kMemoryBusy));
        const auto expect = req[http::field::expect];
        if (!expect.empty()) {
            if (!beast::iequals(expect, "100-continue")) return refuse(417, "only Expect: 100-continue is understood");
            if (req.version() >= 11 && !parser_->is_done()) {
                tcpStream().expires_after(toDuration(server_.options.write));
                asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                  [self = this->shared_from_this()](const error_code& e, std::size_t) {
                                      if (self->state_ == State::closed) return;
                                      if (e) return self->close();
                                      self->readBody();
                                  });
                return;
            }
        }
        readBody();
    }

    void readBody() {
        bodyDeadline_ = SteadyClock::now() + toDuration(server_.options.body);
        readBodySome();
    }

    // Each read of the body must bring data within `bodyRead`, the whole body arrive by
    // its deadline; the body limit holds while reading, chunked bodies included.
    void readBodySome() {
        if (parser_->is_done()) return handle();
        const auto left = bodyDeadline_ - SteadyClock::now();
        tcpStream().expires_after(std::min<SteadyClock::duration>(toDuration(server_.options.bodyRead), left));
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = this->shared_from_this()](const error_code& e, std::size_t) {
                                  if (self->state_ == State::closed) return;
                                  if (e) return self->readFailed(e);
                                  self->readBodySome();
                              });
    }

    void readFailed(const error_code& e) {
        if (e == http::error::body_limit) {
            // Documented as a request the service cannot serve, like the handler's refusals.
            return refuse(500, "request body larger than " + std::to_string(kMaxRequestBody) + " bytes");
        }
        if (e == http::error::header_limit || e == http::error::buffer_overflow) {
            return refuse(431, "request header larger than " + std::to_string(server_.options.maxHeaderBytes) +
                                   " bytes");
        }
        // Other parse errors (but not a peer that went away or fell silent).
        static const error_code httpError = http::error::end_of_stream;
        if (e.category() == httpError.category() && e != http::error::end_of_stream &&
            e != http::error::partial_message) {
            return refuse(400, "malformed request: " + e.message());
        }
        close();
    }

    void handle() {
        auto req = parser_->release();
        parser_.reset();
        const bool keepAlive = req.keep_alive();
        version_ = req.version();
        startAnswer();
        // A request that completes once stopping has begun changes nothing.
        if (server_.draining) return reply(503, errorBody("the service is stopping", wire::refusal::kUnavailable), false);
        if (caller_) {
            if (const auto refusal = certificateRefusal(peer_.get(), server_.currentTls().revocations.get())) {
                outcome_ = Outcome::denied;
                return reply(500, errorBody(*refusal, wire::refusal::kDenied), false);
            }
        }
        const std::string_view target(req.target().data(), req.target().size());
        const std::string_view path = target.substr(0, target.find('?'));
        if (req.method() == http::verb::get && (path == "/healthz" || path == "/metrics")) {
            return probe(path == "/metrics", keepAlive);
        }
        std::string_view operation;
        bool routed = req.method() == http::verb::post && path.substr(0, kOperationPrefix.size()) == kOperationPrefix;
        if (routed) {
            operation = path.substr(kOperationPrefix.size());
            routed = operation.find('/') == std::string_view::npos;
        }
        if (!routed) {
            return reply(404,
                         errorBody("no operation at " + std::string(path.substr(0, 200)) +
                                   "; operations are POST " + std::string(kOperationPrefix) + "<operation>"),
                         keepAlive);
        }
        state_ = State::handling;
        operation_ = operationNamed(operation);
        // Room for the largest reply the operation can make, before it changes anything.
        if (!memory_.take(replyAllowance(operation_))) {
            memory_.release();
            return reply(503, errorBody(kMemoryBusy, wire::refusal::kUnavailable), keepAlive);
        }
        held_.operation = std::string(operation);
        held_.body = std::move(req.body());
        held_.keepAlive = keepAlive;
        held_.deadline.reset();
        runOperation();
    }

    // On a worker: the request in held_ through the handler, then back to the strand. A send
    // to a store that commits on its own thread goes its own way (startSend).
    void runOperation() {
        if (operation_ == Operation::sendMessage && server_.handler.sendsWithoutWaiting()) return startSend();
        asio::post(server_.workers, [self = this->shared_from_this()]() mutable {
            // caller_ is set once, before the first request, and only read afterwards; held_
            // is not touched on the strand while a worker has the request.
            HttpReply result = self->server_.handler.handle(self->held_.operation, self->held_.body,
                                                            self->caller_ ? &*self->caller_ : nullptr);
            if (result.holdMs > 0) return self->holdOrAnswer(std::move(result));
            self->held_.body.clear();
            self->held_.body.shrink_to_fit();
            self->answer(std::move(result), self->held_.keepAlive, kJson);
        });
    }

    // A send is read and checked here, on the strand (on a worker when its body is large
    // enough for parsing it to hold up the other connections), and queued for the store's
    // thread, which answers it with the others of its group in one batch (Impl::deliver): no
    // thread waits for the flush, and one wake-up of an I/O thread answers many sends. The
    // request leaves held_ first: the answer can come before start returns.
    void startSend() {
        const bool large = held_.body.size() > kParseOnStrand;
        auto run = [self = this->shared_from_this(), operation = std::move(held_.operation),
                    body = std::move(held_.body), keepAlive = held_.keepAlive]() mutable {
            const Caller* caller = self->caller_ ? &*self->caller_ : nullptr;
            self->server_.handler.start(operation, body, caller, [self, keepAlive](HttpReply result) noexcept {
                try {
                    self->server_.deliver([self, keepAlive, result = std::move(result)]() mutable {
                        asio::dispatch(self->stream_.get_executor(),
                                       [self, keepAlive, result = std::move(result)]() mutable {
                                           self->replyOnStrand(std::move(result), keepAlive, kJson);
                                       });
                    });
                } catch (...) {
                    // No memory to pass the reply on: the connection ends with its session.
                }
            });
            body.clear();
            body.shrink_to_fit();
        };
        held_ = {};
        if (large) return asio::post(server_.workers, std::move(run));
        run();
    }

    // A fetch that found nothing and may wait: held on the strand, without a worker and
    // outside the idle and per-client limits, until a message for its recipient is queued
    // (then it is handled again) or its wait ends (then `result` is the answer).
    void holdOrAnswer(HttpReply result) {
        asio::post(stream_.get_executor(), [self = this->shared_from_this(), result = std::move(result)]() mutable {
            if (self->state_ == State::closed) return;
            const auto now = SteadyClock::now();
            const bool first = !self->held_.deadline;
            if (first) self->held_.deadline = now + std::chrono::milliseconds(result.holdMs);
            if (self->server_.draining || now >= *self->held_.deadline) return self->endHold(std::move(result));
            if (!self->holding_) {
                self->holding_ = true;
                self->server_.sessionHeld(self.get(), true);
                self->server_.metrics.fetchHeld(true, first);
            }
            // The reply's room is given back while nothing is being made.
            self->memory_.release();
            self->last_ = std::move(result);
            const std::uint64_t generation = ++self->holdGeneration_;
            self->holdTimer_.expires_at(*self->held_.deadline);
            self->holdTimer_.async_wait([self, generation](const error_code& e) {
                if (e || self->state_ == State::closed || !self->holding_ || generation != self->holdGeneration_) return;
                self->server_.handler.wakeups().cancel(self->waiter_);
                self->endHold(std::move(self->last_));
            });
            std::weak_ptr<Session> weak = self;
            self->waiter_ = self->server_.handler.wakeups().wait(
                self->last_.holdRecipient, self->last_.holdTicket, [weak, executor = self->stream_.get_executor()] {
                    asio::post(executor, [weak] {
                        if (auto session = weak.lock()) session->woken();
                    });
                });
        });
    }

    // On the strand: a message came for the held fetch's recipient; it looks again.
    void woken() {
        if (state_ == State::closed || !holding_) return;
        holdTimer_.cancel();
        if (!memory_.take(replyAllowance(operation_))) return endHold(std::move(last_));
        stopHolding();
        runOperation();
    }

    void stopHolding() {
        if (!holding_) return;
        holding_ = false;
        server_.sessionHeld(this, false);
        server_.metrics.fetchHeld(false);
    }

    void endHold(HttpReply result) {
        stopHolding();
        holdTimer_.cancel();
        held_.body.clear();
        held_.body.shrink_to_fit();
        memory_.holdExactly(result.body.size());
        outcome_ = result.outcome;
        reply(result.status, std::move(result.body), held_.keepAlive, kJson);
    }

    // GET /healthz and GET /metrics. The store may block, so they run on a worker too. When
    // client certificates are asked for, only holders of one get this far.
    void probe(bool metrics, bool keepAlive) {
        state_ = State::handling;
        probe_ = metrics ? "metrics" : "healthz";
        counted_ = false;
        asio::post(server_.workers, [self = this->shared_from_this(), metrics, keepAlive] {
            auto& server = self->server_;
            HttpReply result;
            if (metrics) {
                const Gauges gauges{server.handler.messagesWaiting(), server.openConnections(), server.memory.held(),
                                    server.memory.budget(), server.memory.refusals()};
                if (!gauges.messagesWaiting) server.metrics.storeFailed();
                result = {200, server.metrics.render(gauges), Outcome::ok};
            } else if (server.handler.storeHealthy()) {
                result = {200, R"({"status":"ok"})", Outcome::ok};
            } else {
                server.metrics.storeFailed();
                result = {503, R"({"status":"unavailable","Message":"the store does not answer"})", Outcome::storeError};
            }
            self->answer(std::move(result), keepAlive, metrics ? kMetricsText : kJson);
        });
    }

    // From a worker: back to the connection's strand with the reply.
    void answer(HttpReply result, bool keepAlive, std::string_view contentType) {
        asio::post(stream_.get_executor(),
                   [self = this->shared_from_this(), result = std::move(result), keepAlive, contentType]() mutable {
                       self->replyOnStrand(std::move(result), keepAlive, contentType);
                   });
    }

    void replyOnStrand(HttpReply result, bool keepAlive, std::string_view contentType) {
        if (state_ == State::closed) return;
        // The body is gone; the reply is held as it is until written.
        memory_.holdExactly(result.body.size());
        outcome_ = result.outcome;
        reply(result.status, std::move(result.body), keepAlive, contentType);
    }

    // A request is being answered from now: its duration runs until its reply is sent.
    void startAnswer() {
        started_ = SteadyClock::now();
        operation_ = Operation::other;
        outcome_ = Outcome::refused;
        counted_ = true;
        probe_ = {};
        answering_ = true;
    }

    // As the reply starts on its way: counted before the client can have it, so that what it
    // does next (a scrape, say) already sees this request.
    void answered() {
        if (!answering_) return;
        answering_ = false;
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - started_).count();
        if (counted_) server_.metrics.request(operation_, outcome_, seconds);
        if (server_.options.accessLog) {
            const std::string line =
                accessLine(client_.to_string(), caller_ ? &caller_->user : nullptr,
                           probe_.empty() ? operationLabel(operation_) : probe_, status_, outcomeLabel(outcome_),
                           seconds);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }

    // Refusals made before a request was read whole: the framing can no longer be
    // trusted, so the connection ends after the reply.
    void refuse(int status, const std::string& message) {
        parser_.reset();
        memory_.release();
        version_ = 11;
        startAnswer();
        reply(status, errorBody(message), false);
    }

    void reply(int status, std::string body, bool keepAlive, std::string_view contentType = kJson) {
        state_ = State::writing;
        status_ = status;
        response_ = {};
        response_.version(version_ == 10 ? 10 : 11);
        response_.result(static_cast<unsigned>(status));
        response_.set(http::field::content_type, contentType);
        response_.body() = std::move(body);
        response_.keep_alive(keepAlive && !server_.draining);
        response_.prepare_payload();
        answered();
        tcpStream().expires_after(toDuration(server_.options.write));
        http::async_write(stream_, response_, [self = this->shared_from_this()](const error_code& e, std::size_t) {
            if (self->state_ == State::closed) return;
            if (e) return self->close();
            const bool again = self->response_.keep_alive();
            self->response_ = {};
            self->memory_.release();
            if (again) return self->waitForRequest();
            self->linger();
        });
    }

    void linger() {
        state_ = State::lingering;
        error_code ec;
        tcpStream().socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        tcpStream().expires_after(kLinger);
        lingerRead();
    }

    void lingerRead() {
        if (lingered_ >= kLingerBytes) return close();
        tcpStream().async_read_some(asio::buffer(discard_),
                                    [self = this->shared_from_this()](const error_code& e, std::size_t n) {
                                        if (self->state_ == State::closed) return;
                                        if (e) return self->close();
                                        self->lingered_ += n;
                                        self->lingerRead();
                                    });
    }

    void close() {
        if (state_ == State::closed) return;
        state_ = State::closed;
        if (holding_) {
            server_.handler.wakeups().cancel(waiter_);
            holdTimer_.cancel();
            stopHolding();
        }
        memory_.release();
        error_code ec;
        tcpStream().socket().shutdown(tcp::socket::shutdown_both, ec);
        // The parser and the buffer stay: a read cancelled here may already have completed
        // and still be queued, and it parses into them. They go with the session, once the
        // last queued handler has run.
        tcpStream().close();
    }

    Server::Impl& server_;
    MemoryHold memory_;  // this connection's part of the memory budget
    Stream stream_;
    // The request being handled, kept while its fetch is held so it can be handled again.
    struct Held {
        std::string operation;
        std::string body;
        bool keepAlive = false;
        std::optional<SteadyClock::time_point> deadline;  // set when first held
    };
    Held held_;
    HttpReply last_;  // while held: the answer if nothing comes
    asio::steady_timer holdTimer_{stream_.get_executor()};
    std::uint64_t waiter_ = 0;
    std::uint64_t holdGeneration_ = 0;  // a timer's end from an earlier hold is ignored
    bool holding_ = false;
    asio::ip::address client_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    State state_ = State::idle;
    unsigned version_ = 11;
    SteadyClock::time_point bodyDeadline_;
    std::size_t lingered_ = 0;
    std::size_t scanned_ = 0;
    std::array<char, 4096> discard_{};
    std::optional<Caller> caller_;  // with client certificates: who the handshake verified
    std::unique_ptr<X509, decltype(&X509_free)> peer_{nullptr, X509_free};  // and its certificate
    // The request being answered, for the metrics and the access log.
    SteadyClock::time_point started_;
    Operation operation_ = Operation::other;
    Outcome outcome_ = Outcome::refused;
    std::string_view probe_;  // "healthz" or "metrics" for those; not counted as requests
    int status_ = 0;
    bool counted_ = false;
    bool answering_ = false;
};

}  // namespace velmora::service
