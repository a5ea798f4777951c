#include "postgres_storage.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "postgres_connection.hpp"
#include "postgres_listener.hpp"
#include "storage_internal.hpp"

namespace velmora::service {

using namespace detail;

namespace {

// How many queued messages one fetch locks at first, and at most at a time: a fetch of a
// few messages locks a few, one of thousands (the reply bound holds that many short ones)
// takes a handful of round trips.
constexpr std::int64_t kFirstTakeBatch = 64;
constexpr std::int64_t kMaxTakeBatch = 1024;

// The count of messages waiting is spread over this many rows, one chosen by the recipient,
// so that sends to different recipients do not all wait for one row's lock; the scrape adds
// them up.
constexpr unsigned kWaitingRows = 16;

std::string waitingRow(std::string_view recipient) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (const char ch : recipient) h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
    return std::string(1, static_cast<char>(h % kWaitingRows));
}

// The order in which usage rows are locked by every change that locks more than one:
// recipients, pairs, senders, the count of messages waiting; by owner within a kind. Any
// two transactions then wait for each other in one direction only.
constexpr int kLockOrder[] = {kRecipient, kPair, kSender, kWaiting};

// How often the deltas are folded into their usage rows, and at most how many at a time
// (when that many were, the next request folds again): they stay few, so that reading a
// usage stays cheap. A send folds the deltas of its rows itself before it is refused.
constexpr std::int64_t kFoldEveryMs = 1000;
constexpr std::int64_t kFoldAtMost = 20000;

// Kinds, owners and amounts of usage changes, as the statements that take many want them.
struct UsageChanges {
    std::vector<std::int64_t> kinds, amounts;
    std::vector<std::string_view> owners;
    void add(int kind, std::string_view owner, std::int64_t amount) {
        if (amount == 0) return;
        kinds.push_back(kind);
        owners.push_back(owner);
        amounts.push_back(amount);
    }
    Params& into(Params& p) const {
        return p.binary(int8Array(kinds)).binary(byteaArray(owners)).binary(int8Array(amounts));
    }
};

}  // namespace

