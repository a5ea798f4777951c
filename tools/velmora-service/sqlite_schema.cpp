#include "sqlite_schema.hpp"

#include <memory>

#include <sqlite3.h>

#include "storage_internal.hpp"

namespace velmora::service::sqlite {

using detail::pairOwner;

namespace {

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS presence (
    team BLOB NOT NULL, app BLOB NOT NULL, user BLOB NOT NULL,
    status BLOB NOT NULL, refresh_rate INTEGER NOT NULL,
    seen_ms INTEGER NOT NULL, window_ms INTEGER NOT NULL,
    PRIMARY KEY (team, app, user)) WITHOUT ROWID;
-- AUTOINCREMENT: an id is never reused, even after the newest message was fetched, so a
-- message's id stays unique for the life of the database.
-- lease_consumer: the consumer that holds the message leased (NULL: nobody), until
-- lease_until_ms.
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    recipient BLOB NOT NULL, sender BLOB NOT NULL, text BLOB NOT NULL,
    sent_ms INTEGER NOT NULL, lease_consumer BLOB, lease_until_ms INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS messages_by_recipient ON messages (recipient, id);
CREATE TABLE IF NOT EXISTS store (
    team BLOB NOT NULL, tag BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,
    PRIMARY KEY (team, tag, key)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS presence_by_seen ON presence (team, app, seen_ms);
-- What each owner counts against its quota (storage_internal.hpp names the kinds); kept
-- in the transaction of every change, so two services on one file count alike.
CREATE TABLE IF NOT EXISTS usage (
    kind INTEGER NOT NULL, owner BLOB NOT NULL, bytes INTEGER NOT NULL,
    PRIMARY KEY (kind, owner)) WITHOUT ROWID;
-- The senders' message ids: a repeat of one stores nothing while it is remembered (while
-- its message waits, and until until_ms).
CREATE TABLE IF NOT EXISTS sent_ids (
    sender BLOB NOT NULL, id BLOB NOT NULL, message INTEGER NOT NULL, until_ms INTEGER NOT NULL,
    PRIMARY KEY (sender, id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sent_ids_by_message ON sent_ids (message);
CREATE INDEX IF NOT EXISTS sent_ids_by_until ON sent_ids (until_ms);
-- The layout's version, for a later build to migrate from (storage.hpp, kSchemaVersion).
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM schema_version);
)sql";

// What SQL can count by itself; the pairs (whose owner is made in C++) follow in
// openSchema, in the same transaction. "+recipient" keeps SQLite from walking the messages
// in the order of their index, which visits the table's pages at random: one pass over
// the table and a sort are several times faster once there are millions.
const char* const kRecount = R"sql(
DELETE FROM usage;
INSERT INTO usage (kind, owner, bytes)
    SELECT 0, recipient, sum(length(sender) + length(text) + 64) FROM messages GROUP BY +recipient;
INSERT INTO usage (kind, owner, bytes)
    SELECT 1, team, sum(bytes) FROM (
        SELECT team, length(tag) + length(key) + length(value) + 64 AS bytes FROM store
        UNION ALL
        SELECT team, length(app) + length(user) + length(status) + 64 FROM presence)
    GROUP BY team;
INSERT INTO usage (kind, owner, bytes)
    SELECT 2, sender, sum(length(sender) + length(text) + 64) FROM messages GROUP BY sender;
INSERT INTO usage (kind, owner, bytes) SELECT 4, X'', count(*) FROM messages;
)sql";

using Owned = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

[[noreturn]] void fail(sqlite3* db, const char* what) {
    throw StorageError(std::string("database setup: ") + what + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw StorageError(std::string("database setup: ") + message);
    }
}

Owned prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(db, "prepare");
    return Owned(stmt, sqlite3_finalize);
}

