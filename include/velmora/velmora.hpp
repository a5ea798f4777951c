#pragma once
// The client of the service: its settings, presence, messaging and the shared store, each
// operation in the forms it has always had and in an outcome form that tells failures apart.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <velmora/export.hpp>
#include <velmora/result.hpp>
#include <velmora/run_loop.hpp>
#include <velmora/types.hpp>

namespace velmora {

/// Completion of a non-blocking operation. Called at most once, on the library's delivery
/// thread (never on the caller's thread), and only when a readable reply arrived. It must
/// not be relied on to run for a call whose exchange fails.
using BoolCallback = std::function<void(bool)>;

/// Receives a decoded reply as a JSON object of text members. For `receiveMessageAsync`,
/// `readAsync` and `receiveMessages` it runs on the delivery thread; for `receiveUsers` it
/// runs on the thread whose run loop holds the timer.
using ValueCallback = std::function<void(const JsonValue&)>;

/// Receives every line the library would print (without its line feed), in place of the
/// default, which writes the line and a line feed to standard output. It runs on the thread
/// whose call produced the line, and may run on several threads at once. Any thread may
/// set it at any time: a line being logged while it is replaced goes to the old handler or
/// to the new one. An empty function restores the default. Today the one line is the JSON
/// parser's description of a reply that is not JSON, from sendMessageSync.
VELMORA_API void setLogHandler(std::function<void(std::string_view line)> handler);

/// The facts of one exchange with the service, for diagnostics such as a verbose mode: what
/// went over the wire and how long it took, never a text or value of the request or reply.
struct ExchangeReport {
    std::string method;       ///< "POST"
    std::string url;          ///< where the request went
    std::string httpVersion;  ///< "HTTP/1.1", "HTTP/2" or "HTTP/3"; empty when no reply arrived
    int httpStatus = 0;       ///< the reply's status; 0 when none arrived
    std::uint64_t bytesSent = 0;      ///< bytes of the request body sent
    std::uint64_t bytesReceived = 0;  ///< bytes of the reply body received
    std::chrono::microseconds timeToFirstByte{};  ///< from the start to the reply's first byte; 0 when none came
    std::chrono::microseconds totalTime{};        ///< from the start to the end of the exchange
    bool connected = false;         ///< a connection carried the request (false: none could be made)
    bool connectionReused = false;  ///< that connection was kept alive from an earlier exchange
    std::string tlsVersion;         ///< "TLSv1.3", "TLSv1.2"; empty over http:// or without a handshake
};

/// Called with the facts of each exchange a client's calls make. See ServiceConfig::exchangeObserver.
using ExchangeObserver = std::function<void(const ExchangeReport&)>;

/// Where and how one client reaches the service.
struct ServiceConfig {
    /// "https://host[:port]" (an optional path prefix is allowed); "http://" for local
    /// services. Anything else makes every call of the client fail without sending.
    std::string origin;
    /// PEM file of CAs trusted in addition to the system store; empty = the system store only.
    std::string caFile;
    /// Seconds without any data moving (connecting, or any stretch of the exchange) after
    /// which the exchange ends without data. Non-positive or non-finite means 60.
    double requestTimeout = 60.0;
    /// For services that ask for a TLS client certificate: the PEM certificate (chain) and
    /// its unencrypted PEM key. An empty key means the key is in the certificate's file. A
    /// file that cannot be read, or a key without a certificate, makes every call of the
    /// client fail without sending, with Errc::invalidArgument naming the file. (Last and
    /// with initialisers, so that {origin, caFile, timeout} initialises the first three,
    /// without warnings.)
    std::string clientCertificate{};
    std::string clientKey{};  ///< The key of clientCertificate; empty: in the certificate's file.
    /// Told of every exchange that went out, however it ended (a call refused before
    /// sending has none), before its outcome is handed on, on the thread that reads the
    /// reply: the caller's for a blocking call, the delivery thread for one with a completion
    /// or a `done`. It should return quickly; an exception it throws is dropped. Empty: none.
    ExchangeObserver exchangeObserver{};
};

/// When an outcome call sends its request again after a failed attempt. The default,
/// maxAttempts 1, never does: each call is one attempt, as always.
///
/// Only failures after which a second request cannot do what the first did are retried:
/// the host name not resolved, no connection made, a connection that ended before the
/// request left, and a 503 reply; and, for an operation that may safely run twice (read,
/// write and refreshStatus; sendMessage follows its own rule, see there), a reply lost after the request was sent
/// (the connection failed or fell silent for requestTimeout). Refusals, TLS failures and
/// replies that are not results are never retried.
///
/// Between attempts the call waits a random time between zero and
/// min(maxBackoff, initialBackoff * 2^(n-1)) before attempt n+1 ("full jitter"), so that
/// many clients do not return together. The call's deadline bounds the whole call, waits
/// included: a retry whose wait would end past it is not made. Its stop token ends a wait
/// at once.
///
/// Each client keeps a retry budget shared by all of its calls, so that a failing service is
/// not hammered: 10 tokens, each failed attempt takes one and each success gives back 0.1;
/// while half or fewer are left, no call retries (its first attempts are still made).
struct RetryPolicy {
    int maxAttempts = 1;  ///< attempts in all, the first included; 1 or less: no retry
    std::chrono::milliseconds initialBackoff{100};  ///< the bound of the first wait
    std::chrono::milliseconds maxBackoff{5000};     ///< the largest bound of any wait
};

/// Options of one outcome call, passed last; the default is the call as it has always been:
/// no deadline, not cancellable, no retry.
///
/// A call ended by its deadline or its stop token ends within tens of milliseconds, with
/// `Errc::deadline` or `Errc::cancelled`; Error::requestSent then says whether the request
/// may have reached the service. Its transfer is removed and its connection is not used
/// again mid-reply (it is closed, or for HTTP/2 only its stream is reset). For a `done` form
/// the stop token may be requested from any thread, also from inside another `done`.
struct CallOptions {
    /// The longest the whole call may take, connecting, sending, waiting, reading and every
    /// retry with its waits included; zero (or less) means no deadline. Independent of
    /// ServiceConfig::requestTimeout, which still bounds each stretch of silence.
    std::chrono::milliseconds deadline{0};
    /// Requesting a stop ends the call (Errc::cancelled); a token that was requested before
    /// the call sends nothing. A default token never stops.
    std::stop_token stop{};
    RetryPolicy retry{};  ///< When the call tries again; by default it does not.
};

/// A failed tick of one of a client's repeating timers: which member started the timer
/// ("initUser", "receiveUsers" or "receiveMessages"), and why the tick's exchange failed.
struct TimerFailure {
    std::string_view timer;  ///< the member that started the timer
    Error error;             ///< the failure, as the outcome members report it
};

namespace detail {
struct Target;
class TimerRegistry;
struct TimerReports;
struct ExtensionKnowledge;
class SubscriptionState;
}  // namespace detail

/// One message handed over by a subscription.
struct Message {
    std::string sender;  ///< Who sent it, as the sender named itself.
    /// The service's id of the message: unique among the receiver's waiting messages, the
    /// same when a message is handed over again.
    std::string id;
    std::string text;  ///< The text as sent.
};

/// A running delivery of one receiver's messages, made by Velmora::subscribe. Stopping it
/// (stop(), or destroying it) ends the delivery: once stop() returns, `onMessage` is not
/// called again.
class VELMORA_API Subscription {
public:
    /// Stops the subscription (see stop()).
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    /// Ends the delivery. A call of `onMessage` running on the delivery thread is waited
    /// for (unless stop() is called from it); none starts afterwards. With a service that
    /// honours the messaging extension, the messages already delivered are acknowledged
    /// before it returns (that request may fall silent for 2 seconds at most), so that the
    /// next subscription of the receiver does not get them again; a message whose
    /// acknowledgement could not be sent, or that a fetch still on its way was handed,
    /// comes again to the next subscriber once its lease ends (30 seconds). With a service
    /// that does not, a fetch on its way has taken its messages off the service: stop()
    /// waits for it (up to ServiceConfig::requestTimeout without data) and hands them to
    /// `onMessage` first, unless it is called on the delivery thread, where they are lost.
    /// Any thread; repeated calls do nothing.
    void stop();

private:
    friend class Velmora;
    explicit Subscription(std::shared_ptr<detail::SubscriptionState> state);
    std::shared_ptr<detail::SubscriptionState> state_;
};

/// Connections. Calls of one form made one after another from one thread go over one
/// kept-alive connection (and one TLS handshake); the blocking and the non-blocking form
/// keep one each, and calls in flight at the same moment may each open their own. A request
/// that could not be sent because the service had closed a kept-alive connection is sent
/// once more on a fresh one; a request that may have reached the service is never sent twice,
/// unless a call's RetryPolicy allows it for an operation that may be repeated.
class VELMORA_API Velmora : public std::enable_shared_from_this<Velmora> {
public:
    /// A client of the service origin built into the library.
    static std::shared_ptr<Velmora> create();
    /// A client of the service described by `config`.
    static std::shared_ptr<Velmora> create(ServiceConfig config);
    virtual ~Velmora();