// BEGIN ... COMMIT on one connection; rolled back unless committed. The BEGIN goes with
// the first statement and the COMMIT with the last ones, in their round trips.
class PostgresStorage::Transaction {
public:
    Transaction(PostgresStorage& s, Connection& c) : s_(s), c_(c) { c_.beginWithNext(); }
    ~Transaction() {
        if (open_ && !c_.dropPendingBegin() && c_.alive()) c_.quietly("ROLLBACK");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Runs `last` and commits, in one round trip; the results of `last`.
    std::vector<Result> commit(const std::vector<Step>& last = {}) {
        // The last moment a stopping service can still keep a change from happening.
        if (s_.refusing_) throw StoppingError();
        std::vector<Result> out;
        if (!(last.empty() && c_.dropPendingBegin())) out = c_.pipeline(last, "COMMIT");
        open_ = false;
        return out;
    }

private:
    PostgresStorage& s_;
    Connection& c_;
    bool open_ = true;
};

// A send waiting for its group. Its outcome is made again on every try of the group.
struct PostgresStorage::Send : QueuedChange {
    Send(std::string_view recipient, std::string_view sender, std::string_view text, std::string_view messageId,
         bool once)
        : recipient(recipient), sender(sender), text(text), messageId(messageId), once(once) {}
    std::string_view recipient, sender, text, messageId;
    bool once;                    // stored once under (sender, messageId)
    Queued outcome;
    std::int64_t number = 0;      // the message number its id's claim drew
    std::exception_ptr error;     // what the caller gets instead of an outcome
    const Send* first = nullptr;  // an earlier send of the group with the same (sender, messageId)
};

template <class Change>
void PostgresStorage::commitGroup(const std::vector<Change*>& group,
                                  void (PostgresStorage::*apply)(Connection&, const std::vector<Change*>&)) noexcept {
    try {
        run([&](Connection& c) { (this->*apply)(c, group); });
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        for (Change* change : group) {
            if (!change->error) change->error = failure;
        }
    }
}

PostgresStorage::PostgresStorage(std::string uri, Clock clock, StorageLimits limits, Log log)
    : uri_(std::move(uri)), clock_(std::move(clock)), limits_(limits), log_(std::move(log)) {
    if (!clock_) clock_ = systemClockMs;
    if (!log_) {
        log_ = [](std::string_view line) {
            std::fprintf(stderr, "velmora-service: %.*s\n", static_cast<int>(line.size()), line.data());
        };
    }
    try {
        start();
    } catch (const TryAgain& e) {
        throw StorageError("cannot use the database: " + e.why);
    }
    started_ = true;
}

PostgresStorage::~PostgresStorage() = default;

void PostgresStorage::refuseChanges() noexcept { refusing_ = true; }

std::int64_t PostgresStorage::usage(Connection& c, int kind, std::string_view owner) {
    const Result r = c.run("usage_get", Params().number(kind).text(owner), "usage");
    return number(r.get(), 0, 0);
}

std::int64_t PostgresStorage::lockUsage(Connection& c, int kind, std::string_view owner) {
    const Result r = c.run("usage_lock", Params().number(kind).text(owner), "usage");
    return number(r.get(), 0, 0);
}

void PostgresStorage::addUsage(Connection& c, int kind, std::string_view owner, std::int64_t delta) {
    if (delta != 0) c.run("usage_add", Params().number(kind).text(owner).number(delta), "usage");
}

void PostgresStorage::expirePresence(std::int64_t now) {
    std::int64_t due = nextExpiryMs_;
    if (now < due || !nextExpiryMs_.compare_exchange_strong(due, now + kExpirySweepMs)) return;
    const auto expired = [&](Params& p) -> Params& { return p.number(limits_.presenceExpiryMs).number(now); };
    const std::vector<std::string> teams = run([&](Connection& c) {
        Params p;
        const Result r = c.run("expired_teams", expired(p), "expire presence");
        std::vector<std::string> out;
        for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(bytes(r.get(), i, 0));
        return out;
    });
    // A team at a time, its usage row locked first as every change of that team does, so
    // that the sweep and a report never wait for each other in opposite order.
    for (const std::string& team : teams) {
        run([&](Connection& c) {
            Transaction t(*this, c);
            lockUsage(c, kTeam, team);
            Params p;
            p.text(team);
            const Result r = c.run("expire_team", expired(p), "expire presence");
            addUsage(c, kTeam, team, -number(r.get(), 0, 0));
            t.commit();
        });
    }
}

void PostgresStorage::reportPresence(std::string_view team, std::string_view app, std::string_view user,
                                     std::string_view status, std::int64_t refreshRate) {
    const std::int64_t now = clock_();
    expirePresence(now);
    const auto put = [&](Params& p) -> Params& {
        return p.text(team).text(app).text(user).text(status).number(refreshRate).number(now).number(
            onlineWindowMs(refreshRate));
    };
    // A refresh that keeps the status's size: most reports, and without the team's lock
    // that every report of the team would otherwise queue for.
    const bool refreshed = run([&](Connection& c) {
        if (refusing_) throw StoppingError();
        Params p;
        const Result r = c.run("presence_refresh", put(p), "presence");
        return PQntuples(r.get()) > 0;
    });
    if (refreshed) return;
    Batch last;
    put(last.add("presence_put", "presence"));
    putTeamEntry(team, "presence_size", app, user, status.size(), last, "presence");
}

// A write or a report waiting for its group.
struct PostgresStorage::TeamPut : QueuedChange {
    TeamPut(std::string_view team, const char* sizeStatement, std::string_view a, std::string_view b,
            std::size_t size, const Batch& put, const char* what)
        : team(team), sizeStatement(sizeStatement), a(a), b(b), size(size), put(put), what(what) {}
    std::string_view team;
    const char* sizeStatement;  // what reads the entry's size now: its kind
    std::string_view a, b;
    std::size_t size;
    const Batch& put;
    const char* what;
    std::exception_ptr error;  // what the caller gets; none when written
};

void PostgresStorage::putTeamEntry(std::string_view team, const char* sizeStatement, std::string_view a,
                                   std::string_view b, std::size_t size, const Batch& put, const char* what) {
    TeamPut p{team, sizeStatement, a, b, size, put, what};
    teamPuts_.submit(p);
    if (p.error) std::rethrow_exception(p.error);
}

void PostgresStorage::applyTeamPuts(Connection& c, const std::vector<TeamPut*>& group) {
    for (TeamPut* p : group) p->error = nullptr;
    Transaction t(*this, c);
    // The teams' usage rows are locked first, in the order of their names: they order every
    // change of their teams (two writes of one new entry cannot both count it as new), and
    // two groups never wait for each other in a circle. The entries' sizes now come in the
    // same round trip; the writes go with the COMMIT.
    std::map<std::string_view, std::int64_t> used;  // by team: held, then with the group's admitted entries
    for (const TeamPut* p : group) used.emplace(p->team, 0);
    Batch first;
    for (const auto& [team, bytes] : used) first.add("usage_lock", "usage").number(kTeam).text(team);
    for (const TeamPut* p : group) first.add(p->sizeStatement, p->what).text(p->team).text(p->a).text(p->b);
    const std::vector<Result> r = c.pipeline(first.steps());
    std::size_t at = 0;
    for (auto& [team, bytes] : used) bytes = number(r[at++].get(), 0, 0);
    if (refusing_) throw StoppingError();

    // Each entry checked against its team's usage and its own old size as the group's
    // earlier entries left them: the outcome it would have had alone, in this order.
    // An entry: its team, its kind (the statement that reads its size), a and b.
    using Entry = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>;
    std::map<Entry, std::optional<std::int64_t>> now;  // an entry's cost as the group left it; none: absent
    std::map<std::string_view, std::int64_t> grown;     // by team
    std::vector<Step> last;
    for (TeamPut* p : group) {
        const PGresult* old = r[at++].get();
        const auto [entry, fresh] = now.try_emplace({p->team, p->sizeStatement, p->a, p->b});
        if (fresh && PQntuples(old) > 0) {
            entry->second = cost(p->a.size(), p->b.size(), static_cast<std::size_t>(number(old, 0, 0)));
        }
        const std::int64_t written = cost(p->a.size(), p->b.size(), p->size);
        const std::int64_t delta = growth(written, entry->second);
        try {
            checkQuota(kTeam, used[p->team], delta, limits_.teamQuota);
        } catch (const RefusedError&) {
            p->error = std::current_exception();
            continue;
        }
        used[p->team] += delta;
        grown[p->team] += delta;
        entry->second = written;
        last.insert(last.end(), p->put.steps().begin(), p->put.steps().end());
    }
    Batch usage;
    for (const auto& [team, delta] : grown) {
        if (delta != 0) usage.add("usage_add", "usage").number(kTeam).text(team).number(delta);
    }
    last.insert(last.end(), usage.steps().begin(), usage.steps().end());
    t.commit(last);
}

std::vector<UserStatus> PostgresStorage::users(std::string_view team, std::string_view app, bool onlyOnline,
                                               const std::function<bool(const UserStatus&)>& accept) {
    const Result r = run([&](Connection& c) {
        return c.run(onlyOnline ? "online_users" : "users",
                     Params().text(team).text(app).number(clock_()).number(limits_.presenceExpiryMs), "users");
    });
    std::vector<UserStatus> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        UserStatus u{bytes(r.get(), i, 0), bytes(r.get(), i, 1)};
        if (accept && !accept(u)) break;
        out.push_back(std::move(u));
    }
    return out;
}