void recountPairs(sqlite3* db) {
    Owned pairs = prepare(db, "SELECT recipient, sender, sum(length(sender) + length(text) + 64) FROM messages"
                              " GROUP BY +recipient, sender");
    Owned insert = prepare(db, "INSERT INTO usage (kind, owner, bytes) VALUES (3, ?1, ?2)");
    int rc;
    while ((rc = sqlite3_step(pairs.get())) == SQLITE_ROW) {
        const std::string owner = pairOwner(column(pairs.get(), 0), column(pairs.get(), 1));
        bindText(insert.get(), 1, owner);
        sqlite3_bind_int64(insert.get(), 2, sqlite3_column_int64(pairs.get(), 2));
        if (sqlite3_step(insert.get()) != SQLITE_DONE) fail(db, "recount");
        sqlite3_reset(insert.get());
    }
    if (rc != SQLITE_DONE) fail(db, "recount");
}

}  // namespace

const char* text(Sql statement) noexcept {
    switch (statement) {
        case Sql::upsertPresence:
            return "INSERT INTO presence (team, app, user, status, refresh_rate, seen_ms, window_ms)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                   " ON CONFLICT (team, app, user) DO UPDATE SET status = excluded.status,"
                   " refresh_rate = excluded.refresh_rate, seen_ms = excluded.seen_ms,"
                   " window_ms = excluded.window_ms";
        // ?4: the expiry; expired reports are left out even before the sweep removes them.
        case Sql::selectUsers:
            return "SELECT user, status FROM presence WHERE team = ?1 AND app = ?2"
                   " AND seen_ms + window_ms + ?4 >= ?3 ORDER BY seen_ms DESC, user";
        case Sql::selectOnlineUsers:
            return "SELECT user, status FROM presence WHERE team = ?1 AND app = ?2"
                   " AND seen_ms + window_ms >= ?3 AND seen_ms + window_ms + ?4 >= ?3 ORDER BY seen_ms DESC, user";
        case Sql::insertMessage:
            return "INSERT INTO messages (recipient, sender, text, sent_ms) VALUES (?1, ?2, ?3, ?4)";
        // ?2: now; a message under a live lease is passed by.
        case Sql::selectMessages:
            return "SELECT id, sender, text FROM messages WHERE recipient = ?1"
                   " AND (lease_consumer IS NULL OR lease_until_ms < ?2) ORDER BY id";
        case Sql::deleteMessage: return "DELETE FROM messages WHERE id = ?1";
        // The consumer's own leases first (ended or not), then the free ones, oldest first.
        case Sql::selectLeasable:
            return "SELECT id, sender, text FROM messages WHERE recipient = ?1"
                   " AND (lease_consumer = ?2 OR lease_consumer IS NULL OR lease_until_ms < ?3)"
                   " ORDER BY lease_consumer IS NOT ?2, id";
        case Sql::selectLeased:
            return "SELECT sender, length(text) FROM messages WHERE id = ?1 AND recipient = ?2 AND lease_consumer = ?3";
        case Sql::setLease: return "UPDATE messages SET lease_consumer = ?2, lease_until_ms = ?3 WHERE id = ?1";
        case Sql::renewLeases:
            return "UPDATE messages SET lease_until_ms = ?3 WHERE recipient = ?1 AND lease_consumer = ?2";
        // Whether the pair is remembered now: its message waits, or its time has not passed.
        case Sql::selectSentId:
            return "SELECT 1 FROM sent_ids WHERE sender = ?1 AND id = ?2"
                   " AND (until_ms >= ?3 OR EXISTS (SELECT 1 FROM messages WHERE messages.id = sent_ids.message))";
        case Sql::upsertSentId:
            return "INSERT INTO sent_ids (sender, id, message, until_ms) VALUES (?1, ?2, ?3, ?4)"
                   " ON CONFLICT (sender, id) DO UPDATE SET message = excluded.message, until_ms = excluded.until_ms";
        case Sql::keepSentId: return "UPDATE sent_ids SET until_ms = max(until_ms, ?2) WHERE message = ?1";
        case Sql::sweepSentIds:
            return "DELETE FROM sent_ids WHERE until_ms < ?1"
                   " AND NOT EXISTS (SELECT 1 FROM messages WHERE messages.id = sent_ids.message)";
        case Sql::countMessages: return "SELECT count(*) FROM messages WHERE recipient = ?1";
        case Sql::upsertValue:
            return "INSERT INTO store (team, tag, key, value) VALUES (?1, ?2, ?3, ?4)"
                   " ON CONFLICT (team, tag, key) DO UPDATE SET value = excluded.value";
        case Sql::selectValue: return "SELECT value FROM store WHERE team = ?1 AND tag = ?2 AND key = ?3";
        case Sql::selectUsage: return "SELECT bytes FROM usage WHERE kind = ?1 AND owner = ?2";
        case Sql::sumUsage: return "SELECT coalesce(sum(bytes), 0) FROM usage WHERE kind = ?1";
        case Sql::addUsage:
            return "INSERT INTO usage (kind, owner, bytes) VALUES (?1, ?2, ?3)"
                   " ON CONFLICT (kind, owner) DO UPDATE SET bytes = bytes + excluded.bytes";
        case Sql::selectPresenceStatus:
            return "SELECT length(status) FROM presence WHERE team = ?1 AND app = ?2 AND user = ?3";
        case Sql::selectValueSize: return "SELECT length(value) FROM store WHERE team = ?1 AND tag = ?2 AND key = ?3";
        case Sql::freePages:
            return "SELECT (SELECT freelist_count FROM pragma_freelist_count) *"
                   " (SELECT page_size FROM pragma_page_size)";
        // Reads the file (its schema page), so a database that went away does not look healthy.
        case Sql::ping: return "SELECT 1 FROM sqlite_schema LIMIT 1";
        // IMMEDIATE takes the write lock before reading, so two processes on one file
        // cannot both read the same messages and then hand them out twice.
        case Sql::begin: return "BEGIN IMMEDIATE";
        case Sql::commit: return "COMMIT";
        case Sql::rollback: return "ROLLBACK";
    }
    return "";
}

