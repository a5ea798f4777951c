/*
 * The SQLite-backed Storage, with one writer connection for all changes and a separate read-only
 * reader connection. Every write runs as a body inside change(), which wraps it in a Change for
 * the commit queue; the queue's leader calls commitGroup, which applies each queued body on the
 * writer under writerMutex_ inside one transaction and commits once. A body must refuse
 * (RefusedError, through admit and checkDiskReserve) before it writes, so a refused change leaves
 * the rest of its group standing; any other exception fails the whole group. Usage counters are
 * adjusted in the same transaction as the rows they count. Fetches go through fetching(), which on
 * a full disk deletes the spare file, checkpoints and tries once more.
 */
#include "sqlite_storage.hpp"

#include "storage_internal.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <sqlite3.h>

namespace velmora::service {

using namespace detail;

namespace {

using sqlite::bindText;
using sqlite::column;

// The spare file beside the database: room a fetch can be given on a full disk (a WAL's
// worth: the automatic checkpoint keeps the WAL near 4 MiB).
constexpr off_t kSpareBytes = 8 * 1024 * 1024;

// How long one reading of the free disk space serves for admitting growth.
constexpr std::int64_t kDiskReadMs = 100;

// A failure of SQLite itself, with its result code, so that a fetch can tell a full disk.
class SqliteFailure : public StorageError {
public:
    // `code` keeps SQLite's full, possibly extended, result code; fetching masks it down to the
    // primary code before comparing.
    SqliteFailure(const std::string& what, int code) : StorageError(what), code(code) {}
    int code;
};

// A monotonic clock, used only to age the free-space reading, so changes to the wall clock cannot
// make a reading look fresh or stale.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Resets and unbinds a prepared statement when the scope ends, on every path, so the next
// user finds it clean and no read transaction stays open behind it.
class SqliteStorage::Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    // Resetting ends the statement's run, which releases the read transaction a half-stepped
    // SELECT would otherwise keep open.
    ~Statement() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_;
};

// One BEGIN IMMEDIATE ... COMMIT on the writer; rolled back unless committed.
class SqliteStorage::Transaction {
public:
    // If BEGIN fails, the constructor throws and the destructor never runs, so no rollback is
    // attempted for a transaction that never started.
    explicit Transaction(SqliteStorage& s) : s_(s) {
        Statement b(s_.at(Sql::begin));
        if (const int rc = sqlite3_step(b.get()); rc != SQLITE_DONE) s_.fail("begin", rc);
    }
    // The rollback's result is not checked: this runs during unwinding and must not throw.
    ~Transaction() {
        if (open_) {
            Statement r(s_.at(Sql::rollback));
            sqlite3_step(r.get());
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        // The last moment a stopping service can still keep a change from happening.
        if (s_.refusing_) throw StoppingError();
        Statement c(s_.at(Sql::commit));
        if (const int rc = sqlite3_step(c.get()); rc != SQLITE_DONE) s_.fail("commit", rc);
        // Cleared only after COMMIT succeeds; a failed commit leaves `open_` set, so the
        // destructor rolls back.
        open_ = false;
    }

private:
    SqliteStorage& s_;
    bool open_ = true;
};

// A null clock falls back to systemClockMs. An empty path or ":memory:" gives an in-memory
// database with no reader, no directory and no spare file, which turns off both the disk-reserve
// check and the full-disk retry.
SqliteStorage::SqliteStorage(const std::string& path, Clock clock, StorageLimits limits)
    : clock_(std::move(clock)), limits_(limits) {
    if (!clock_) clock_ = systemClockMs;
    const bool inMemory = path.empty() || path == ":memory:";
    if (!inMemory) {
        // SQLite makes a new database file 0644 (less the umask) and gives its -wal and -shm
        // files the database's mode: made here first, all three are the owner's alone. An
        // existing file keeps the mode its owner gave it.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != EEXIST) {
            throw StorageError("cannot open database " + path + ": " + std::strerror(errno));
        }
        // statvfs is asked about this directory when free space is measured.
        directory_ = std::filesystem::absolute(path).parent_path().string();
        spare_ = path + "-spare";
        keepSpare();
    }
    try {
        // The writer is opened first: it creates the tables, which the reader's statements need in
        // order to prepare.
        open(writer_, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, true);
        if (!inMemory) open(reader_, path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, false);
    } catch (...) {
        // A constructor that throws runs no destructor, so both connections are closed here.
        close();
        throw;
    }
}

SqliteStorage::~SqliteStorage() { close(); }

void SqliteStorage::open(Connection& c, const std::string& path, int flags, bool writer) {
    if (const int rc = sqlite3_open_v2(path.c_str(), &c.db, flags, nullptr); rc != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails; its message is preferred, and
        // close() releases the handle later.
        throw StorageError("cannot open database " + path + ": " + (c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc)));
    }
    if (writer) {
        sqlite::openSchema(c.db, path);
    } else {
        // Another service's writer on the same file may hold it for a moment (a checkpoint).
        sqlite3_busy_timeout(c.db, 5000);
    }
    // Each connection prepares every Sql statement; the cast from the index relies on the enum
    // running from 0 up to rollback, which is what kStatementCount counts.
    for (std::size_t i = 0; i < c.statements.size(); ++i) {
        const int rc = sqlite3_prepare_v3(c.db, sqlite::text(static_cast<Sql>(i)), -1, SQLITE_PREPARE_PERSISTENT,
                                          &c.statements[i], nullptr);
        if (rc != SQLITE_OK) fail(c.db, "prepare", rc);
    }
}

