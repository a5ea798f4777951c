#include "postgres_connection.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <utility>

namespace velmora::service {

using namespace detail;

namespace {

// Keys of any length: a B-tree entry holds at most about 2.7 kB, and team names, tags, keys
// and recipients are not bounded that low. Rows are found by the SHA-256 of their key
// texts, each but the last preceded by its length so that no two keys run together, and
// then compared in full.
std::string address(std::initializer_list<std::string_view> parts) {
    std::string out = "sha256(";
    std::size_t i = 0;
    for (const std::string_view part : parts) {
        if (i++ > 0) out += " || ";
        if (i < parts.size()) out += "int4send(octet_length(" + std::string(part) + ")) || ";
        out += part;
    }
    return out + ")";
}

const std::string kSchema = R"sql(
CREATE TABLE presence (
    team bytea NOT NULL, app bytea NOT NULL, user_name bytea NOT NULL,
    status bytea NOT NULL, refresh_rate bigint NOT NULL,
    seen_ms bigint NOT NULL, window_ms bigint NOT NULL,
    team_app bytea GENERATED ALWAYS AS ()sql" + address({"team", "app"}) + R"sql() STORED NOT NULL,
    address bytea GENERATED ALWAYS AS ()sql" + address({"team", "app", "user_name"}) + R"sql() STORED NOT NULL,
    UNIQUE (address));
CREATE INDEX presence_by_seen ON presence (team_app, seen_ms);
-- An identity never hands out a number twice, even after the newest message was fetched.
-- Created as version 1 had it; kToVersion3 adds the lease.
CREATE TABLE messages (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    recipient bytea NOT NULL, sender bytea NOT NULL, text bytea NOT NULL, sent_ms bigint NOT NULL,
    recipient_address bytea GENERATED ALWAYS AS (sha256(recipient)) STORED NOT NULL);
CREATE INDEX messages_by_recipient ON messages (recipient_address, id);
CREATE TABLE store (
    team bytea NOT NULL, tag bytea NOT NULL, key bytea NOT NULL, value bytea NOT NULL,
    address bytea GENERATED ALWAYS AS ()sql" + address({"team", "tag", "key"}) + R"sql() STORED NOT NULL,
    UNIQUE (address));
-- What each owner counts against its quota (storage_internal.hpp names the kinds),
-- changed in the transaction of every change under the row's lock, so that services
-- sharing the database count exactly.
CREATE TABLE usage (
    kind integer NOT NULL, owner bytea NOT NULL, bytes bigint NOT NULL,
    owner_address bytea GENERATED ALWAYS AS (sha256(owner)) STORED NOT NULL,
    UNIQUE (kind, owner_address));
-- The layout's version, for a later build to migrate from (storage.hpp, kSchemaVersion).
CREATE TABLE schema_version (version integer NOT NULL);
INSERT INTO schema_version (version) VALUES (1);
)sql";

// From version 1 (or an empty database): each sender's bytes, in all (kind 2) and per
// recipient (kind 3, the owner as pairOwner makes it), and the messages waiting (kind 4).
const std::string kToVersion2 = R"sql(
DELETE FROM usage WHERE kind IN (2, 3, 4);
DELETE FROM usage_delta WHERE kind IN (2, 3, 4);
INSERT INTO usage (kind, owner, bytes)
    SELECT 2, sender, sum(octet_length(sender) + octet_length(text) + 64) FROM messages GROUP BY sender;
INSERT INTO usage (kind, owner, bytes)
    SELECT 3, int4send(octet_length(recipient)) || recipient || sender,
           sum(octet_length(sender) + octet_length(text) + 64)
    FROM messages GROUP BY recipient, sender;
INSERT INTO usage (kind, owner, bytes) SELECT 4, '\x00'::bytea, count(*) FROM messages;
UPDATE schema_version SET version = 2;
)sql";

// From version 2: the lease of each message (the consumer holding it, NULL for nobody, and
// when it ends) and the senders' message ids, each remembered while its message waits and
// until until_ms. The pair is unique, so two services cannot both store one id.
const std::string kToVersion3 = R"sql(
ALTER TABLE messages ADD COLUMN IF NOT EXISTS lease_consumer bytea,
    ADD COLUMN IF NOT EXISTS lease_until_ms bigint NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS sent_ids (
    sender bytea NOT NULL, id bytea NOT NULL, message bigint NOT NULL, until_ms bigint NOT NULL,
    sender_address bytea GENERATED ALWAYS AS (sha256(sender)) STORED NOT NULL,
    UNIQUE (sender_address, id));