std::int64_t PostgresStorage::queueMessage(std::string_view recipient, std::string_view sender,
                                           std::string_view text) {
    Send s{recipient, sender, text, {}, false};
    return send(s).id;
}

std::vector<Message> PostgresStorage::takeMessages(std::string_view recipient,
                                                   const std::function<bool(const Message&)>& accept) {
    foldUsage(clock_());
    const bool any = run([&](Connection& c) {
        const Result r = c.run("messages_any", Params().text(recipient).number(clock_()), "fetch messages");
        return PQntuples(r.get()) > 0;
    });
    if (!any) return {};
    return run([&](Connection& c) {
        // Nothing is handed over unless the transaction commits: if it fails, the messages
        // stay queued for the next fetch, and their locks go with the transaction.
        Transaction t(*this, c);
        const std::int64_t now = clock_();
        auto acceptHere = accept;  // a try again starts from the predicate's first state
        std::vector<Message> taken;
        std::int64_t freed = 0;
        std::map<std::string, std::int64_t> bySender;  // in order: the senders' rows are locked in it
        std::int64_t after = 0;
        for (std::int64_t batch = kFirstTakeBatch; batch > 0; batch = std::min(2 * batch, kMaxTakeBatch)) {
            const Result r = c.run("messages_take", Params().text(recipient).number(after).number(batch).number(now),
                                   "fetch messages");
            const int rows = PQntuples(r.get());
            bool more = rows == batch;
            for (int i = 0; i < rows; ++i) {
                Message m{number(r.get(), i, 0), bytes(r.get(), i, 1), bytes(r.get(), i, 2)};
                after = m.id;
                if (!acceptHere(m)) {
                    more = false;
                    break;
                }
                freed += cost(m.sender.size(), m.text.size(), 0);
                bySender[m.sender] += cost(m.sender.size(), m.text.size(), 0);
                taken.push_back(std::move(m));
            }
            if (!more) break;
        }
        std::vector<std::int64_t> ids;
        for (const Message& m : taken) ids.push_back(m.id);
        // Exactly the rows taken: others of the recipient between them may be another
        // fetch's, locked and passed by.
        Batch last;
        removeMessages(last, recipient, ids, freed, bySender, now);
        t.commit(last.steps());
        return taken;
    });
}