void openSchema(sqlite3* db, const std::string& path) {
    // Another process on the same file (a second service, an inspecting shell) may hold
    // the lock for a moment; wait for it rather than failing at once.
    sqlite3_busy_timeout(db, 5000);
    exec(db, "PRAGMA journal_mode=WAL");
    // FULL: a "true" for a sent message or a written value means it is on disk.
    exec(db, "PRAGMA synchronous=FULL");
    exec(db, kSchema);
    exec(db, "BEGIN IMMEDIATE");
    try {
        {
            Owned v = prepare(db, "SELECT max(version) FROM schema_version");
            if (sqlite3_step(v.get()) != SQLITE_ROW) fail(db, "schema version");
            if (const auto version = sqlite3_column_int64(v.get(), 0); version > kSchemaVersion) {
                throw StorageError("the database " + path + " has schema version " + std::to_string(version) +
                                   ", newer than this service's " + std::to_string(kSchemaVersion));
            }
        }
        {
            // Version 2 and earlier: messages had no lease.
            Owned lease = prepare(db, "SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'lease_until_ms'");
            if (sqlite3_step(lease.get()) != SQLITE_ROW) fail(db, "schema");
            if (sqlite3_column_int64(lease.get(), 0) == 0) {
                exec(db, "ALTER TABLE messages ADD COLUMN lease_consumer BLOB;"
                         "ALTER TABLE messages ADD COLUMN lease_until_ms INTEGER NOT NULL DEFAULT 0");
            }
        }
        exec(db, kRecount);
        recountPairs(db);
        exec(db, ("UPDATE schema_version SET version = " + std::to_string(kSchemaVersion)).c_str());
        exec(db, "COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
    // A null pointer would bind SQL NULL; an empty blob needs a real one.
    static const char empty = 0;
    sqlite3_bind_blob(stmt, index, text.empty() ? &empty : text.data(), static_cast<int>(text.size()),
                      SQLITE_STATIC);
}

std::string column(sqlite3_stmt* stmt, int index) {
    const void* data = sqlite3_column_blob(stmt, index);
    const int size = sqlite3_column_bytes(stmt, index);
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace velmora::service::sqlite