CREATE INDEX IF NOT EXISTS sent_ids_by_message ON sent_ids (message);
CREATE INDEX IF NOT EXISTS sent_ids_by_until ON sent_ids (until_ms);
UPDATE schema_version SET version = 3;
)sql";

// Version 4: what fetches give back to usage (bytes, and the count of messages waiting),
// needing no row lock: each a row of its own that the periodic fold, or a send about to
// be refused, adds to its usage row. A usage row's value is its bytes plus its deltas. Made before
// the older steps, so that a recount (kToVersion2) finds it.
const std::string kToVersion4 = R"sql(
CREATE TABLE IF NOT EXISTS usage_delta (
    kind integer NOT NULL, owner bytea NOT NULL, bytes bigint NOT NULL,
    owner_address bytea GENERATED ALWAYS AS (sha256(owner)) STORED NOT NULL);
CREATE INDEX IF NOT EXISTS usage_delta_by_owner ON usage_delta (kind, owner_address);
)sql";

// Taken while the schema is looked at or made, so that services starting at once on an
// empty database make it once.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7396514021)";

const std::string kPresenceAt = "address = " + address({"$1::bytea", "$2::bytea", "$3::bytea"}) +
                                " AND team = $1::bytea AND app = $2::bytea AND user_name = $3::bytea";
const std::string kValueAt = "address = " + address({"$1::bytea", "$2::bytea", "$3::bytea"}) +
                             " AND team = $1::bytea AND tag = $2::bytea AND key = $3::bytea";
const std::string kTeamApp = "team_app = " + address({"$1::bytea", "$2::bytea"}) + " AND team = $1::bytea AND app = $2::bytea";
const std::string kRecipientIs = "recipient_address = sha256($1::bytea) AND recipient = $1::bytea";
const std::string kOwnerIs = "kind = $1::int8 AND owner_address = sha256($2::bytea) AND owner = $2::bytea";