namespace {

std::string idArray(const std::vector<std::int64_t>& ids) {
    std::string out = "{";
    for (const std::int64_t id : ids) out += std::to_string(id) + ",";
    if (out.size() > 1) out.pop_back();
    return out + "}";
}

}  // namespace

void PostgresStorage::removeMessages(Batch& b, std::string_view recipient, const std::vector<std::int64_t>& ids,
                                     std::int64_t freed, const std::map<std::string, std::int64_t>& bySender,
                                     std::int64_t now) {
    if (ids.empty()) return;
    b.add("messages_remove", "remove messages").literal(idArray(ids)).number(now + kSentIdWindowMs);
    // As deltas: a fetch then locks no usage row, so fetches and sends that share a sender
    // or a count of messages waiting do not queue behind each other's commit.
    UsageChanges given;
    std::vector<std::string> pairs;
    pairs.reserve(bySender.size());
    const std::string waiting = waitingRow(recipient);
    given.add(kRecipient, recipient, -freed);
    for (const auto& [sender, bytes] : bySender) given.add(kPair, pairs.emplace_back(pairOwner(recipient, sender)), -bytes);
    for (const auto& [sender, bytes] : bySender) given.add(kSender, sender, -bytes);
    given.add(kWaiting, waiting, -static_cast<std::int64_t>(ids.size()));
    given.into(b.add("usage_deltas", "usage"));
}

void PostgresStorage::foldUsage(std::int64_t now) noexcept {
    std::int64_t due = nextFoldMs_;
    if (now < due || !nextFoldMs_.compare_exchange_strong(due, now + kFoldEveryMs)) return;
    const std::vector<std::int64_t> order(std::begin(kLockOrder), std::end(kLockOrder));
    try {
        const std::int64_t folded = run([&](Connection& c) {
            const Result r = c.run("usage_fold", Params().binary(int8Array(order)).number(kFoldAtMost), "fold usage");
            return number(r.get(), 0, 0);
        });
        if (folded >= kFoldAtMost) nextFoldMs_ = now;
    } catch (...) {
        // The value of a usage row is the same before and after a fold; the next one folds
        // what this one left.
    }
}