void SqliteStorage::Connection::close() noexcept {
    // Statements are finalized before the connection is closed, since sqlite3_close will not close
    // a connection that still has unfinalized statements; both calls do nothing when given null,
    // so a connection that was partly opened or never opened closes too.
    for (sqlite3_stmt*& stmt : statements) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    sqlite3_close(db);
    db = nullptr;
}

void SqliteStorage::close() noexcept {
    reader_.close();
    writer_.close();
}

// sqlite3_errmsg describes the last failed call on that connection; without a connection, the text
// comes from the code alone.
void SqliteStorage::fail(sqlite3* db, const char* what, int rc) {
    throw SqliteFailure(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)), rc);
}

// Only for statements that return no rows: SQLITE_ROW counts as a failure here.
void SqliteStorage::step(sqlite3_stmt* stmt, const char* what) {
    if (const int rc = sqlite3_step(stmt); rc != SQLITE_DONE) fail(what, rc);
}

// The queue receives only pointers to the body and to Call, both on this caller's stack; they are
// read again once submit returns. The optional holds the result, so Result need not be
// default-constructible.
template <class Body>
auto SqliteStorage::change(Body&& body) {
    using Result = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<Result>) {
        Change c;
        c.apply = [](void* b) { (*static_cast<std::remove_reference_t<Body>*>(b))(); };
        c.body = &body;
        submit(c);
    } else {
        struct Call {
            std::remove_reference_t<Body>& body;
            std::optional<Result> result;
        } call{body, std::nullopt};
        Change c;
        c.apply = [](void* b) {
            auto& call = *static_cast<Call*>(b);
            call.result.emplace(call.body());
        };
        c.body = &call;
        submit(c);
        // Reached only when submit did not rethrow, and commitGroup leaves `error` unset only for
        // a change whose apply returned and whose group committed, so the result is always set
        // here.
        return std::move(*call.result);
    }
}

// The change's error is rethrown on the caller's thread, not the leader's.
void SqliteStorage::submit(Change& c) {
    queue_.submit(c);
    if (c.error) std::rethrow_exception(c.error);
}