// Prepared on every connection. Parameters are sent and results read in binary: texts as
// bytea (byte for byte, NUL characters included), numbers as int8.
struct Prepared {
    const char* name;
    std::string sql;
};
const Prepared kStatements[] = {
    {"presence_size", "SELECT octet_length(status)::int8 FROM presence WHERE " + kPresenceAt},
    {"presence_put",
     "INSERT INTO presence (team, app, user_name, status, refresh_rate, seen_ms, window_ms)"
     " VALUES ($1::bytea, $2::bytea, $3::bytea, $4::bytea, $5::int8, $6::int8, $7::int8)"
     " ON CONFLICT (address) DO UPDATE SET status = excluded.status, refresh_rate = excluded.refresh_rate,"
     " seen_ms = excluded.seen_ms, window_ms = excluded.window_ms"},
    // A report that keeps its status's size changes no usage: it needs the team's row
    // neither read nor locked. No row back: the user is new or the size changed.
    {"presence_refresh",
     "UPDATE presence SET status = $4::bytea, refresh_rate = $5::int8, seen_ms = $6::int8, window_ms = $7::int8"
     " WHERE " + kPresenceAt + " AND octet_length(status) = octet_length($4::bytea) RETURNING 1"},
    // $4: the expiry; expired reports are left out even before a sweep removes them.
    {"users",
     "SELECT user_name, status FROM presence WHERE " + kTeamApp +
         " AND seen_ms + window_ms + $4::int8 >= $3::int8 ORDER BY seen_ms DESC, user_name"},
    {"online_users",
     "SELECT user_name, status FROM presence WHERE " + kTeamApp +
         " AND seen_ms + window_ms >= $3::int8 AND seen_ms + window_ms + $4::int8 >= $3::int8"
         " ORDER BY seen_ms DESC, user_name"},
    {"expired_teams", "SELECT DISTINCT team FROM presence WHERE seen_ms + window_ms + $1::int8 < $2::int8"},
    {"expire_team",
     "WITH gone AS (DELETE FROM presence WHERE team = $1::bytea AND seen_ms + window_ms + $2::int8 < $3::int8"
     " RETURNING octet_length(app) + octet_length(user_name) + octet_length(status) + 64 AS bytes)"
     " SELECT coalesce(sum(bytes), 0)::int8 FROM gone"},
    // A group's messages, in one statement: in the order given ($1 recipients, $2 senders,
    // $3 texts, $4 now, $5 the numbers their ids' claims drew, 0 for a message sent without
    // an id), the others numbered in that order after them, and every number returned
    // rising. Each message wakes the fetches held at every service for its
    // recipient (hex) or, for a name too long for a notification, all of them ('*'); the
    // notifications go out when the transaction commits, and only then.
    {"messages_put",
     "WITH put AS (INSERT INTO messages (id, recipient, sender, text, sent_ms) OVERRIDING SYSTEM VALUE"
     " SELECT coalesce(nullif(c, 0), nextval('messages_id_seq'::regclass)), r, s, t, $4::int8"
     " FROM unnest($1::bytea[], $2::bytea[], $3::bytea[], $5::int8[]) WITH ORDINALITY AS v(r, s, t, c, n)"
     " ORDER BY n RETURNING id, recipient)"
     " SELECT id, pg_notify('velmora_messages',"
     " CASE WHEN octet_length(recipient) <= 3900 THEN encode(recipient, 'hex') ELSE '*' END) FROM put ORDER BY id"},
    // Messages another fetch holds are passed by rather than waited for: that fetch hands
    // them over or, rolled back, leaves them for the next.
    // So are messages under a live lease ($4: now).
    {"messages_take",
     "SELECT id, sender, text FROM messages WHERE " + kRecipientIs +
         " AND id > $2::int8 AND (lease_consumer IS NULL OR lease_until_ms < $4::int8)"
         " ORDER BY id LIMIT $3::int8 FOR UPDATE SKIP LOCKED"},
    // Whether a fetch ($2: now) or a consumer's fetch ($3) could find anything: most polls
    // find nothing, and this tells them so without a transaction's round trips.
    {"messages_any",
     "SELECT 1 FROM messages WHERE " + kRecipientIs + " AND (lease_consumer IS NULL OR lease_until_ms < $2::int8) LIMIT 1"},
    {"messages_any_for",
     "SELECT 1 FROM messages WHERE " + kRecipientIs +
         " AND (lease_consumer IS NULL OR lease_until_ms < $2::int8 OR lease_consumer = $3::bytea) LIMIT 1"},
    // Their ids, where sent with one, are remembered for the window from now ($2).
    {"messages_remove",
     "WITH gone AS (DELETE FROM messages WHERE id = ANY($1::int8[]) RETURNING id)"
     " UPDATE sent_ids SET until_ms = greatest(until_ms, $2::int8) WHERE message IN (SELECT id FROM gone)"},
    // $1 recipient, $2 consumer, $3 the acknowledged ids: those the consumer holds.
    {"messages_acked",
     "SELECT id, sender, octet_length(text)::int8 FROM messages WHERE " + kRecipientIs +
         " AND id = ANY($3::int8[]) AND lease_consumer = $2::bytea FOR UPDATE"},
    // The consumer's own leases first (ended or not), then the free ones, oldest first
    // ($3: now, $4: how many).
    {"messages_leasable",
     "SELECT id, sender, text FROM messages WHERE " + kRecipientIs +
         " AND (lease_consumer = $2::bytea OR lease_consumer IS NULL OR lease_until_ms < $3::int8)"
         " ORDER BY lease_consumer IS NOT DISTINCT FROM $2::bytea DESC, id LIMIT $4::int8 FOR UPDATE SKIP LOCKED"},
    {"messages_lease",
     "UPDATE messages SET lease_consumer = $2::bytea, lease_until_ms = $3::int8 WHERE id = ANY($1::int8[])"},
    {"messages_renew",
     "UPDATE messages SET lease_until_ms = $3::int8 WHERE " + kRecipientIs + " AND lease_consumer = $2::bytea"},
    // Claims each (sender, id) of $1 and $2, in that order, for a new message, unless it is
    // remembered: the pairs claimed come back with their message numbers, drawn now in the
    // order of $5 (the messages' places in their group), so that the row is written once.
    {"sent_ids_claim",
     "WITH v AS (SELECT * FROM unnest($1::bytea[], $2::bytea[], $5::int8[]) WITH ORDINALITY AS v(s, i, p, k)),"
     " drawn AS MATERIALIZED (SELECT k, nextval('messages_id_seq'::regclass) AS message"
     " FROM (SELECT k FROM v ORDER BY p) AS o)"
     " INSERT INTO sent_ids (sender, id, message, until_ms)"
     " SELECT v.s, v.i, drawn.message, $4::int8 FROM v JOIN drawn ON drawn.k = v.k ORDER BY v.k"
     " ON CONFLICT (sender_address, id) DO UPDATE SET message = excluded.message, until_ms = excluded.until_ms"
     " WHERE sent_ids.sender = excluded.sender AND sent_ids.until_ms < $3::int8"
     " AND NOT EXISTS (SELECT 1 FROM messages WHERE messages.id = sent_ids.message) RETURNING sender, id, message"},
    // Gives up claims whose sends were refused: the ids stay free for a later try.
    {"sent_ids_forget",
     "DELETE FROM sent_ids USING unnest($1::bytea[], $2::bytea[]) AS v(s, i)"
     " WHERE sent_ids.sender_address = sha256(v.s) AND sent_ids.sender = v.s AND sent_ids.id = v.i"},
    {"sent_ids_sweep",
     "DELETE FROM sent_ids WHERE until_ms < $1::int8"
     " AND NOT EXISTS (SELECT 1 FROM messages WHERE messages.id = sent_ids.message)"},
    {"messages_count", "SELECT count(*)::int8 FROM messages WHERE " + kRecipientIs},
    {"value_size", "SELECT octet_length(value)::int8 FROM store WHERE " + kValueAt},
    {"value_put",
     "INSERT INTO store (team, tag, key, value) VALUES ($1::bytea, $2::bytea, $3::bytea, $4::bytea)"
     " ON CONFLICT (address) DO UPDATE SET value = excluded.value"},
    {"value_get", "SELECT value FROM store WHERE " + kValueAt},
    {"usage_get",
     "SELECT (coalesce((SELECT bytes FROM usage WHERE " + kOwnerIs +
         "), 0) + coalesce((SELECT sum(bytes) FROM usage_delta WHERE " + kOwnerIs + "), 0))::int8"},
    // Makes the row when missing and locks it either way: every change of one owner's
    // usage waits here for the one before to commit. For rows that have no deltas (teams).
    {"usage_lock",
     "INSERT INTO usage (kind, owner, bytes) VALUES ($1::int8, $2::bytea, 0)"
     " ON CONFLICT (kind, owner_address) DO UPDATE SET bytes = usage.bytes RETURNING bytes"},
    {"usage_add", "UPDATE usage SET bytes = bytes + $3::int8 WHERE " + kOwnerIs},
    // Adds $3 to the rows of $1 (kinds) and $2 (owners), made when missing and locked in
    // that order; what each holds now, its deltas left out.
    {"usage_charge_many",
     "INSERT INTO usage (kind, owner, bytes) SELECT k, o, d FROM unnest($1::int8[], $2::bytea[], $3::int8[])"
     " WITH ORDINALITY AS v(k, o, d, n) ORDER BY n"
     " ON CONFLICT (kind, owner_address) DO UPDATE SET bytes = usage.bytes + excluded.bytes"
     " RETURNING kind::int8, owner, bytes"},
    // Folds the committed deltas of the rows of $1 and $2, locked before, into them; what
    // those that had any hold now. Deltas another transaction is folding are passed by (it
    // adds them once this one has unlocked the row); so are those committed after this
    // statement began: the row reads high until the next fold, which only refuses sooner.
    // Nothing here waits for a delta, so no usage lock is held while it would.
    {"usage_fold_rows",
     "WITH v AS (SELECT * FROM unnest($1::int8[], $2::bytea[]) AS v(k, o)),"
     " folded AS (DELETE FROM usage_delta WHERE ctid = ANY(ARRAY(SELECT u.ctid FROM usage_delta u JOIN v"
     " ON u.kind = v.k AND u.owner_address = sha256(v.o) AND u.owner = v.o FOR UPDATE OF u SKIP LOCKED))"
     " RETURNING kind, owner, bytes),"
     " pending AS (SELECT kind, owner, sum(bytes)::int8 AS bytes FROM folded GROUP BY kind, owner)"
     " UPDATE usage SET bytes = usage.bytes + p.bytes FROM pending p"
     " WHERE usage.kind = p.kind AND usage.owner_address = sha256(p.owner) AND usage.owner = p.owner"
     " RETURNING usage.kind::int8, usage.owner, usage.bytes"},
    // Adds $3 to the rows of $1 and $2, locked before.
    {"usage_add_many",
     "UPDATE usage SET bytes = usage.bytes + v.d FROM unnest($1::int8[], $2::bytea[], $3::int8[]) AS v(k, o, d)"
     " WHERE usage.kind = v.k AND usage.owner_address = sha256(v.o) AND usage.owner = v.o"},
    // Adds $3 to the rows of $1 and $2 without locking them: as deltas.
    {"usage_deltas", "INSERT INTO usage_delta (kind, owner, bytes) SELECT * FROM unnest($1::int8[], $2::bytea[], $3::int8[])"},
    // Folds up to $2 deltas into their rows, made when missing and locked in the order of
    // kinds $1, by owner within a kind; deltas being folded by another are passed by. How
    // many were folded.
    {"usage_fold",
     "WITH folded AS (DELETE FROM usage_delta WHERE ctid = ANY(ARRAY("
     "SELECT ctid FROM usage_delta LIMIT $2::int8 FOR UPDATE SKIP LOCKED)) RETURNING kind, owner, bytes),"
     " added AS (INSERT INTO usage (kind, owner, bytes) SELECT kind, owner, sum(bytes)::int8 FROM folded"
     " GROUP BY kind, owner ORDER BY array_position($1::int8[], kind::int8), owner"
     " ON CONFLICT (kind, owner_address) DO UPDATE SET bytes = usage.bytes + excluded.bytes)"
     " SELECT count(*)::int8 FROM folded"},
    {"usage_sum",
     "SELECT (coalesce((SELECT sum(bytes) FROM usage WHERE kind = $1::int8), 0)"
     " + coalesce((SELECT sum(bytes) FROM usage_delta WHERE kind = $1::int8), 0))::int8"},
};