    Velmora(const Velmora&) = delete;
    Velmora& operator=(const Velmora&) = delete;

    /// Settings. Values are stored unchanged; reads and writes may come from any thread. The modify
    /// forms run `update` with exclusive access to the setting. `timeInterval()` is the
    /// period, in seconds, of receiveUsers and receiveMessages; `statusInterval()` that of
    /// initUser; `status()` the presence state they report.
    ///@{
    double timeInterval() const;
    void setTimeInterval(double seconds);
    void modifyTimeInterval(const std::function<void(double&)>& update);
    double statusInterval() const;
    void setStatusInterval(double seconds);
    void modifyStatusInterval(const std::function<void(double&)>& update);
    std::string status() const;
    void setStatus(std::string status);
    void modifyStatus(const std::function<void(std::string&)>& update);
    ///@}

    // Presence.
    /// Reports `status()` for the user every `statusInterval()` seconds on the calling
    /// thread's run loop; the first report follows one interval after the call. The
    /// interval is read once, here (RunLoop says what out-of-range intervals do).
    virtual void initUser(const std::string& team, const std::string& appCode,
                          const std::string& userName, std::int64_t refreshRate);
    /// Reports `status()` once and returns the service's reply (blocking).
    virtual StringMap getUsers(const std::string& team, const std::string& appCode,
                               const std::string& userName, std::int64_t refreshRate,
                               bool returnList, bool onlyOnlineUsers);
    /// Every `timeInterval()` seconds on the calling thread's run loop, reports `status()`,
    /// asks for the team's list and hands it to `completion` on that thread (an empty
    /// object when the exchange failed). Returns true: the timer is scheduled (false only
    /// for a client no std::shared_ptr owns, which cannot hold a timer).
    virtual bool receiveUsers(const std::string& team, const std::string& appCode,
                              const std::string& userName, std::int64_t refreshRate,
                              ValueCallback completion);
    /// Reports the given `status` once (blocking); the `status()` setting is not involved.
    virtual StringMap status(const std::string& team, const std::string& appCode,
                             std::int64_t refreshRate, const std::string& userName,
                             const std::string& status, bool returnList, bool onlyOnlineUsers);