// Example: in a group of three, the second is refused by a quota; it gets its RefusedError, `kept`
// ends at 2, and the other two commit. Any other exception leaves the try, the Transaction's
// destructor rolls everything back, and every change, including those already applied, receives
// that failure.
void SqliteStorage::commitGroup(const std::vector<Change*>& group) noexcept {
    std::lock_guard lock(writerMutex_);
    try {
        Transaction t(*this);
        std::size_t kept = 0;
        for (Change* c : group) {
            try {
                c->apply(c->body);
                ++kept;
            } catch (const RefusedError&) {
                // Refused before it wrote anything of its own: the others stand.
                c->error = std::current_exception();
            }
        }
        // With every change refused there is nothing to keep; skipping commit lets the destructor
        // roll back the empty transaction.
        if (kept > 0) t.commit();
    } catch (...) {
        // SQLite itself failed (a full disk, an I/O error) or the service is stopping:
        // nothing of the group is kept, and every change of it says so.
        const std::exception_ptr failure = std::current_exception();
        for (Change* c : group) {
            // Changes that were already refused keep their own RefusedError.
            if (!c->error) c->error = failure;
        }
    }
}

template <class Body>
auto SqliteStorage::read(Body&& body) {
    // In memory there is no reader, so reads take the writer's lock and wait for any group being
    // committed.
    if (!reader_.db) {
        std::lock_guard lock(writerMutex_);
        return body(writer_);
    }
    std::lock_guard lock(readerMutex_);
    return body(reader_);
}

void SqliteStorage::refuseChanges() noexcept { refusing_ = true; }

// Only existence is checked on later calls, so a file posix_fallocate could not fully reserve is
// deleted at once rather than kept as a spare that holds no real space.
void SqliteStorage::keepSpare() noexcept {
    if (::access(spare_.c_str(), F_OK) == 0) return;
    const int fd = ::open(spare_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool made = ::posix_fallocate(fd, 0, kSpareBytes) == 0;
    ::close(fd);
    if (!made) ::unlink(spare_.c_str());  // no room now; tried again after the next rescue
}

// An owner with no usage row has used 0 bytes. admit calls this on the writer; the public usage
// getters call it on the reader.
std::int64_t SqliteStorage::usage(const Connection& c, int kind, std::string_view owner) {
    Statement s(c.at(Sql::selectUsage));
    sqlite3_bind_int(s.get(), 1, kind);
    bindText(s.get(), 2, owner);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) fail(c.db, "usage", rc);
    return sqlite3_column_int64(s.get(), 0);
}

void SqliteStorage::addUsage(int kind, std::string_view owner, std::int64_t delta) {
    // A zero delta changes nothing, so no statement runs.
    if (delta == 0) return;
    Statement s(at(Sql::addUsage));
    sqlite3_bind_int(s.get(), 1, kind);
    bindText(s.get(), 2, owner);
    sqlite3_bind_int64(s.get(), 3, delta);
    step(s.get(), "usage");
}

// The stopping check comes first, so a stopping service refuses without reading anything. A change
// that does not grow (delta <= 0) skips the usage lookup and passes 0 as the current usage.
void SqliteStorage::admit(int kind, std::string_view owner, std::int64_t delta, std::int64_t quota) {
    if (refusing_) throw StoppingError();
    checkQuota(kind, delta > 0 ? usage(writer_, kind, owner) : 0, delta, quota);
}

// Example: reserve 100 MiB, 150 MiB read 30 ms ago, delta 10 MiB: the reading is fresh and 140 ≥
// 100, so it is admitted and freeBytes_ drops to 140. A following 45 MiB would leave 95 < 100, so
// the space is read again first and the change is refused only if the new reading still falls
// short. If statvfs fails, growth is admitted unchecked.
void SqliteStorage::checkDiskReserve(std::int64_t delta) {
    if (delta <= 0 || directory_.empty() || limits_.diskReserve <= 0) return;
    const bool stale = freeReadMs_ < 0 || steadyMs() - freeReadMs_ >= kDiskReadMs;
    if ((stale || freeBytes_ - delta < limits_.diskReserve) && !readFreeSpace()) return;
    if (freeBytes_ - delta < limits_.diskReserve) {
        throw RefusedError("the disk is nearly full (less than " + mib(limits_.diskReserve) +
                           " free for the database); messages can still be fetched");
    }
    freeBytes_ -= delta;
}