// While the database is lost: how long between two attempts to reach it.
constexpr std::int64_t kReconnectPauseMs = 250;
// The SQLSTATEs of a transaction the server aborted for a conflict with another one.
constexpr std::string_view kSerializationFailure = "40001";
constexpr std::string_view kDeadlock = "40P01";

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

namespace detail {

namespace {

void appendInt32(std::string& out, std::uint32_t value) {
    const std::uint32_t big = htobe32(value);
    out.append(reinterpret_cast<const char*>(&big), sizeof big);
}

// The header of a one-dimensional array without NULLs: dimensions, NULL flag, element type,
// length, lower bound.
std::string arrayHeader(std::uint32_t elementType, std::size_t count) {
    std::string out;
    appendInt32(out, count == 0 ? 0 : 1);
    appendInt32(out, 0);
    appendInt32(out, elementType);
    if (count > 0) {
        appendInt32(out, static_cast<std::uint32_t>(count));
        appendInt32(out, 1);
    }
    return out;
}

constexpr std::uint32_t kByteaOid = 17;
constexpr std::uint32_t kInt8Oid = 20;

}  // namespace

std::string byteaArray(const std::vector<std::string_view>& values) {
    std::string out = arrayHeader(kByteaOid, values.size());
    for (const std::string_view v : values) {
        appendInt32(out, static_cast<std::uint32_t>(v.size()));
        out.append(v);
    }
    return out;
}

std::string int8Array(const std::vector<std::int64_t>& values) {
    std::string out = arrayHeader(kInt8Oid, values.size());
    for (const std::int64_t v : values) {
        appendInt32(out, 8);
        const std::uint64_t big = htobe64(static_cast<std::uint64_t>(v));
        out.append(reinterpret_cast<const char*>(&big), sizeof big);
    }
    return out;
}

std::string bytes(const PGresult* r, int row, int column) {
    return std::string(PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column)));
}