    /// Messaging. Sends `message` from `from` to `to`, or fetches the messages waiting for `receiver`
    /// (the service hands them over). The Sync forms block and return the service's answer
    ///; the Async forms return at once
    /// and hand the answer to `completion` on the delivery thread (see BoolCallback and
    /// ValueCallback). The outcome members below tell failures apart.
    ///@{
    virtual bool sendMessageSync(const std::string& from, const std::string& to,
                                 const std::string& message);
    virtual bool sendMessageAsync(const std::string& from, const std::string& to,
                                  const std::string& message, BoolCallback completion);
    virtual StringMap receiveMessageSync(const std::string& receiver);
    virtual bool receiveMessageAsync(const std::string& receiver, ValueCallback completion);
    ///@}
    /// Every `timeInterval()` seconds on the calling thread's run loop, starts one
    /// non-blocking fetch whose result reaches `completion` on the delivery thread.
    /// Returns true as receiveUsers does.
    virtual bool receiveMessages(const std::string& receiver, ValueCallback completion);

    /// Delivers the messages waiting for `receiver`, and those that arrive later, to
    /// `onMessage` on the delivery thread, one call per message, in the order the service
    /// stored them, until the subscription is stopped or destroyed. A failure to reach the
    /// service is handed to `onMessage` as an error; the subscription keeps trying, waiting
    /// longer after each failure in a row (up to 10 seconds).
    ///
    /// With a service that honours the messaging extension (the client learns it from the
    /// service's replies) each fetch is held at the service until a message arrives (up to
    /// 25 seconds), messages are leased to the subscription and removed only once
    /// acknowledged by its next fetch, and a message handed over again (its reply was lost)
    /// is not delivered twice: every message is delivered exactly once within the process,
    /// and at least once across a crash (a message delivered by a process that died before
    /// acknowledging it comes again, with the same id, to the next subscriber once its
    /// lease ends, after 30 seconds). Texts arrive exactly as sent.
    ///
    /// With a service that does not, it fetches with receiveMessage every `timeInterval()`
    /// seconds (read at each fetch); the service removes what it hands over, so a fetch whose
    /// reply is lost loses its messages: delivery is then at most once, and a message's id
    /// is the number the service gives it in its record.
    ///
    /// The subscription holds the client until it is stopped.
    std::shared_ptr<Subscription> subscribe(const std::string& receiver,
                                            std::function<void(Result<Message>)> onMessage);

