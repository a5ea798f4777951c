#pragma once
// The service's state behind one interface, kept in SQLite (sqlite_storage.hpp, the embedded
// default) or PostgreSQL (postgres_storage.hpp, for several services on one database).

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::service {

// Any failure of the database (cannot open, disk full, locked past the busy timeout).
// The operation that raised it changed nothing.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A write refused by a limit (a quota, the disk reserve) or because the service is
// stopping; it changed nothing.
class RefusedError : public StorageError {
public:
    using StorageError::StorageError;
};

// A write refused because the service is stopping; it changed nothing.
class StoppingError : public RefusedError {
public:
    StoppingError() : RefusedError("the service is stopping") {}
};

// What one client may make the service keep. Every stored thing is counted as the bytes
// of its texts plus kRecordOverhead (the row, its index entries).
struct StorageLimits {
    // The messages queued for one recipient (sender and text).
    std::int64_t recipientQuota = 16 * 1024 * 1024;
    // What one team keeps: its stored values (tag, key, value) and its presence reports
    // (application code, user name, status).
    std::int64_t teamQuota = 16 * 1024 * 1024;
    // A user whose online window ended this long ago leaves the presence list (and the
    // database).
    std::int64_t presenceExpiryMs = 24LL * 3600 * 1000;
    // Sends, writes and reports are refused while less than this is free for the database
    // (free space on its file system plus the free pages inside the file), so that the
    // disk never fills through the service and fetching, which frees space, goes on. A
    // SQLite file only: a PostgreSQL server watches its own disk.
    std::int64_t diskReserve = 64 * 1024 * 1024;
    // The part of one recipient's quota that one sender may fill, in percent: a sender who
    // keeps a recipient's queue full leaves room for the others.
    std::int64_t senderSharePercent = 25;
    // The messages one sender may have queued, for all recipients together: one sender
    // cannot fill the disk for everyone by writing to invented recipients.
    std::int64_t senderQuota = 16 * 1024 * 1024;
};
inline constexpr std::int64_t kRecordOverhead = 64;

// Milliseconds since the Unix epoch. Injectable so that presence can be tested without
// waiting.
using Clock = std::function<std::int64_t()>;
std::int64_t systemClockMs();

struct UserStatus {
    std::string user;
    std::string status;
};

struct Message {
    std::int64_t id = 0;  // unique for the database's life, rising in the order of sending
    std::string sender;
    std::string text;
};

// The service's state: presence reports, queued messages and stored values. Every member
// may be called from any thread at once. An implementation keeps each change in one
// transaction of its database: a change that throws changed nothing.
class Storage {
public:
    virtual ~Storage() = default;
    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Records `user` as last seen now with `status`, for the team and application. Throws
    // RefusedError past the team's quota.
    virtual void reportPresence(std::string_view team, std::string_view app, std::string_view user,
                                std::string_view status, std::int64_t refreshRate) = 0;
    // The users reported for the team and application and not expired, the most recently
    // seen first, as long as `accept` takes them; with `onlyOnline`, only those whose last
    // report lies within their online window (see onlineWindowMs). `accept` may run under a
    // lock of the storage and must not call back.
    virtual std::vector<UserStatus> users(std::string_view team, std::string_view app, bool onlyOnline,
                                          const std::function<bool(const UserStatus&)>& accept = {}) = 0;

    // Queues a message; returns its id. Throws RefusedError past the recipient's quota, the
    // sender's share of it, or the sender's own quota.
    virtual std::int64_t queueMessage(std::string_view recipient, std::string_view sender,
                                      std::string_view text) = 0;
    // Hands over the recipient's oldest messages in order, as long as `accept` takes them,
    // and removes exactly those, in one transaction: a message is either returned here and
    // gone, or still queued. However many fetches for one recipient run at once, through
    // however many services on one database, each message is handed to one of them. A
    // message another fetch is handing over at that moment is passed by, so a fetch may
    // return later messages while an earlier one is still in flight. `accept` may run under
    // a lock of the storage and must not call back; it is copied for each try, so it keeps
    // its state inside itself.
    virtual std::vector<Message> takeMessages(std::string_view recipient,
                                              const std::function<bool(const Message&)>& accept) = 0;
    virtual std::size_t queuedMessages(std::string_view recipient) = 0;

    // Queues a message under the sender's message id, once: while the pair (sender,
    // messageId) is remembered (see kSentIdWindowMs), a repeat stores nothing and answers
    // duplicate. Checked and recorded in the send's transaction, so two services on one
    // database agree. Throws as queueMessage does.
    struct Queued {
        std::int64_t id = 0;  // the message's id; 0 for a duplicate
        bool duplicate = false;
    };
    virtual Queued queueMessageOnce(std::string_view recipient, std::string_view sender, std::string_view text,
                                    std::string_view messageId) = 0;
    // A send as queueMessage (no messageId) or queueMessageOnce makes it, for the form that
    // does not wait.
    struct Send {
        std::string recipient, sender, text;
        std::optional<std::string> messageId;
    };
    // What such a send ends with: the send, and its outcome or the exception the waiting
    // form would throw (and then the outcome means nothing). Called once; must not throw.
    using Sent = std::function<void(const Send& send, std::exception_ptr error, Queued queued)>;
    // Queues `send` as the waiting forms do and calls `sent` once it is on disk (or failed).
    // A store that commits on a thread of its own (queuesWithoutWaiting) returns at once and
    // calls `sent` on that thread; any other store waits here and calls `sent` before it
    // returns. Throws nothing: every failure goes to `sent`.
    virtual void queueMessageThen(Send send, Sent sent) noexcept;
    virtual bool queuesWithoutWaiting() const noexcept { return false; }

    // In one transaction: removes the messages among `acknowledged` that `consumer` holds
    // leased (any other id is ignored), then leases to `consumer`, up to `limit` and as long
    // as `accept` takes them, first the messages it already holds (the same ones again
    // after a lost reply) and then the oldest that nobody holds or whose lease has ended.
    // Every lease of the consumer ends kLeaseMs from now. Returns the leased messages in
    // the order they were stored. `accept` is used as in takeMessages.
    virtual std::vector<Message> leaseMessages(std::string_view recipient, std::string_view consumer,
                                               const std::vector<std::int64_t>& acknowledged, std::int64_t limit,
                                               const std::function<bool(const Message&)>& accept) = 0;
    // Where a store shared by several services tells this one that a message was queued
    // through any of them: `wake` with the recipient, or `wakeAll` when it cannot tell
    // whom (a long name, or a lost notification channel that is back). Called on a thread
    // of the store's own, until the store is destroyed. A store that only this process
    // uses never calls them (the handler wakes its own waiters).
    using Wake = std::function<void(std::string_view recipient)>;
    virtual void watchQueues(Wake wake, std::function<void()> wakeAll) {
        (void)wake;
        (void)wakeAll;
    }
    // Every queued message, of all recipients: read from a count kept in the transaction of
    // every send and fetch, so it costs the same at five messages as at five million.
    virtual std::int64_t messagesWaiting() = 0;

    // Stores `json` (compact JSON text) under team, tag and key, replacing what was there.
    // Throws RefusedError past the team's quota.
    virtual void writeValue(std::string_view team, std::string_view tag, std::string_view key,
                            std::string_view json) = 0;
    virtual std::optional<std::string> readValue(std::string_view team, std::string_view tag,
                                                 std::string_view key) = 0;

    // What a recipient's queue or a team's data counts against its quota, in bytes.
    virtual std::int64_t recipientUsage(std::string_view recipient) = 0;
    virtual std::int64_t teamUsage(std::string_view team) = 0;
    // What one sender has queued: for all recipients, and for one of them.
    virtual std::int64_t senderUsage(std::string_view sender) = 0;
    virtual std::int64_t senderUsage(std::string_view sender, std::string_view recipient) = 0;

    // Whether the database answers now. Never throws.
    virtual bool healthy() noexcept = 0;

    // Any thread: from now on every operation that would change the database is refused
    // (RefusedError) before it commits; a stopping service calls it once its drain time is
    // up, so that a request still running then is rolled back rather than answered halfway.
    virtual void refuseChanges() noexcept = 0;
};

// The version of the tables this build writes, kept in each database's schema_version, so
// that a later build can tell what it must migrate. 2: the usage table also counts each
// sender's messages (in all, and per recipient) and the messages waiting.
// 3: messages carry a lease (consumer and end), and sent_ids remembers the senders'
// message ids.
// 4: on PostgreSQL, usage changes that need no row lock are kept as rows of their own
// (usage_delta) until folded; the SQLite layout is that of 3.
inline constexpr int kSchemaVersion = 4;

// A lease that is not renewed ends this long after the fetch that made or renewed it.
inline constexpr std::int64_t kLeaseMs = 30 * 1000;
// A sender's message id is remembered while its message waits, and for this long after the
// message was stored or left the queue, whichever is later.
inline constexpr std::int64_t kSentIdWindowMs = 24LL * 3600 * 1000;

// How long after its last report a user still counts as online, from the refresh rate it
// reported: twice the rate in seconds, so one late or lost report does not drop it. A rate
// of 0 or less means none was given and counts as kDefaultRefreshRate; rates above
// kMaxRefreshRate count as that.
inline constexpr std::int64_t kDefaultRefreshRate = 30;
inline constexpr std::int64_t kMaxRefreshRate = 24 * 3600;
std::int64_t onlineWindowMs(std::int64_t refreshRate) noexcept;

}  // namespace velmora::service