std::int64_t number(const PGresult* r, int row, int column) {
    std::uint64_t big = 0;
    if (PQgetlength(r, row, column) != sizeof big) throw StorageError("unexpected number from the database");
    std::memcpy(&big, PQgetvalue(r, row, column), sizeof big);
    return static_cast<std::int64_t>(be64toh(big));
}

std::string oneLine(const char* message) {
    std::string s;
    for (const char* c = message ? message : ""; *c != '\0'; ++c) {
        const bool space = *c == '\n' || *c == '\t' || *c == ' ';
        if (!space) {
            s += *c;
        } else if (!s.empty() && s.back() != ' ') {
            s += ' ';
        }
    }
    if (!s.empty() && s.back() == ' ') s.pop_back();
    return s.empty() ? "no reason given" : s;
}

}  // namespace detail

Result PostgresStorage::Connection::check(Result r, const char* what) {
    const bool first = sent_++ == 0;
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    // In a pipeline the connection's message may be a later statement's.
    const char* message = r ? PQresultErrorMessage(r.get()) : "";
    const std::string why = std::string(what) + ": " + oneLine(*message ? message : PQerrorMessage(conn_));
    if (!alive()) {
        // Nothing reached the server that could have been kept: the first command of a
        // request either reads or opens a transaction.
        if (first && reused_) throw TryAgain{why};
        owner->lost(why);
        throw StorageError(why);
    }
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (state && (state == kSerializationFailure || state == kDeadlock)) throw TryAgain{why};
    throw StorageError(why);
}