bool SqliteStorage::readFreeSpace() {
    struct statvfs fs {};
    if (::statvfs(directory_.c_str(), &fs) != 0) return false;  // cannot tell: SQLite reports a full disk itself
    // Blocks available to unprivileged users times the fragment size; whatever the freePages
    // statement returns is added when it yields a row, and its failure is ignored.
    freeBytes_ = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
    Statement f(at(Sql::freePages));
    if (sqlite3_step(f.get()) == SQLITE_ROW) freeBytes_ += sqlite3_column_int64(f.get(), 0);
    freeReadMs_ = steadyMs();
    return true;
}

// nullopt when no row matches the three keys; any other step failure throws.
std::optional<std::int64_t> SqliteStorage::replacedSize(Sql query, std::string_view a, std::string_view b,
                                                  std::string_view c, const char* what) {
    Statement old(at(query));
    bindText(old.get(), 1, a);
    bindText(old.get(), 2, b);
    bindText(old.get(), 3, c);
    const int rc = sqlite3_step(old.get());
    if (rc == SQLITE_ROW) return sqlite3_column_int64(old.get(), 0);
    if (rc != SQLITE_DONE) fail(what, rc);
    return std::nullopt;
}

void SqliteStorage::expirePresence(std::int64_t now) {
    // Runs at most once every kExpirySweepMs. The deadline moves forward before the work, and it
    // stays moved even when the work fails and its group rolls back.
    if (now < nextExpiryMs_) return;
    nextExpiryMs_ = now + kExpirySweepMs;
    // Rare (once a minute at most), so prepared here rather than kept.
    auto run = [&](const char* sql, auto&& row) {
        sqlite3_stmt* raw = nullptr;
        if (const int rc = sqlite3_prepare_v2(writer_.db, sql, -1, &raw, nullptr); rc != SQLITE_OK) fail("expire presence", rc);
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
        sqlite3_bind_int64(raw, 1, limits_.presenceExpiryMs);
        sqlite3_bind_int64(raw, 2, now);
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) row(raw);
        if (rc != SQLITE_DONE) fail("expire presence", rc);
    };
    std::vector<std::pair<std::string, std::int64_t>> freed;
    // The bytes summed per team here are what the loop below gives back to each team's usage.
    run("SELECT team, sum(length(app) + length(user) + length(status) + 64) FROM presence"
        " WHERE seen_ms + window_ms + ?1 < ?2 GROUP BY team",
        [&](sqlite3_stmt* s) { freed.emplace_back(column(s, 0), sqlite3_column_int64(s, 1)); });
    // Nothing has expired: the delete and the usage updates are skipped.
    if (freed.empty()) return;
    // Same condition and same bound values, in the same transaction on the writer, so the rows
    // deleted are the rows summed above.
    run("DELETE FROM presence WHERE seen_ms + window_ms + ?1 < ?2", [](sqlite3_stmt*) {});
    for (const auto& [team, bytes] : freed) addUsage(kTeam, team, -bytes);
}

void SqliteStorage::reportPresence(std::string_view team, std::string_view app, std::string_view user,
                                   std::string_view status, std::int64_t refreshRate) {
    change([&] {
        // The clock is read inside the body, so the time stored is when the group applies the
        // change, not when the caller submitted it.
        const std::int64_t now = clock_();
        expirePresence(now);
        const auto old = replacedSize(Sql::selectPresenceStatus, team, app, user, "presence");
        const std::int64_t delta = growth(app.size(), user.size(), status.size(), old);
        admit(kTeam, team, delta, limits_.teamQuota);
        checkDiskReserve(delta);
        Statement s(at(Sql::upsertPresence));
        bindText(s.get(), 1, team);
        bindText(s.get(), 2, app);
        bindText(s.get(), 3, user);
        bindText(s.get(), 4, status);
        sqlite3_bind_int64(s.get(), 5, refreshRate);
        sqlite3_bind_int64(s.get(), 6, now);
        // Stored as window_ms, which the expiry sweep adds to seen_ms.
        sqlite3_bind_int64(s.get(), 7, onlineWindowMs(refreshRate));
        step(s.get(), "presence");
        addUsage(kTeam, team, delta);
    });
}