std::vector<Message> PostgresStorage::leaseMessages(std::string_view recipient, std::string_view consumer,
                                                    const std::vector<std::int64_t>& acknowledged, std::int64_t limit,
                                                    const std::function<bool(const Message&)>& accept) {
    foldUsage(clock_());
    if (acknowledged.empty()) {
        // Nothing to acknowledge, lease or renew: done without a transaction.
        const bool any = run([&](Connection& c) {
            const Result r = c.run("messages_any_for", Params().text(recipient).number(clock_()).text(consumer),
                                   "lease messages");
            return PQntuples(r.get()) > 0;
        });
        if (!any) return {};
    }
    return run([&](Connection& c) {
        Transaction t(*this, c);
        const std::int64_t now = clock_();
        const std::int64_t until = now + kLeaseMs;
        // Three round trips at most: the acknowledged found (with the BEGIN); removed, with
        // the leasable found; leased and renewed, with the COMMIT.
        Batch middle, last;
        if (!acknowledged.empty()) {
            const Result r = c.run("messages_acked", Params().text(recipient).text(consumer).literal(idArray(acknowledged)),
                                   "acknowledge messages");
            std::vector<std::int64_t> ids;
            std::int64_t freed = 0;
            std::map<std::string, std::int64_t> bySender;
            for (int i = 0; i < PQntuples(r.get()); ++i) {
                ids.push_back(number(r.get(), i, 0));
                const std::string sender = bytes(r.get(), i, 1);
                const std::int64_t size = cost(sender.size(), static_cast<std::size_t>(number(r.get(), i, 2)), 0);
                freed += size;
                bySender[sender] += size;
            }
            removeMessages(limit > 0 ? middle : last, recipient, ids, freed, bySender, now);
        }
        std::vector<Message> leased;
        if (limit > 0) {
            auto acceptHere = accept;
            middle.add("messages_leasable", "lease messages").text(recipient).text(consumer).number(now).number(limit);
            const std::vector<Result> found = c.pipeline(middle.steps());
            const PGresult* r = found.back().get();
            for (int i = 0; i < PQntuples(r); ++i) {
                Message m{number(r, i, 0), bytes(r, i, 1), bytes(r, i, 2)};
                if (!acceptHere(m)) break;
                leased.push_back(std::move(m));
            }
        }
        if (!leased.empty()) {
            std::vector<std::int64_t> ids;
            for (const Message& m : leased) ids.push_back(m.id);
            last.add("messages_lease", "lease messages").literal(idArray(ids)).text(consumer).number(until);
        }
        last.add("messages_renew", "lease messages").text(recipient).text(consumer).number(until);
        t.commit(last.steps());
        std::sort(leased.begin(), leased.end(), [](const Message& a, const Message& b) { return a.id < b.id; });
        return leased;
    });
}

Storage::Queued PostgresStorage::queueMessageOnce(std::string_view recipient, std::string_view sender,
                                                  std::string_view text, std::string_view messageId) {
    Send s{recipient, sender, text, messageId, true};
    return send(s);
}

Storage::Queued PostgresStorage::send(Send& s) {
    sends_.submit(s);
    if (s.error) std::rethrow_exception(s.error);
    return s.outcome;
}

void PostgresStorage::queueMessageThen(Storage::Send send, Sent sent) noexcept {
    // The send's texts travel in its change, which the queue's thread commits and then hands
    // to `finished`, which answers and frees it.
    struct Pending : Send {
        Pending() : Send({}, {}, {}, {}, false) {}
        Storage::Send owned;
        Sent sent;
    };
    std::unique_ptr<Pending> p;
    try {
        p = std::make_unique<Pending>();
    } catch (...) {
        sent(send, std::current_exception(), {});
        return;
    }
    p->owned = std::move(send);
    p->sent = std::move(sent);
    p->recipient = p->owned.recipient;
    p->sender = p->owned.sender;
    p->text = p->owned.text;
    p->once = p->owned.messageId.has_value();
    if (p->once) p->messageId = *p->owned.messageId;
    p->finished = [](QueuedChange& q) noexcept {
        const std::unique_ptr<Pending> p(static_cast<Pending*>(&q));
        p->sent(p->owned, p->error, p->outcome);
    };
    try {
        sends_.submitThen(*p);
        p.release();
    } catch (...) {
        p->sent(p->owned, std::current_exception(), {});
    }
}