std::vector<Result> PostgresStorage::Connection::pipeline(const std::vector<Step>& steps, const char* last) {
    std::vector<Step> all;
    all.reserve(steps.size() + 2);
    const bool begin = std::exchange(beginPending_, false);
    if (begin) all.push_back({"BEGIN", nullptr, "begin"});
    all.insert(all.end(), steps.begin(), steps.end());
    if (last) all.push_back({last, nullptr, last});

    bool sent = PQenterPipelineMode(conn_) == 1;
    for (std::size_t i = 0; sent && i < all.size(); ++i) {
        const Step& s = all[i];
        sent = (s.params ? PQsendQueryPrepared(conn_, s.statement, s.params->size(), s.params->values(),
                                               s.params->lengths(), s.params->formats(), 1)
                         : PQsendQueryParams(conn_, s.statement, 0, nullptr, nullptr, nullptr, nullptr, 1)) == 1;
    }
    sent = sent && PQpipelineSync(conn_) == 1;

    // Every answer is read before any is judged: a server that is going away answers the
    // first statement with an error and then hangs up, and only once that is seen is the
    // connection known to be dead (and a first statement on a kept one worth another try).
    std::vector<Result> out;
    for (std::size_t i = 0; sent && i < all.size() && alive(); ++i) {
        out.emplace_back(PQgetResult(conn_), PQclear);
        if (out.back()) PQclear(PQgetResult(conn_));  // the null that ends each statement's answer
    }
    // Up to the answer to the sync; two nulls in a row mean that nothing more will come.
    for (int nulls = 0; sent && alive() && nulls < 2;) {
        const Result r(PQgetResult(conn_), PQclear);
        if (!r) {
            ++nulls;
        } else if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) {
            break;
        } else {
            nulls = 0;
        }
    }
    PQexitPipelineMode(conn_);
    while (out.size() < all.size()) out.emplace_back(nullptr, PQclear);  // not answered: a failure
    // The first failure is the one to tell; the statements after it were not run.
    for (std::size_t i = 0; i < all.size(); ++i) out[i] = check(std::move(out[i]), all[i].what);
    if (begin) out.erase(out.begin());
    if (last) out.pop_back();
    return out;
}

