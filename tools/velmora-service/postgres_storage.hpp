#pragma once
// The state in a PostgreSQL database, shared by every service pointed at it. Each request
// borrows one of a few connections; what must happen once (a message handed over, a quota
// counted) is settled by the database's own row locks, so services need not know of each
// other. Sends share their commits (see Send), and so do writes and presence reports that
// count in a team's quota (see TeamPut); the rest is a transaction per request.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "commit_queue.hpp"
#include "storage.hpp"

namespace velmora::service {

namespace detail {
class Batch;
}

class PostgresStorage final : public Storage {
public:
    // Where a lost or regained database is told: once when lost, once when back.
    using Log = std::function<void(std::string_view line)>;

    // `uri` is any libpq connection URI. Connects once and creates the schema when missing;
    // throws StorageError when the server cannot be reached or its schema is newer than
    // this build's. Later failures are per request: the connection is made again by itself.
    explicit PostgresStorage(std::string uri, Clock clock = systemClockMs, StorageLimits limits = {},
                             Log log = {});
    ~PostgresStorage() override;

    void reportPresence(std::string_view team, std::string_view app, std::string_view user, std::string_view status,
                        std::int64_t refreshRate) override;
    std::vector<UserStatus> users(std::string_view team, std::string_view app, bool onlyOnline,
                                  const std::function<bool(const UserStatus&)>& accept = {}) override;
    std::int64_t queueMessage(std::string_view recipient, std::string_view sender, std::string_view text) override;
    std::vector<Message> takeMessages(std::string_view recipient,
                                      const std::function<bool(const Message&)>& accept) override;
    std::size_t queuedMessages(std::string_view recipient) override;
    Queued queueMessageOnce(std::string_view recipient, std::string_view sender, std::string_view text,
                            std::string_view messageId) override;
    // Committed on the send queue's own thread, which calls `sent`.
    void queueMessageThen(Storage::Send send, Sent sent) noexcept override;
    bool queuesWithoutWaiting() const noexcept override { return true; }
    std::vector<Message> leaseMessages(std::string_view recipient, std::string_view consumer,
                                       const std::vector<std::int64_t>& acknowledged, std::int64_t limit,
                                       const std::function<bool(const Message&)>& accept) override;
    // One connection of its own that listens for the notifications every send makes.
    void watchQueues(Wake wake, std::function<void()> wakeAll) override;
    std::int64_t messagesWaiting() override;
    void writeValue(std::string_view team, std::string_view tag, std::string_view key,
                    std::string_view json) override;
    std::optional<std::string> readValue(std::string_view team, std::string_view tag, std::string_view key) override;
    std::int64_t recipientUsage(std::string_view recipient) override;
    std::int64_t teamUsage(std::string_view team) override;
    std::int64_t senderUsage(std::string_view sender) override;
    std::int64_t senderUsage(std::string_view sender, std::string_view recipient) override;
    bool healthy() noexcept override;
    void refuseChanges() noexcept override;

    // Connections kept open at most; as many as the service's request workers.
    static constexpr std::size_t kMaxConnections = 8;

private:
    class Connection;
    class Lease;
    class Transaction;
    void start();  // the schema, and the first connection kept
    std::unique_ptr<Connection> connect();
    Lease acquire();
    void release(std::unique_ptr<Connection> connection) noexcept;
    // Runs `body` on a borrowed connection; again on a fresh one when a kept connection
    // turns out dead before anything was sent, or when the database aborted the
    // transaction for a deadlock or a serialisation conflict (nothing of it was kept).
    template <class Body>
    auto run(Body&& body);
    void dropKept() noexcept;  // closes the idle connections; those lent out close when returned
    void lost(const std::string& why) noexcept;
    void regained() noexcept;
    // The leader's part of a commit queue: `apply` commits the group on one connection; when
    // that fails (the database, or the service stopping), nothing of the group was kept, and
    // every change without an outcome of its own gets the failure.
    template <class Change>
    void commitGroup(const std::vector<Change*>& group,
                     void (PostgresStorage::*apply)(Connection&, const std::vector<Change*>&)) noexcept;
    // A user's presence or a value written under the team's quota, committed in groups as
    // sends are (every team's usage row locked once for the whole group): `put` writes it;
    // the entry is the team's (a, b), `size` its new content's.
    struct TeamPut;
    void putTeamEntry(std::string_view team, const char* sizeStatement, std::string_view a, std::string_view b,
                      std::size_t size, const detail::Batch& put, const char* what);
    // Within a transaction: each entry written or refused as it would be alone, in the group's order.
    void applyTeamPuts(Connection& c, const std::vector<TeamPut*>& group);
    std::int64_t usage(Connection& c, int kind, std::string_view owner);
    std::int64_t lockUsage(Connection& c, int kind, std::string_view owner);
    void addUsage(Connection& c, int kind, std::string_view owner, std::int64_t delta);
    void expirePresence(std::int64_t now);
    // At most once per interval: folds the usage deltas into their rows. Housekeeping; a
    // failure leaves them for the next fold.
    void foldUsage(std::int64_t now) noexcept;
    // Sends are committed in groups (commit_queue.hpp): one transaction and one commit for
    // every send queued while the one before was committed.
    struct Send;
    Queued send(Send& s);
    // Before each group of sends, by whichever thread commits it: the usage deltas folded
    // and the expired message ids forgotten, each when due. Housekeeping: a failure leaves
    // it for a later group.
    void beforeSends() noexcept;
    // Within a transaction: the group's messages, their usage counted and their ids claimed,
    // each refused or answered as it would be alone in the group's order.
    void applySends(Connection& c, const std::vector<Send*>& group);
    // Within a transaction: adds to `b` what removes the messages (locked by it) and gives
    // back their usage.
    void removeMessages(detail::Batch& b, std::string_view recipient, const std::vector<std::int64_t>& ids,
                        std::int64_t freed, const std::map<std::string, std::int64_t>& bySender, std::int64_t now);

    std::string uri_;
    Clock clock_;
    StorageLimits limits_;
    Log log_;
    std::atomic<bool> refusing_{false};
    std::atomic<std::int64_t> nextExpiryMs_{0};
    std::atomic<std::int64_t> nextSentIdSweepMs_{0};
    std::atomic<std::int64_t> nextFoldMs_{0};
    bool started_ = false;  // a failure while starting is the constructor's error, not a loss
    std::atomic<bool> lost_{false};
    // While the database is lost, one connection attempt at a time, and not more often than
    // this: requests in between fail at once instead of each waiting for a connect timeout.
    std::atomic<std::int64_t> nextConnectMs_{0};
    std::mutex poolMutex_;
    std::condition_variable poolChanged_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;         // idle and borrowed
    std::uint64_t generation_ = 0;  // rises when the database is lost: older connections go
    CommitQueue<Send> sends_{[this](const std::vector<Send*>& g) {
        beforeSends();
        commitGroup(g, &PostgresStorage::applySends);
    }};
    CommitQueue<TeamPut> teamPuts_{
        [this](const std::vector<TeamPut*>& g) { commitGroup(g, &PostgresStorage::applyTeamPuts); }};
    class Listener;
    std::unique_ptr<Listener> listener_;  // last: stopped before the rest goes
};

}  // namespace velmora::service