std::vector<UserStatus> SqliteStorage::users(std::string_view team, std::string_view app, bool onlyOnline,
                                             const std::function<bool(const UserStatus&)>& accept) {
    // The statement, the clock binding and the optional early stop all run on the reader
    // connection under its lock.
    return read([&](const Connection& c) {
        Statement s(c.at(onlyOnline ? Sql::selectOnlineUsers : Sql::selectUsers));
        bindText(s.get(), 1, team);
        bindText(s.get(), 2, app);
        sqlite3_bind_int64(s.get(), 3, clock_());
        sqlite3_bind_int64(s.get(), 4, limits_.presenceExpiryMs);
        std::vector<UserStatus> out;
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            UserStatus u{column(s.get(), 0), column(s.get(), 1)};
            // A rejected user is left out and ends the scan; rc stays SQLITE_ROW, which the check
            // below accepts.
            if (accept && !accept(u)) break;
            out.push_back(std::move(u));
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(c.db, "users", rc);
        return out;
    });
}

std::int64_t SqliteStorage::queueMessage(std::string_view recipient, std::string_view sender, std::string_view text) {
    return change([&] { return insertMessage(recipient, sender, text); });
}

Storage::Queued SqliteStorage::queueMessageOnce(std::string_view recipient, std::string_view sender,
                                                std::string_view text, std::string_view messageId) {
    return change([&] { return insertMessageOnce(recipient, sender, text, messageId); });
}

void SqliteStorage::queueMessageThen(Send send, Sent sent) noexcept {
    // The send travels in its change, which the queue's thread commits and then hands to
    // `finished`, which answers and frees it.
    struct Pending : Change {
        SqliteStorage* store = nullptr;
        Send send;
        Sent sent;
        Queued queued;
    };
    std::unique_ptr<Pending> p;
    try {
        // The method is noexcept, so even an allocation failure is reported through `sent` rather
        // than thrown.
        p = std::make_unique<Pending>();
    } catch (...) {
        sent(send, std::current_exception(), {});
        return;
    }
    p->store = this;
    p->send = std::move(send);
    p->sent = std::move(sent);
    // The body is the Pending itself, since apply needs the store, the send and the place for the
    // result.
    p->body = p.get();
    p->apply = [](void* b) {
        auto& p = *static_cast<Pending*>(b);
        const Send& s = p.send;
        p.queued = s.messageId ? p.store->insertMessageOnce(s.recipient, s.sender, s.text, *s.messageId)
                               : Queued{p.store->insertMessage(s.recipient, s.sender, s.text), false};
    };
    p->finished = [](QueuedChange& q) noexcept {
        // Takes back the ownership given up after submitThen, so the Pending is freed once `sent`
        // returns.
        const std::unique_ptr<Pending> p(static_cast<Pending*>(&q));
        p->sent(p->send, p->error, p->queued);
    };
    try {
        queue_.submitThen(*p);
        // Ownership passes to the queue only after submitThen returns normally; if it throws, `p`
        // still owns the Pending and frees it after `sent`.
        p.release();
    } catch (...) {
        p->sent(p->send, std::current_exception(), {});
    }
}

Storage::Queued SqliteStorage::insertMessageOnce(std::string_view recipient, std::string_view sender,
                                                 std::string_view text, std::string_view messageId) {
    const std::int64_t now = clock_();
    // Expired message ids are swept at most once every kExpirySweepMs, by the group that first
    // passes the deadline.
    if (now >= nextSentIdSweepMs_) {
        nextSentIdSweepMs_ = now + kExpirySweepMs;
        Statement w(at(Sql::sweepSentIds));
        sqlite3_bind_int64(w.get(), 1, now);
        step(w.get(), "forget message ids");
    }
    {
        Statement s(at(Sql::selectSentId));
        bindText(s.get(), 1, sender);
        bindText(s.get(), 2, messageId);
        sqlite3_bind_int64(s.get(), 3, now);
        const int rc = sqlite3_step(s.get());
        // A repeat within the window stores nothing and answers id 0 with the duplicate flag set.
        // A repeat later in the same group also finds the id, since the upsert below runs in the
        // same transaction.
        if (rc == SQLITE_ROW) return {0, true};
        if (rc != SQLITE_DONE) fail("message id", rc);
    }
    // A refusal from insertMessage is thrown before the id is recorded, so a refused message
    // leaves no id behind that would block a resend.
    const std::int64_t id = insertMessage(recipient, sender, text);
    {
        Statement u(at(Sql::upsertSentId));
        bindText(u.get(), 1, sender);
        bindText(u.get(), 2, messageId);
        sqlite3_bind_int64(u.get(), 3, id);
        sqlite3_bind_int64(u.get(), 4, now + kSentIdWindowMs);
        step(u.get(), "message id");
    }
    return {id, false};
}