    /// Shared store. Stores the JSON `value` under `team`, `tag` and `key`, or reads it back. Sync forms
    /// block; Async forms hand the answer to `completion` on the delivery thread.
    ///@{
    virtual bool writeSync(const std::string& team, const std::string& tag,
                           const std::string& key, const JsonValue& value);
    virtual StringMap readSync(const std::string& team, const std::string& tag,
                               const std::string& key);
    virtual bool writeAsync(const std::string& team, const std::string& tag,
                            const std::string& key, const JsonValue& value,
                            BoolCallback completion);
    virtual bool readAsync(const std::string& team, const std::string& tag,
                           const std::string& key, ValueCallback completion);
    ///@}

    /// Outcomes. One member per operation of the service, each in a blocking form that
    /// returns the outcome and a non-blocking form that hands it to `done`. These never
    /// print, and tell every failure apart (Errc, with a message for people).
    ///
    /// The result is what the service answered, read as the members above read it (the
    /// boolean "d", or the decoded records of a text "d", a bare record under `key` for read
    /// and under "" otherwise). The HTTP status is not consulted for a reply that reads as a
    /// result, so these agree with the members above whatever the status; a reply that does
    /// not read as one is `httpStatus` when its status is not 2xx (Error::httpStatus set),
    /// else `malformedReply`.
    ///
    /// `done` runs exactly once per call, on the delivery thread, also when nothing could be
    /// sent; never on the calling thread inside the call, though it may run before the call
    /// returns. A call in flight holds its client, so `done` never runs after the client is
    /// gone. At process exit (the library's exit handler, which runs after main returns or
    /// at exit()) the delivery thread stops first: a `done` that has not started by then
    /// never runs, and is released unrun; a blocking call waiting then, or made later,
    /// returns `shuttingDown`. An exception thrown by `done` is caught and dropped.
    ///
    /// A refusal the service marks as such is `denied`, `quotaExceeded` or `unavailable`;
    /// an unmarked one stays `httpStatus`. Either way Error::reason holds the service's own
    /// words.
    ///
    /// A text the service's record format would deliver other than as sent is refused
    /// before anything is sent, with `invalidArgument` naming the text and the character:
    /// `~` (which arrives as `|`) or `§` in a message, a stored value's text (a string as it
    /// is, any other value as compact JSON) or a status; `|` or `§` in a sender or a user
    /// name. The members above send them as they always have.
    ///
    /// Each takes CallOptions last: a deadline, a stop token and a retry policy; see there.
    ///
    /// refreshStatus reports `status` (not the `status()` setting) and returns the
    /// service's reply.
    ///
    /// sendMessage gives each message a random 128-bit id. With a service that honours the
    /// messaging extension, which stores a message once per sender and id, a send whose
    /// outcome is unknown (the connection failed or fell silent, so the request may or may
    /// not have been stored) is sent again with the same id, after a random wait that grows
    /// with each try (full jitter: up to 0.2, 0.4, 0.8... seconds, at most 5 s), in at most
    /// 8 tries in all; the caller sees one outcome, the last. A reply saying the service
    /// cannot serve now (`Errc::unavailable`) is tried again the same way, since the id keeps
    /// a second store from happening. Until the client knows whether
    /// the service honours the extension, such a failure is followed by a read that only
    /// asks (a try of its own). With a service that does not, nothing is sent twice.
    ///@{
    Result<bool> sendMessage(const std::string& from, const std::string& to, const std::string& message,
                             const CallOptions& options = {});
    void sendMessage(const std::string& from, const std::string& to, const std::string& message,
                     std::function<void(Result<bool>)> done, const CallOptions& options = {});
    Result<StringMap> receiveMessage(const std::string& receiver, const CallOptions& options = {});
    void receiveMessage(const std::string& receiver, std::function<void(Result<StringMap>)> done,
                        const CallOptions& options = {});
    Result<bool> write(const std::string& team, const std::string& tag, const std::string& key,
                       const JsonValue& value, const CallOptions& options = {});
    void write(const std::string& team, const std::string& tag, const std::string& key,
               const JsonValue& value, std::function<void(Result<bool>)> done, const CallOptions& options = {});
    Result<StringMap> read(const std::string& team, const std::string& tag, const std::string& key,
                           const CallOptions& options = {});
    void read(const std::string& team, const std::string& tag, const std::string& key,
              std::function<void(Result<StringMap>)> done, const CallOptions& options = {});
    Result<StringMap> refreshStatus(const std::string& team, const std::string& appCode,
                                    std::int64_t refreshRate, const std::string& userName,
                                    const std::string& status, bool returnList, bool onlyOnlineUsers,
                                    const CallOptions& options = {});
    void refreshStatus(const std::string& team, const std::string& appCode, std::int64_t refreshRate,
                       const std::string& userName, const std::string& status, bool returnList,
                       bool onlyOnlineUsers, std::function<void(Result<StringMap>)> done,
                       const CallOptions& options = {});
    ///@}