void PostgresStorage::beforeSends() noexcept {
    const std::int64_t now = clock_();
    foldUsage(now);
    std::int64_t due = nextSentIdSweepMs_;
    if (now < due || !nextSentIdSweepMs_.compare_exchange_strong(due, now + kExpirySweepMs)) return;
    try {
        run([&](Connection& c) { c.run("sent_ids_sweep", Params().number(now), "forget message ids"); });
    } catch (...) {
        nextSentIdSweepMs_ = now;  // the next group tries again
    }
}

namespace {

struct Row {
    std::int64_t charged = 0;  // by all of the group's new messages, when locked
    std::int64_t held = 0;     // before that
    std::int64_t added = 0;    // by the group's sends admitted so far
};

}  // namespace

void PostgresStorage::applySends(Connection& c, const std::vector<Send*>& group) {
    const std::int64_t now = clock_();
    for (Send* s : group) {
        s->outcome = {};
        s->number = 0;
        s->error = nullptr;
        s->first = nullptr;
    }
    Transaction t(*this, c);
    if (refusing_) throw StoppingError();

    // The ids are claimed first, before any usage row, in (sender, id) order: a second send
    // of an id, through any service, waits there for this group to end and then finds it
    // remembered. A repeat within the group takes the first one's outcome.
    std::map<std::pair<std::string_view, std::string_view>, std::pair<Send*, std::int64_t>> claims;  // place from 1
    for (std::size_t i = 0; i < group.size(); ++i) {
        Send* s = group[i];
        if (!s->once) continue;
        const auto [at, fresh] =
            claims.try_emplace({s->sender, s->messageId}, s, static_cast<std::int64_t>(i + 1));
        if (!fresh) s->first = at->second.first;
    }
    Batch opening;
    if (!claims.empty()) {
        std::vector<std::string_view> senders, ids;
        std::vector<std::int64_t> places;
        for (auto& [key, claim] : claims) {
            senders.push_back(key.first);
            ids.push_back(key.second);
            places.push_back(claim.second);
            claim.first->outcome.duplicate = true;  // unless claimed now
        }
        opening.add("sent_ids_claim", "message id")
            .binary(byteaArray(senders))
            .binary(byteaArray(ids))
            .number(now)
            .number(now + kSentIdWindowMs)
            .binary(int8Array(places));
    }

    // Every usage row the new messages count in, locked at once in the order of kLockOrder
    // and charged with all of them: one new version of each row when none is refused. The
    // charge goes in the claim's round trip, before the claim's answer: a send whose id
    // turns out remembered gives its part back with the refused ones' (rarely: a repeat).
    std::vector<Send*> charged;
    std::map<std::pair<int, std::string>, Row> rows;  // by place in kLockOrder, then owner
    for (Send* s : group) {
        if (s->first) continue;
        charged.push_back(s);
        const std::int64_t size = cost(s->sender.size(), s->text.size(), 0);
        rows[{0, std::string(s->recipient)}].charged += size;
        rows[{1, pairOwner(s->recipient, s->sender)}].charged += size;
        rows[{2, std::string(s->sender)}].charged += size;
        rows[{3, waitingRow(s->recipient)}].charged += 1;
    }
    // Kinds, owners and what `delta` gives for each row where it is not 0.
    const auto rowArrays = [&rows](Params& p, auto delta) -> Params& {
        std::vector<std::int64_t> kinds, deltas;
        std::vector<std::string_view> owners;
        for (const auto& [key, row] : rows) {
            if (delta(row) == 0) continue;
            kinds.push_back(kLockOrder[key.first]);
            owners.push_back(key.second);
            deltas.push_back(delta(row));
        }
        return p.binary(int8Array(kinds)).binary(byteaArray(owners)).binary(int8Array(deltas));
    };
    // What the rows hold now, from rows (kind, owner, bytes) a statement returned.
    const auto heldFrom = [&rows](const Result& r) {
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            const auto order = std::find(std::begin(kLockOrder), std::end(kLockOrder), number(r.get(), i, 0));
            if (order == std::end(kLockOrder)) continue;
            const auto at = rows.find({static_cast<int>(order - std::begin(kLockOrder)), bytes(r.get(), i, 1)});
            if (at != rows.end()) at->second.held = number(r.get(), i, 2) - at->second.charged;
        }
    };
    if (!rows.empty()) rowArrays(opening.add("usage_charge_many", "usage"), [](const Row& row) { return row.charged; });
    if (!opening.empty()) {
        const std::vector<Result> r = c.pipeline(opening.steps());
        if (!claims.empty()) {
            const PGresult* claimed = r.front().get();
            for (int i = 0; i < PQntuples(claimed); ++i) {
                const auto at = claims.find({bytes(claimed, i, 0), bytes(claimed, i, 1)});
                if (at != claims.end()) {
                    at->second.first->outcome.duplicate = false;
                    at->second.first->number = number(claimed, i, 2);
                }
            }
        }
        if (!rows.empty()) {
            if (PQntuples(r.back().get()) != static_cast<int>(rows.size())) throw StorageError("usage: rows missing");
            heldFrom(r.back());
        }
    }
    std::vector<Send*> fresh;
    for (Send* s : charged) {
        if (!s->outcome.duplicate) fresh.push_back(s);
    }

    // Each send checked against what the rows held with the group's earlier sends added:
    // the outcome it would have had alone, in this order. A refused one writes nothing.
    std::vector<Send*> stored, refusedClaims;
    const auto decide = [&] {
        stored.clear();
        refusedClaims.clear();
        for (auto& [key, row] : rows) row.added = 0;
        for (Send* s : fresh) {
            s->error = nullptr;
            const std::int64_t size = cost(s->sender.size(), s->text.size(), 0);
            Row& recipient = rows.at({0, std::string(s->recipient)});
            Row& pair = rows.at({1, pairOwner(s->recipient, s->sender)});
            Row& sender = rows.at({2, std::string(s->sender)});
            try {
                checkQuota(kRecipient, recipient.held + recipient.added, size, limits_.recipientQuota);
                checkQuota(kPair, pair.held + pair.added, size, pairQuota(limits_));
                checkQuota(kSender, sender.held + sender.added, size, limits_.senderQuota);
            } catch (const RefusedError&) {
                s->error = std::current_exception();
                if (s->once) refusedClaims.push_back(s);
                continue;
            }
            recipient.added += size;
            pair.added += size;
            sender.added += size;
            rows.at({3, waitingRow(s->recipient)}).added += 1;
            stored.push_back(s);
        }
    };
    decide();
    // The rows read high by what fetches gave back since they were last folded: nothing
    // passes that should not, but before a refusal their deltas are counted too.
    if (stored.size() < fresh.size()) {
        std::vector<std::int64_t> kinds;
        std::vector<std::string_view> owners;
        for (const auto& [key, row] : rows) {
            kinds.push_back(kLockOrder[key.first]);
            owners.push_back(key.second);
        }
        const Result r = c.run("usage_fold_rows", Params().binary(int8Array(kinds)).binary(byteaArray(owners)), "usage");
        if (PQntuples(r.get()) > 0) {
            heldFrom(r);
            decide();
        }
    }
    // What was charged and not stored given back, the messages written and the ids of
    // refused sends given up, all in the commit's round trip.
    Batch closing;
    if (stored.size() < charged.size()) {
        rowArrays(closing.add("usage_add_many", "usage"), [](const Row& row) { return row.added - row.charged; });
    }
    std::vector<std::int64_t> numbers;
    const std::size_t putAt = closing.steps().size();  // where the messages' answer will be
    if (!stored.empty()) {
        std::vector<std::string_view> recipients, senders, texts;
        for (const Send* s : stored) {
            recipients.push_back(s->recipient);
            senders.push_back(s->sender);
            texts.push_back(s->text);
            numbers.push_back(s->number);
        }
        closing.add("messages_put", "queue message")
            .binary(byteaArray(recipients))
            .binary(byteaArray(senders))
            .binary(byteaArray(texts))
            .number(now)
            .binary(int8Array(numbers));
    }
    if (!refusedClaims.empty()) {
        std::vector<std::string_view> senders, ids;
        for (const Send* s : refusedClaims) {
            senders.push_back(s->sender);
            ids.push_back(s->messageId);
        }
        closing.add("sent_ids_forget", "message id").binary(byteaArray(senders)).binary(byteaArray(ids));
    }
    const std::vector<Result> closed = t.commit(closing.steps());

    if (!stored.empty()) {
        const PGresult* put = closed[putAt].get();
        if (PQntuples(put) != static_cast<int>(stored.size())) throw StorageError("queue message: rows missing");
        // The numbers drawn now rise in the group's order: they go, in turn, to the messages
        // whose claims drew none.
        const std::set<std::int64_t> claimed(numbers.begin(), numbers.end());
        int row = 0;
        for (Send* s : stored) {
            if (s->number != 0) {
                s->outcome.id = s->number;
                continue;
            }
            while (claimed.count(number(put, row, 0)) > 0) ++row;
            s->outcome.id = number(put, row++, 0);
        }
    }

    for (Send* s : group) {
        if (!s->first) continue;
        if (s->first->error) {
            s->error = s->first->error;
        } else {
            s->outcome = {0, true};
        }
    }
}