std::int64_t SqliteStorage::insertMessage(std::string_view recipient, std::string_view sender, std::string_view text) {
    const std::int64_t bytes = cost(sender.size(), text.size(), 0);
    const std::string pair = pairOwner(recipient, sender);
    // All three quotas and the disk reserve are checked before the insert, so a refusal comes
    // before any of this change's writes.
    admit(kRecipient, recipient, bytes, limits_.recipientQuota);
    admit(kPair, pair, bytes, pairQuota(limits_));
    admit(kSender, sender, bytes, limits_.senderQuota);
    checkDiskReserve(bytes);
    Statement s(at(Sql::insertMessage));
    bindText(s.get(), 1, recipient);
    bindText(s.get(), 2, sender);
    bindText(s.get(), 3, text);
    sqlite3_bind_int64(s.get(), 4, clock_());
    step(s.get(), "queue message");
    // Read right after the step on the writer, under writerMutex_, so no other insert can have run
    // in between.
    const std::int64_t id = sqlite3_last_insert_rowid(writer_.db);
    addUsage(kRecipient, recipient, bytes);
    addUsage(kPair, pair, bytes);
    addUsage(kSender, sender, bytes);
    // The waiting-message counter uses an empty owner; messagesWaiting reads it.
    addUsage(kWaiting, {}, 1);
    return id;
}

void SqliteStorage::removeMessages(std::string_view recipient, const std::vector<Removed>& removed, std::int64_t now) {
    if (removed.empty()) return;
    std::int64_t freed = 0;
    std::map<std::string, std::int64_t> bySender;
    for (const Removed& r : removed) {
        {
            Statement d(at(Sql::deleteMessage));
            sqlite3_bind_int64(d.get(), 1, r.id);
            step(d.get(), "remove messages");
        }
        {
            // Its id, if it was sent with one, is remembered for the window from now.
            Statement k(at(Sql::keepSentId));
            sqlite3_bind_int64(k.get(), 1, r.id);
            sqlite3_bind_int64(k.get(), 2, now + kSentIdWindowMs);
            step(k.get(), "remove messages");
        }
        // Recomputed with the same cost() arguments insertMessage charged, so exactly the bytes
        // added are given back.
        const std::int64_t bytes = cost(r.sender.size(), static_cast<std::size_t>(r.textSize), 0);
        freed += bytes;
        bySender[r.sender] += bytes;
    }
    // Example: messages from A of 100 and 50 bytes and one from B of 70: the recipient gets -220,
    // A and pair(recipient, A) get -150, B and its pair get -70, and the waiting counter gets -3.
    addUsage(kRecipient, recipient, -freed);
    for (const auto& [sender, bytes] : bySender) {
        addUsage(kPair, pairOwner(recipient, sender), -bytes);
        addUsage(kSender, sender, -bytes);
    }
    addUsage(kWaiting, {}, -static_cast<std::int64_t>(removed.size()));
}