    /// Reports of the repeating timers. `handler` receives every failed tick of the timers
    /// this client starts (initUser, receiveUsers, receiveMessages), with the failure as the
    /// outcome members describe it; the timers themselves go on as before (receiveUsers
    /// still hands its completion an empty object). It runs on the thread whose run loop
    /// holds the timer for initUser and receiveUsers, and on the delivery thread for
    /// receiveMessages; it may run on several threads at once. Any thread may set it at any
    /// time; an empty function (the default) reports nothing. An exception it throws is
    /// caught and dropped.
    void setTimerFailureHandler(std::function<void(const TimerFailure&)> handler);

    /// Ends every repeating timer this client started, on whichever loops hold them. Once it
    /// returns no further tick starts (a tick already running elsewhere finishes, without
    /// being waited for) and the timers have let go of the client, but for one whose tick
    /// is running, which lets go as that tick returns. Any thread; safe inside a tick or a
    /// completion and when repeated.
    void stopTimers();

protected:
    /// Subclasses are made with std::make_shared; every client must be shared, since its
    /// timers hold it.
    explicit Velmora(ServiceConfig config);
    Velmora();

private:
    std::atomic<double> timeInterval_{0.5};
    std::atomic<double> statusInterval_{3.0};
    std::string status_{"ON"};
    mutable std::mutex settingsMutex_;  ///< writers of all three settings, readers of `status_`

    std::shared_ptr<const detail::Target> target_;
    std::shared_ptr<detail::TimerRegistry> timers_;
    std::shared_ptr<detail::TimerReports> timerReports_;
    std::shared_ptr<detail::ExtensionKnowledge> extension_;  ///< whether the service honours it
};

}  // namespace velmora

extern "C" {
VELMORA_API extern const double VelmoraVersionNumber;           ///< 1.0
VELMORA_API extern const unsigned char VelmoraVersionString[];  ///< "@(#)PROGRAM:Velmora  PROJECT:velmora-1\n"
}