void PostgresStorage::watchQueues(Wake wake, std::function<void()> wakeAll) {
    listener_.reset();  // its thread has stopped calling the old ones when this returns
    if (wake && wakeAll) listener_ = std::make_unique<Listener>(uri_, std::move(wake), std::move(wakeAll), log_);
}

std::size_t PostgresStorage::queuedMessages(std::string_view recipient) {
    return run([&](Connection& c) {
        const Result r = c.run("messages_count", Params().text(recipient), "count messages");
        return static_cast<std::size_t>(number(r.get(), 0, 0));
    });
}

std::int64_t PostgresStorage::messagesWaiting() {
    return run([&](Connection& c) {
        const Result r = c.run("usage_sum", Params().number(kWaiting), "count messages");
        return number(r.get(), 0, 0);
    });
}

void PostgresStorage::writeValue(std::string_view team, std::string_view tag, std::string_view key,
                                 std::string_view json) {
    Batch put;
    put.add("value_put", "write").text(team).text(tag).text(key).text(json);
    putTeamEntry(team, "value_size", tag, key, json.size(), put, "write");
}

std::optional<std::string> PostgresStorage::readValue(std::string_view team, std::string_view tag,
                                                      std::string_view key) {
    return run([&](Connection& c) -> std::optional<std::string> {
        const Result r = c.run("value_get", Params().text(team).text(tag).text(key), "read");
        if (PQntuples(r.get()) == 0) return std::nullopt;
        return bytes(r.get(), 0, 0);
    });
}

std::int64_t PostgresStorage::recipientUsage(std::string_view recipient) {
    return run([&](Connection& c) { return usage(c, kRecipient, recipient); });
}

std::int64_t PostgresStorage::teamUsage(std::string_view team) {
    return run([&](Connection& c) { return usage(c, kTeam, team); });
}

std::int64_t PostgresStorage::senderUsage(std::string_view sender) {
    return run([&](Connection& c) { return usage(c, kSender, sender); });
}

std::int64_t PostgresStorage::senderUsage(std::string_view sender, std::string_view recipient) {
    return run([&](Connection& c) { return usage(c, kPair, pairOwner(recipient, sender)); });
}

bool PostgresStorage::healthy() noexcept {
    try {
        return run([](Connection& c) {
            c.exec("SELECT 1", "ping");
            return true;
        });
    } catch (...) {
        return false;
    }
}

}  // namespace velmora::service
