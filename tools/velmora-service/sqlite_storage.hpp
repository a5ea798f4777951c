#pragma once
// The state in one SQLite database file. Changes are committed in groups (commit_queue.hpp):
// the leader applies every change queued so far in one transaction and flushes it to disk
// once, so many changes share one fsync. Reads use a connection of their own (WAL lets it
// read while the writer commits), so they never wait for a flush. A ":memory:" database has
// one connection for both.

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <type_traits>
#include <vector>

#include "commit_queue.hpp"
#include "sqlite_schema.hpp"
#include "storage.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::service {

class SqliteStorage final : public Storage {
public:
    // `path` is a file name or ":memory:". Creates the tables when missing; a new database
    // file (and so its -wal and -shm files, which take its mode) is readable by its owner
    // only.
    explicit SqliteStorage(const std::string& path, Clock clock = systemClockMs, StorageLimits limits = {});
    ~SqliteStorage() override;

    void reportPresence(std::string_view team, std::string_view app, std::string_view user, std::string_view status,
                        std::int64_t refreshRate) override;
    std::vector<UserStatus> users(std::string_view team, std::string_view app, bool onlyOnline,
                                  const std::function<bool(const UserStatus&)>& accept = {}) override;
    std::int64_t queueMessage(std::string_view recipient, std::string_view sender, std::string_view text) override;
    // On a full disk the fetch is tried twice (see keepSpare).
    std::vector<Message> takeMessages(std::string_view recipient,
                                      const std::function<bool(const Message&)>& accept) override;
    std::size_t queuedMessages(std::string_view recipient) override;
    Queued queueMessageOnce(std::string_view recipient, std::string_view sender, std::string_view text,
                            std::string_view messageId) override;
    // Committed on the queue's own thread, which calls `sent`.
    void queueMessageThen(Send send, Sent sent) noexcept override;
    bool queuesWithoutWaiting() const noexcept override { return true; }
    std::vector<Message> leaseMessages(std::string_view recipient, std::string_view consumer,
                                       const std::vector<std::int64_t>& acknowledged, std::int64_t limit,
                                       const std::function<bool(const Message&)>& accept) override;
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

private:
    using Sql = sqlite::Sql;
    class Statement;
    class Transaction;
    // One open connection and its prepared statements.
    struct Connection {
        sqlite3* db = nullptr;
        std::array<sqlite3_stmt*, sqlite::kStatementCount> statements{};
        sqlite3_stmt* at(Sql statement) const { return statements[static_cast<std::size_t>(statement)]; }
        void close() noexcept;
    };
    // A change waiting in the queue for the group that commits it.
    struct Change : QueuedChange {
        void (*apply)(void* body) = nullptr;
        void* body = nullptr;
        std::exception_ptr error;  // what the caller gets instead of a result
    };

    sqlite3_stmt* at(Sql statement) const { return writer_.at(statement); }
    [[noreturn]] void fail(const char* what, int rc) const { fail(writer_.db, what, rc); }
    [[noreturn]] static void fail(sqlite3* db, const char* what, int rc);
    void close() noexcept;
    void open(Connection& c, const std::string& path, int flags, bool writer);
    void step(sqlite3_stmt* stmt, const char* what);

    // Runs `body` (statements on the writer) in the next group and returns its result once
    // that group is on disk. A body refuses (RefusedError: a quota, the disk reserve, a
    // stopping service) before it writes anything of its own, so that a refusal leaves the
    // rest of its group standing; cheaper than a savepoint per change, which SQLite backs
    // with a statement journal. Any other failure ends the whole group, and each of its
    // changes throws it.
    template <class Body>
    auto change(Body&& body);
    void submit(Change& change);
    // The leader's part: one transaction for the whole group, one commit.
    void commitGroup(const std::vector<Change*>& group) noexcept;
    // Runs `body(connection)` on the reader, under its lock.
    template <class Body>
    auto read(Body&& body);

    std::int64_t usage(const Connection& c, int kind, std::string_view owner);
    void addUsage(int kind, std::string_view owner, std::int64_t delta);
    // Throws RefusedError when `owner` would pass `quota` by growing `delta` bytes, when the
    // disk reserve is reached, or when changes are refused.
    void admit(int kind, std::string_view owner, std::int64_t delta, std::int64_t quota);
    // The free space is read at most every kDiskReadMs and always again before a refusal;
    // between two readings the growth of every admitted change is taken off what was read.
    void checkDiskReserve(std::int64_t delta);
    bool readFreeSpace();
    // The stored size of the row a change would replace (keyed by three texts), if any.
    std::optional<std::int64_t> replacedSize(Sql query, std::string_view a, std::string_view b,
                                             std::string_view c, const char* what);
    void expirePresence(std::int64_t now);
    // Within a change: the message, its usage counted (quotas checked first).
    std::int64_t insertMessage(std::string_view recipient, std::string_view sender, std::string_view text);
    // Within a change: the message once under (sender, messageId); a repeat stores nothing.
    Queued insertMessageOnce(std::string_view recipient, std::string_view sender, std::string_view text,
                             std::string_view messageId);
    struct Removed {
        std::int64_t id;
        std::string sender;
        std::int64_t textSize;
    };
    // Within a change: removes the messages and gives back their usage.
    void removeMessages(std::string_view recipient, const std::vector<Removed>& removed, std::int64_t now);
    // Runs a fetch's change; once more after freeing the spare file on a full disk.
    template <class Body>
    auto fetching(Body&& body);
    // Makes the spare file (DB-spare, 8 MiB) when it is missing and there is room.
    void keepSpare() noexcept;

    Clock clock_;
    StorageLimits limits_;
    std::string directory_;  // of the database file; empty for ":memory:"
    std::string spare_;      // the spare file's path; empty for ":memory:"
    std::atomic<bool> refusing_{false};

    CommitQueue<Change> queue_{[this](const std::vector<Change*>& group) { commitGroup(group); }};

    // What only the leader touches (under writerMutex_), and healthy().
    std::mutex writerMutex_;
    Connection writer_;
    std::int64_t nextExpiryMs_ = 0;
    std::int64_t nextSentIdSweepMs_ = 0;
    std::int64_t freeBytes_ = 0;    // the free space last read, less the growth admitted since
    std::int64_t freeReadMs_ = -1;  // when it was read (steady clock); -1: never

    std::mutex readerMutex_;
    Connection reader_;  // none for ":memory:": the writer serves reads too
};

}  // namespace velmora::service