void PostgresStorage::start() {
    std::unique_ptr<Connection> c = connect();
    c->startUse(false);
    c->exec("BEGIN", "begin");
    c->exec(kSchemaLock, "schema");
    const Result exists = c->exec("SELECT to_regclass('schema_version') IS NOT NULL", "schema");
    if (std::string_view(PQgetvalue(exists.get(), 0, 0)) != "t") c->exec(kSchema.c_str(), "create the schema");
    const Result v = c->exec("SELECT coalesce(max(version), 0) FROM schema_version", "schema version");
    const long version = std::strtol(PQgetvalue(v.get(), 0, 0), nullptr, 10);
    if (version > kSchemaVersion) {
        throw StorageError("the database has schema version " + std::to_string(version) +
                           ", newer than this service's " + std::to_string(kSchemaVersion));
    }
    if (version < 4) c->exec(kToVersion4.c_str(), "migrate the schema to version 4");
    if (version < 2) c->exec(kToVersion2.c_str(), "migrate the schema to version 2");
    if (version < 3) c->exec(kToVersion3.c_str(), "migrate the schema to version 3");
    if (version < 4) c->exec("UPDATE schema_version SET version = 4", "migrate the schema to version 4");
    c->exec("COMMIT", "commit");
    for (const Prepared& p : kStatements) {
        const Result r(PQprepare(c->get(), p.name, p.sql.c_str(), 0, nullptr), PQclear);
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
            throw StorageError(std::string("prepare ") + p.name + ": " + oneLine(PQerrorMessage(c->get())));
        }
    }
    std::lock_guard lock(poolMutex_);
    ++open_;
    idle_.push_back(std::move(c));
}

std::unique_ptr<PostgresStorage::Connection> PostgresStorage::connect() {
    // A server that does not answer at all must not hold a request for long; the URI's own
    // connect_timeout, processed after this one, wins.
    const char* const keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* const values[] = {"5", "velmora-service", uri_.c_str(), nullptr};
    PGconn* raw = PQconnectdbParams(keys, values, 1);
    if (raw == nullptr) throw std::bad_alloc();
    std::uint64_t generation;
    {
        std::lock_guard lock(poolMutex_);
        generation = generation_;
    }
    auto c = std::make_unique<Connection>(raw, generation);
    c->owner = this;
    if (!c->alive()) throw TryAgain{"cannot connect: " + oneLine(PQerrorMessage(raw))};
    // Notices (a server's warnings) are not the operator's business here.
    PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
    return c;
}

PostgresStorage::Lease PostgresStorage::acquire() {
    std::unique_lock lock(poolMutex_);
    while (idle_.empty() && open_ >= kMaxConnections) poolChanged_.wait(lock);
    if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        c->startUse(true);
        return Lease(*this, std::move(c));
    }
    ++open_;
    lock.unlock();
    try {
        if (lost_) {
            std::int64_t next = nextConnectMs_;
            const std::int64_t now = steadyMs();
            if (now < next || !nextConnectMs_.compare_exchange_strong(next, now + kReconnectPauseMs)) {
                throw StorageError("the database is unavailable");
            }
        }
        std::unique_ptr<Connection> c;
        try {
            c = connect();
        } catch (const TryAgain& e) {
            lost(e.why);
            throw StorageError("the database is unavailable");
        }
        for (const Prepared& p : kStatements) {
            const Result r(PQprepare(c->get(), p.name, p.sql.c_str(), 0, nullptr), PQclear);
            if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
                const std::string why = std::string("prepare ") + p.name + ": " + oneLine(PQerrorMessage(c->get()));
                if (!c->alive()) lost(why);
                throw StorageError(why);
            }
        }
        regained();
        c->startUse(false);
        return Lease(*this, std::move(c));
    } catch (...) {
        {
            std::lock_guard relock(poolMutex_);
            --open_;
        }
        poolChanged_.notify_one();
        throw;
    }
}

void PostgresStorage::release(std::unique_ptr<Connection> c) noexcept {
    {
        std::lock_guard lock(poolMutex_);
        if (c->alive() && c->idle() && c->generation() == generation_) {
            idle_.push_back(std::move(c));
        } else {
            --open_;
        }
    }
    poolChanged_.notify_one();
    c.reset();  // a dropped connection is closed outside the lock
}

void PostgresStorage::dropKept() noexcept {
    std::vector<std::unique_ptr<Connection>> dropped;
    {
        std::lock_guard lock(poolMutex_);
        ++generation_;
        dropped.swap(idle_);
        open_ -= dropped.size();
    }
    poolChanged_.notify_all();
}

void PostgresStorage::lost(const std::string& why) noexcept {
    // The kept connections went the same way: closed now rather than tried one by one.
    dropKept();
    if (started_ && !lost_.exchange(true)) {
        try {
            log_("lost the database (" + why + "); its requests fail until it answers again");
        } catch (...) {
        }
    }
}

void PostgresStorage::regained() noexcept {
    if (lost_.exchange(false)) {
        try {
            log_("the database answers again");
        } catch (...) {
        }
    }
}

}  // namespace velmora::service