template <class Body>
auto SqliteStorage::fetching(Body&& body) {
    for (int attempt = 0;; ++attempt) {
        try {
            // `body` is passed as an lvalue, so the same callable can run again; the failed group
            // was already rolled back, so the retry starts fresh.
            auto result = change(body);
            // After a retry succeeds, the spare file is made again if there is now room.
            if (!spare_.empty() && attempt > 0) keepSpare();
            return result;
        } catch (const SqliteFailure& failure) {
            // A full disk (filled by something else than the service, or with no reserve):
            // the removal needs room in the WAL, and a checkpoint room in the database
            // file. The spare file gives that room back; the fetch is worth one more try,
            // since it is what frees space.
            if (attempt > 0 || (failure.code & 0xff) != SQLITE_FULL || spare_.empty()) throw;
            ::unlink(spare_.c_str());
            std::lock_guard lock(writerMutex_);
            // A truncating checkpoint on the writer, under its lock; its result is ignored because
            // the retry reports any failure that remains.
            sqlite3_wal_checkpoint_v2(writer_.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        }
    }
}

std::vector<Message> SqliteStorage::takeMessages(std::string_view recipient,
                                                 const std::function<bool(const Message&)>& accept) {
    return fetching([&] {
        // Nothing is handed over unless its group commits: if that fails, the messages stay
        // queued for the next fetch.
        const std::int64_t now = clock_();
        std::vector<Message> taken;
        std::vector<Removed> removed;
        auto acceptHere = accept;  // a try again starts from the predicate's first state
        {
            Statement s(at(Sql::selectMessages));
            bindText(s.get(), 1, recipient);
            sqlite3_bind_int64(s.get(), 2, now);
            int rc;
            while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
                Message m{sqlite3_column_int64(s.get(), 0), column(s.get(), 1), column(s.get(), 2)};
                // A rejected message ends the scan and stays queued, as do all the messages after
                // it.
                if (!acceptHere(m)) break;
                removed.push_back({m.id, m.sender, static_cast<std::int64_t>(m.text.size())});
                taken.push_back(std::move(m));
            }
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("fetch messages", rc);
        }
        // In the same transaction as the select: if the group fails, nothing is deleted and
        // `taken` is never returned.
        removeMessages(recipient, removed, now);
        return taken;
    });
}

std::vector<Message> SqliteStorage::leaseMessages(std::string_view recipient, std::string_view consumer,
                                                  const std::vector<std::int64_t>& acknowledged, std::int64_t limit,
                                                  const std::function<bool(const Message&)>& accept) {
    return fetching([&] {
        const std::int64_t now = clock_();
        const std::int64_t until = now + kLeaseMs;
        std::vector<Removed> removed;
        // An acknowledged id is removed only if selectLeased finds a row for it under this
        // recipient and consumer; ids not found are skipped without error.
        for (const std::int64_t id : acknowledged) {
            Statement s(at(Sql::selectLeased));
            sqlite3_bind_int64(s.get(), 1, id);
            bindText(s.get(), 2, recipient);
            bindText(s.get(), 3, consumer);
            const int rc = sqlite3_step(s.get());
            if (rc == SQLITE_ROW) {
                // An id listed twice is removed once; removing it twice would give its usage back
                // twice.
                if (std::none_of(removed.begin(), removed.end(), [id](const Removed& r) { return r.id == id; })) {
                    removed.push_back({id, column(s.get(), 0), sqlite3_column_int64(s.get(), 1)});
                }
            } else if (rc != SQLITE_DONE) {
                fail("acknowledge messages", rc);
            }
        }
        removeMessages(recipient, removed, now);
        std::vector<Message> leased;
        auto acceptHere = accept;
        // With limit ≤ 0 nothing new is leased, but acknowledgements and lease renewal still run.
        if (limit > 0) {
            Statement s(at(Sql::selectLeasable));
            bindText(s.get(), 1, recipient);
            bindText(s.get(), 2, consumer);
            sqlite3_bind_int64(s.get(), 3, now);
            int rc = SQLITE_DONE;
            // The size test comes first, so once `limit` is reached no further row is stepped.
            while (static_cast<std::int64_t>(leased.size()) < limit && (rc = sqlite3_step(s.get())) == SQLITE_ROW) {
                Message m{sqlite3_column_int64(s.get(), 0), column(s.get(), 1), column(s.get(), 2)};
                if (!acceptHere(m)) break;
                leased.push_back(std::move(m));
            }
            if (static_cast<std::int64_t>(leased.size()) < limit && rc != SQLITE_ROW && rc != SQLITE_DONE) {
                fail("lease messages", rc);
            }
        }
        for (const Message& m : leased) {
            Statement u(at(Sql::setLease));
            sqlite3_bind_int64(u.get(), 1, m.id);
            bindText(u.get(), 2, consumer);
            sqlite3_bind_int64(u.get(), 3, until);
            step(u.get(), "lease messages");
        }
        {
            Statement r(at(Sql::renewLeases));
            bindText(r.get(), 1, recipient);
            bindText(r.get(), 2, consumer);
            sqlite3_bind_int64(r.get(), 3, until);
            step(r.get(), "lease messages");
        }
        // Returned in ascending id order, whatever order the select produced.
        std::sort(leased.begin(), leased.end(), [](const Message& a, const Message& b) { return a.id < b.id; });
        return leased;
    });
}

std::size_t SqliteStorage::queuedMessages(std::string_view recipient) {
    return read([&](const Connection& c) {
        Statement s(c.at(Sql::countMessages));
        bindText(s.get(), 1, recipient);
        if (const int rc = sqlite3_step(s.get()); rc != SQLITE_ROW) fail(c.db, "count messages", rc);
        return static_cast<std::size_t>(sqlite3_column_int64(s.get(), 0));
    });
}

// Reads the waiting counter kept by insertMessage and removeMessages rather than counting rows.
std::int64_t SqliteStorage::messagesWaiting() {
    return read([&](const Connection& c) { return usage(c, kWaiting, {}); });
}

bool SqliteStorage::healthy() noexcept {
    // Asked of the writer: a database that can be read but not written to is not healthy.
    std::lock_guard lock(writerMutex_);
    Statement s(at(Sql::ping));
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

std::int64_t SqliteStorage::recipientUsage(std::string_view recipient) {
    return read([&](const Connection& c) { return usage(c, kRecipient, recipient); });
}

std::int64_t SqliteStorage::teamUsage(std::string_view team) {
    return read([&](const Connection& c) { return usage(c, kTeam, team); });
}

std::int64_t SqliteStorage::senderUsage(std::string_view sender) {
    return read([&](const Connection& c) { return usage(c, kSender, sender); });
}

std::int64_t SqliteStorage::senderUsage(std::string_view sender, std::string_view recipient) {
    // The pair key is built the way insertMessage builds it, from recipient and then sender.
    return read([&](const Connection& c) { return usage(c, kPair, pairOwner(recipient, sender)); });
}

void SqliteStorage::writeValue(std::string_view team, std::string_view tag, std::string_view key,
                               std::string_view json) {
    // The same order as reportPresence: size of the replaced row, quota, disk reserve, then the
    // upsert and the usage delta.
    change([&] {
        const auto old = replacedSize(Sql::selectValueSize, team, tag, key, "write");
        const std::int64_t delta = growth(tag.size(), key.size(), json.size(), old);
        admit(kTeam, team, delta, limits_.teamQuota);
        checkDiskReserve(delta);
        Statement s(at(Sql::upsertValue));
        bindText(s.get(), 1, team);
        bindText(s.get(), 2, tag);
        bindText(s.get(), 3, key);
        bindText(s.get(), 4, json);
        step(s.get(), "write");
        addUsage(kTeam, team, delta);
    });
}

std::optional<std::string> SqliteStorage::readValue(std::string_view team, std::string_view tag,
                                                    std::string_view key) {
    return read([&](const Connection& c) -> std::optional<std::string> {
        Statement s(c.at(Sql::selectValue));
        bindText(s.get(), 1, team);
        bindText(s.get(), 2, tag);
        bindText(s.get(), 3, key);
        const int rc = sqlite3_step(s.get());
        // No stored value gives nullopt; any other failure throws.
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) fail(c.db, "read", rc);
        return column(s.get(), 0);
    });
}

}  // namespace velmora::service
