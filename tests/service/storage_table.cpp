// What every storage implementation does alike: state that survives reopening, texts kept
// byte for byte, handover that neither loses nor duplicates under concurrent fetches from
// two connections, exact quotas under concurrent senders, presence and its expiry.

#include "storage_table.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <libpq-fe.h>

#include "support/postgres_server.hpp"

namespace velmora::service {

void StorageTable::SetUp() {
    if (GetParam() == Backend::sqlite) {
        place_ = dir_.path() + "/state.db";
        return;
    }
    std::string why;
    auto* server = velmora::testing::PostgresServer::shared(&why);
    if (server == nullptr) GTEST_SKIP() << why;
    place_ = server->freshDatabase();
}

std::unique_ptr<Storage> StorageTable::open(Clock clock, StorageLimits limits) {
    return openStorage(place_, clock ? clock : Clock(systemClockMs), limits);
}

void StorageTable::execute(const std::string& sql) {
    if (GetParam() == Backend::sqlite) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(place_.c_str(), &db), SQLITE_OK);
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << sql;
        return;
    }
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(place_.c_str()), PQfinish);
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), PQclear);
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(c.get());
}

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

namespace {

const auto all = [](const Message&) { return true; };

auto first(int n) {
    return [n, taken = 0](const Message&) mutable { return taken++ < n; };
}

TEST_P(StorageTable, EverythingSurvivesReopening) {
    {
        auto s = open();
        s->reportPresence("team", "app", "anna", "AWAY", 3);
        s->queueMessage("bob", "anna", "one");
        s->queueMessage("bob", "anna", "two");
        s->writeValue("team", "tag", "key", R"({"a":1})");
        // One message fetched before the restart stays fetched.
        s->takeMessages("bob", first(1));
    }
    auto s = open();
    const auto users = s->users("team", "app", false);
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].user, "anna");
    EXPECT_EQ(users[0].status, "AWAY");
    const auto messages = s->takeMessages("bob", all);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "two");
    EXPECT_EQ(s->readValue("team", "tag", "key"), R"({"a":1})");
    // Ids keep rising across the restart, even after the newest message was removed.
    EXPECT_GT(s->queueMessage("bob", "anna", "three"), messages[0].id);
}

TEST_P(StorageTable, TextsAreKeptByteForByteWhateverTheirLength) {
    auto s = open();
    const std::string odd("a\0b\xFF", 4);
    s->writeValue(odd, "", odd, odd);
    EXPECT_EQ(s->readValue(odd, "", odd), odd);
    EXPECT_EQ(s->readValue(std::string("a", 1), "", odd), std::nullopt);
    EXPECT_EQ(s->readValue("", "", ""), std::nullopt);
    s->writeValue("", "", "", "");
    EXPECT_EQ(s->readValue("", "", ""), "");
    // Keys that only differ in where one text ends and the next begins are different keys.
    s->writeValue("ab", "c", "", "1");
    s->writeValue("a", "bc", "", "2");
    EXPECT_EQ(s->readValue("ab", "c", ""), "1");
    EXPECT_EQ(s->readValue("a", "bc", ""), "2");
    // Names far longer than an index entry may be.
    const std::string longName(20000, 'n');
    s->writeValue(longName, longName, longName, "v");
    EXPECT_EQ(s->readValue(longName, longName, longName), "v");
    s->reportPresence(longName, longName, longName, "ON", 3);
    EXPECT_EQ(s->users(longName, longName, true).size(), 1u);
    s->queueMessage(longName, odd, odd);
    const auto got = s->takeMessages(longName, all);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sender, odd);
    EXPECT_EQ(got[0].text, odd);
}

TEST_P(StorageTable, AcceptStopsTheHandoverAndKeepsTheRestInOrder) {
    auto s = open();
    for (int i = 0; i < 5; ++i) s->queueMessage("r", "s", std::to_string(i));
    auto firstTwo = s->takeMessages("r", [](const Message& m) { return m.text != "2"; });
    ASSERT_EQ(firstTwo.size(), 2u);
    EXPECT_EQ(s->queuedMessages("r"), 3u);
    auto rest = s->takeMessages("r", all);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0].text, "2");
    // A long queue is handed over in order past any internal batch.
    for (int i = 0; i < 300; ++i) s->queueMessage("long", "s", std::to_string(i));
    const auto part = s->takeMessages("long", first(250));
    ASSERT_EQ(part.size(), 250u);
    for (int i = 0; i < 250; ++i) EXPECT_EQ(part[i].text, std::to_string(i));
    EXPECT_TRUE(std::is_sorted(part.begin(), part.end(), [](auto& a, auto& b) { return a.id < b.id; }));
    EXPECT_EQ(s->takeMessages("long", all).size(), 50u);
    EXPECT_EQ(s->recipientUsage("long"), 0);
}

// Concurrent fetchers of one recipient on two storages of one database, while senders keep
// queueing: every message is handed to exactly one fetch.
TEST_P(StorageTable, ConcurrentFetchesThroughTwoStoragesNeitherLoseNorDuplicate) {
    auto a = open();
    auto b = open();
    constexpr int kSenders = 4, kPerSender = 150;
    std::atomic<int> sendersDone{0};
    std::mutex mutex;
    std::multiset<std::string> received;
    std::set<std::int64_t> ids;
    auto fetcher = [&](Storage& s) {
        while (true) {
            const bool last = sendersDone == kSenders;
            auto got = s.takeMessages("r", first(7));
            std::lock_guard lock(mutex);
            for (auto& m : got) {
                received.insert(m.text);
                ids.insert(m.id);
            }
            if (last && got.empty()) return;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(fetcher, std::ref(i % 2 ? *a : *b));
    for (int t = 0; t < kSenders; ++t) {
        threads.emplace_back([&, t] {
            Storage& s = t % 2 ? *a : *b;
            for (int i = 0; i < kPerSender; ++i) s.queueMessage("r", "s", std::to_string(t) + ":" + std::to_string(i));
            ++sendersDone;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received.size(), std::size_t{kSenders * kPerSender});
    EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), received.size()) << "a duplicate";
    EXPECT_EQ(ids.size(), received.size()) << "two messages with one id";
    EXPECT_EQ(a->recipientUsage("r"), 0);
}

// Senders on two storages race for the last room under one recipient's quota and one
// team's: exactly as many changes are taken as fit, and the usage counts exactly them.
TEST_P(StorageTable, QuotasStayExactUnderConcurrentChangesThroughTwoStorages) {
    constexpr int kFit = 40;
    const StorageLimits limits{.recipientQuota = kFit * (kRecordOverhead + 2),
                               .teamQuota = kFit * (kRecordOverhead + 4),
                               .senderSharePercent = 100};
    auto a = open({}, limits);
    auto b = open({}, limits);
    std::atomic<int> sent{0}, written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Storage& s = t % 2 ? *a : *b;
            for (int i = 0; i < 25; ++i) {
                try {
                    s.queueMessage("r", "s", "x");
                    ++sent;
                } catch (const RefusedError&) {
                }
                try {
                    // Each a new key: tag "g", a 2-byte key and a 1-byte value.
                    s.writeValue("t", "g", std::string{static_cast<char>('a' + t), static_cast<char>('a' + i)}, "v");
                    ++written;
                } catch (const RefusedError&) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sent, kFit);
    EXPECT_EQ(a->queuedMessages("r"), std::size_t{kFit});
    EXPECT_EQ(b->recipientUsage("r"), kFit * (kRecordOverhead + 2));
    EXPECT_EQ(written, kFit);
    EXPECT_EQ(a->teamUsage("t"), kFit * (kRecordOverhead + 4));
}

// Fetches give room back while sends on two storages compete for it, and the clock runs
// fast enough that every call may fold the usage kept aside: a queue never holds more than
// its quota, and once it is empty every count is zero again.
TEST_P(StorageTable, RoomGivenBackBySendsAndFetchesIsCountedOnceUnderLoad) {
    constexpr int kFit = 12, kTries = 150;
    const StorageLimits limits{.recipientQuota = kFit * (kRecordOverhead + 2), .senderSharePercent = 100};
    const auto fast = [now = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000)] {
        return now->fetch_add(1000);
    };
    auto a = open(fast, limits);
    auto b = open(fast, limits);
    std::atomic<int> sent{0}, received{0}, sendersDone{0};
    std::atomic<std::size_t> mostQueued{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Storage& s = t % 2 ? *a : *b;
            const std::string sender(1, static_cast<char>('a' + t));
            for (int i = 0; i < kTries; ++i) {
                try {
                    s.queueMessage("r", sender, "x");
                    ++sent;
                } catch (const RefusedError&) {
                }
            }
            ++sendersDone;
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            Storage& s = t % 2 ? *a : *b;
            while (true) {
                const bool last = sendersDone == 4;
                const std::size_t got = s.takeMessages("r", first(3)).size();
                received += static_cast<int>(got);
                if (last && got == 0) return;
            }
        });
    }
    threads.emplace_back([&] {
        while (sendersDone < 4) {
            const std::size_t queued = a->queuedMessages("r");
            for (std::size_t most = mostQueued; queued > most && !mostQueued.compare_exchange_weak(most, queued);) {
            }
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_LE(mostQueued, std::size_t{kFit});
    EXPECT_GT(sent, kFit) << "no room was given back while sending";
    EXPECT_EQ(received, sent);
    EXPECT_EQ(b->recipientUsage("r"), 0);
    for (const char* sender : {"a", "b", "c", "d"}) {
        EXPECT_EQ(a->senderUsage(sender), 0) << sender;
        EXPECT_EQ(b->senderUsage(sender, "r"), 0) << sender;
    }
    EXPECT_EQ(a->messagesWaiting(), 0);
}

// Changes from many threads at once are committed together: a change refused in the
// middle of a group leaves the others standing, every quota counts the group's earlier
// changes, a message id repeated within one group is stored once, and an id whose send was
// refused is not remembered (a later try is stored, not answered as a duplicate).
TEST_P(StorageTable, ChangesCommittedTogetherKeepTheirOwnOutcomes) {
    constexpr int kThreads = 8, kRounds = 50, kFit = 60;
    const std::int64_t record = kRecordOverhead + 2;  // sender "s" and a 1-byte text
    const StorageLimits limits{.recipientQuota = kFit * record, .senderSharePercent = 100};
    std::atomic<int> full{0};
    std::mutex mutex;
    std::map<std::string, int> storedOnce;  // by id: sends stored to a recipient that fills up
    std::set<std::string> answeredDuplicate, refusedOnce;
    std::set<std::int64_t> numbersOnce;                       // the message numbers they were answered with
    std::vector<std::vector<std::int64_t>> numbersOwn(kThreads);  // of each thread's own sends, in order
    {
        auto s = open({}, limits);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    numbersOwn[t].push_back(s->queueMessage("own" + std::to_string(t), "s",
                                                            std::string(1, static_cast<char>('A' + i % 26))));
                    try {
                        s->queueMessage("full", "s", "x");
                        ++full;
                    } catch (const RefusedError&) {
                    }
                    s->queueMessageOnce("dup", "s", "d", "id-" + std::to_string(i));
                    // Two threads send each id: more ids than fit.
                    const std::string id = "f-" + std::to_string((i * kThreads + t) / 2);
                    try {
                        const auto queued = s->queueMessageOnce("fullonce", "s", "x", id);
                        std::lock_guard lock(mutex);
                        if (queued.duplicate) {
                            answeredDuplicate.insert(id);
                        } else {
                            ++storedOnce[id];
                            numbersOnce.insert(queued.id);
                        }
                    } catch (const RefusedError&) {
                        std::lock_guard lock(mutex);
                        refusedOnce.insert(id);
                    }
                    s->writeValue("team", "tag", "k" + std::to_string(t), std::to_string(i));
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(full, kFit);
    auto again = open({}, limits);  // what was committed, read back as a restarted service would
    EXPECT_EQ(again->queuedMessages("full"), std::size_t{kFit});
    EXPECT_EQ(again->recipientUsage("full"), kFit * record);
    EXPECT_EQ(again->queuedMessages("dup"), std::size_t{kRounds});
    EXPECT_EQ(again->queuedMessages("fullonce"), storedOnce.size());
    EXPECT_EQ(static_cast<int>(storedOnce.size()), kFit);
    for (const auto& [id, times] : storedOnce) EXPECT_EQ(times, 1) << id;
    for (const std::string& id : answeredDuplicate) EXPECT_EQ(storedOnce.count(id), 1u) << id;
    EXPECT_EQ(again->messagesWaiting(), kFit + kRounds + kThreads * kRounds + static_cast<int>(storedOnce.size()));
    for (int t = 0; t < kThreads; ++t) {
        const auto got = again->takeMessages("own" + std::to_string(t), all);
        ASSERT_EQ(got.size(), std::size_t{kRounds});
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(got[i].text, std::string(1, static_cast<char>('A' + i % 26)));
            EXPECT_EQ(got[i].id, numbersOwn[t][i]) << "a send was answered with another message's number";
        }
        EXPECT_EQ(again->readValue("team", "tag", "k" + std::to_string(t)), std::to_string(kRounds - 1));
    }
    // Room again: an id only ever refused is free.
    std::set<std::int64_t> fetchedOnce;
    for (const Message& m : again->takeMessages("fullonce", all)) fetchedOnce.insert(m.id);
    EXPECT_EQ(fetchedOnce, numbersOnce);
    int tried = 0;
    for (const std::string& id : refusedOnce) {
        if (storedOnce.count(id) == 0 && tried++ < kFit) {
            EXPECT_FALSE(again->queueMessageOnce("fullonce", "s", "x", id).duplicate) << id;
        }
    }
    EXPECT_GT(tried, 0);
}

// Sends that do not wait, many in flight from one thread (as an I/O thread makes them),
// between waiting changes and fetches of other threads: each is answered exactly once, with
// the outcome the waiting form gives (stored, a duplicate, refused past the quota) and the
// number of the message it stored.
TEST_P(StorageTable, SendsThatDoNotWaitAreAnsweredOnceEachAsTheWaitingFormsAre) {
    constexpr int kSends = 600, kFit = 400;
    const std::int64_t record = kRecordOverhead + 1 + 3;  // sender "s" and a 3-digit text
    const StorageLimits limits{.recipientQuota = kFit * record, .senderSharePercent = 100};
    auto s = open({}, limits);
    const auto textOf = [](int i) {
        char text[12];
        std::snprintf(text, sizeof text, "%03d", i);
        return std::string(text);
    };
    struct Answer {
        int times = 0;
        bool refused = false;
        bool otherError = false;
        Storage::Queued queued;
    };
    std::vector<Answer> answers(kSends);
    std::mutex mutex;
    std::condition_variable allAnswered;
    int answered = 0;
    std::atomic<bool> sending{true};
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t) {
        others.emplace_back([&, t] {
            for (int i = 0; sending; ++i) {
                s->writeValue("team", "tag", "k" + std::to_string(t), std::to_string(i));
                s->queueMessage("other" + std::to_string(t), "s", "o");
                s->takeMessages("other" + std::to_string(t), all);
            }
        });
    }
    for (int i = 0; i < kSends; ++i) {
        Storage::Send send{"r", "s", textOf(i), std::nullopt};
        // Every fifth send repeats the id of the one before it.
        if (i % 2 == 1) send.messageId = "id-" + std::to_string(i % 5 == 0 ? i - 2 : i);
        s->queueMessageThen(std::move(send), [&, i](const Storage::Send& sent, std::exception_ptr error,
                                                   Storage::Queued queued) noexcept {
            std::lock_guard lock(mutex);
            Answer& a = answers[i];
            ++a.times;
            a.queued = queued;
            EXPECT_EQ(sent.recipient, "r");
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const RefusedError&) {
                    a.refused = true;
                } catch (...) {
                    a.otherError = true;
                }
            }
            if (++answered == kSends) allAnswered.notify_one();
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(allAnswered.wait_for(lock, std::chrono::minutes(2), [&] { return answered == kSends; }));
    }
    sending = false;
    for (auto& t : others) t.join();

    std::map<std::int64_t, std::string> stored;  // by the number each send was answered with
    for (int i = 0; i < kSends; ++i) {
        const Answer& a = answers[i];
        EXPECT_EQ(a.times, 1) << i;
        EXPECT_FALSE(a.otherError) << i;
        if (a.refused) continue;
        const bool repeat = i % 2 == 1 && i % 5 == 0 && !answers[i - 2].refused;
        EXPECT_EQ(a.queued.duplicate, repeat) << i;
        if (a.queued.duplicate) continue;
        EXPECT_TRUE(stored.emplace(a.queued.id, textOf(i)).second) << "two sends answered with one number";
    }
    EXPECT_EQ(stored.size(), std::size_t{kFit});
    std::map<std::int64_t, std::string> got;
    for (const Message& m : s->takeMessages("r", all)) got.emplace(m.id, m.text);
    EXPECT_EQ(got, stored);
}

TEST_P(StorageTable, RecipientQuotaCountsQueuedBytesAndFetchingFreesThem) {
    auto s = open({}, StorageLimits{.recipientQuota = 3 * (kRecordOverhead + 11), .senderSharePercent = 100});
    for (int i = 0; i < 3; ++i) s->queueMessage("r", "s", "0123456789");
    EXPECT_EQ(s->recipientUsage("r"), 3 * (kRecordOverhead + 11));
    EXPECT_THROW(s->queueMessage("r", "s", ""), RefusedError);
    EXPECT_EQ(s->queuedMessages("r"), 3u);
    s->queueMessage("other", "s", "0123456789");  // per recipient
    s->takeMessages("r", first(1));
    EXPECT_EQ(s->recipientUsage("r"), 2 * (kRecordOverhead + 11));
    s->queueMessage("r", "s", "0123456789");
    EXPECT_THROW(s->queueMessage("r", "s", "x"), RefusedError);
}

// One sender fills only its share of a recipient's queue, and only its own quota in all:
// others still get through, and fetching gives the sender its room back. The counts are
// the same when the database is opened again (SQLite counts them anew at every start).
TEST_P(StorageTable, ASenderFillsOnlyItsShareAndItsOwnQuota) {
    constexpr std::int64_t kMessage = kRecordOverhead + 1 + 10;  // sender "s", ten bytes of text
    const StorageLimits limits{.recipientQuota = 1000, .senderSharePercent = 25, .senderQuota = 8 * kMessage};
    {
        auto s = open({}, limits);
        for (int i = 0; i < 3; ++i) s->queueMessage("r", "s", "0123456789");
        EXPECT_THROW(s->queueMessage("r", "s", "0123456789"), RefusedError);  // 4 x 75 > 250
        s->queueMessage("r", "o", "0123456789");                               // another sender
        for (int i = 0; i < 3; ++i) s->queueMessage("r2", "s", "0123456789");
        for (int i = 0; i < 2; ++i) s->queueMessage("r3", "s", "0123456789");
        EXPECT_EQ(s->senderUsage("s"), 8 * kMessage);
        try {
            s->queueMessage("r4", "s", "0123456789");  // a fresh recipient: the sender's own quota
            ADD_FAILURE() << "the sender's quota did not hold";
        } catch (const RefusedError& e) {
            EXPECT_NE(std::string(e.what()).find("sender"), std::string::npos) << e.what();
        }
        EXPECT_EQ(s->messagesWaiting(), 9);
    }
    auto s = open({}, limits);
    EXPECT_EQ(s->senderUsage("s"), 8 * kMessage);
    EXPECT_EQ(s->senderUsage("s", "r"), 3 * kMessage);
    EXPECT_EQ(s->senderUsage("o", "r"), kMessage);
    EXPECT_EQ(s->messagesWaiting(), 9);
    EXPECT_EQ(s->takeMessages("r", all).size(), 4u);
    EXPECT_EQ(s->senderUsage("s", "r"), 0);
    EXPECT_EQ(s->senderUsage("s"), 5 * kMessage);
    EXPECT_EQ(s->messagesWaiting(), 5);
    s->queueMessage("r4", "s", "0123456789");
    s->queueMessage("r", "s", "0123456789");
}

// A database of the first layout (no senders' counts, no count of waiting messages) is
// brought up to date when opened: the counts then match the messages it holds.
TEST_P(StorageTable, ADatabaseOfTheFirstLayoutGetsTheSendersCountsWhenOpened) {
    {
        auto s = open();
        s->queueMessage("r", "s", "one");
        s->queueMessage("r", "s", "two");
        s->queueMessage("q", "s", "three");
        s->queueMessage("r", "o", "four");
    }
    execute("DELETE FROM usage WHERE kind IN (2, 3, 4)");
    execute("UPDATE schema_version SET version = 1");
    auto s = open();
    EXPECT_EQ(s->senderUsage("s"), 3 * (kRecordOverhead + 1) + 3 + 3 + 5);
    EXPECT_EQ(s->senderUsage("s", "r"), 2 * (kRecordOverhead + 1) + 3 + 3);
    EXPECT_EQ(s->senderUsage("o", "r"), kRecordOverhead + 1 + 4);
    EXPECT_EQ(s->messagesWaiting(), 4);
    EXPECT_EQ(s->takeMessages("r", all).size(), 3u);
    EXPECT_EQ(s->senderUsage("s"), kRecordOverhead + 1 + 5);
    EXPECT_EQ(s->messagesWaiting(), 1);
}

TEST_P(StorageTable, TeamQuotaCountsValuesAndPresenceAndReplacingCountsTheDifference) {
    auto s = open({}, StorageLimits{.teamQuota = 1000});
    s->writeValue("t", "g", "k", std::string(500, 'v'));
    s->writeValue("t", "g", "k", std::string(600, 'v'));  // replaces: 600, not 1100
    EXPECT_EQ(s->teamUsage("t"), kRecordOverhead + 2 + 600);
    s->reportPresence("t", "app", "anna", std::string(200, 's'), 3);
    EXPECT_THROW(s->reportPresence("t", "app", "bob", std::string(200, 's'), 3), RefusedError);
    EXPECT_THROW(s->writeValue("t", "g", "k2", std::string(100, 'v')), RefusedError);
    const std::int64_t full = s->teamUsage("t");
    s->reportPresence("t", "app", "anna", std::string(200, 'z'), 5);  // as large: passes, counts nothing
    EXPECT_EQ(s->teamUsage("t"), full);
    EXPECT_EQ(s->users("t", "app", false).at(0).status, std::string(200, 'z'));
    s->reportPresence("t", "app", "anna", "ON", 3);  // a shorter status frees
    s->writeValue("t", "g", "k2", std::string(100, 'v'));
    s->writeValue("other", "g", "k", std::string(900, 'v'));  // per team
    EXPECT_EQ(s->readValue("t", "g", "k2"), std::string(100, 'v'));
}

// Writes and reports of one team from many threads at once share their commits: an entry
// written again within a group counts against the size the group's earlier write left, a
// value and a user of the same names are different entries, and a write refused in the
// middle of a group leaves the others standing. Afterwards the team's usage is exactly
// what its entries hold.
TEST_P(StorageTable, TeamEntriesRewrittenTogetherCountTheirLastSizeOnce) {
    constexpr int kThreads = 8, kRounds = 40;
    const std::int64_t entry = kRecordOverhead + 2;  // "x" and "y", then the content
    // Room for the two shared entries at their largest and one of the large ones below.
    const StorageLimits limits{.teamQuota = 2 * (entry + 60) + entry + 400};
    auto s = open({}, limits);
    std::atomic<int> largeWritten{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const auto size = static_cast<std::size_t>(1 + (t * 7 + i * 13) % 60);
                try {
                    s->writeValue("t", "x", "y", std::string(size, 'v'));
                    s->reportPresence("t", "x", "y", std::string(61 - size, 's'), 3);
                } catch (const RefusedError& e) {
                    ADD_FAILURE() << "counted too high: " << e.what();
                }
                if (i % 10 == t % 10) {
                    try {
                        // Tag "b", a 3-digit key and 396 bytes: 400 bytes besides the overhead.
                        char key[4];
                        std::snprintf(key, sizeof key, "%03d", t * kRounds + i);
                        s->writeValue("t", "b", key, std::string(396, 'b'));
                        ++largeWritten;
                    } catch (const RefusedError&) {
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(largeWritten, 1);
    const std::int64_t value = entry + static_cast<std::int64_t>(s->readValue("t", "x", "y").value().size());
    const auto users = s->users("t", "x", false);
    ASSERT_EQ(users.size(), 1u);
    const std::int64_t status = entry + static_cast<std::int64_t>(users[0].status.size());
    EXPECT_EQ(s->teamUsage("t"), value + status + kRecordOverhead + 400);
    EXPECT_EQ(open({}, limits)->teamUsage("t"), value + status + kRecordOverhead + 400);
}

TEST_P(StorageTable, UsageIsTheSameWhenOpenedAgain) {
    std::int64_t recipient = 0, team = 0;
    {
        auto s = open();
        s->queueMessage("r", "s", "text");
        s->writeValue("t", "g", "k", "1");
        s->reportPresence("t", "app", "u", "ON", 3);
        recipient = s->recipientUsage("r");
        team = s->teamUsage("t");
    }
    auto s = open();
    EXPECT_EQ(s->recipientUsage("r"), recipient);
    EXPECT_EQ(s->teamUsage("t"), team);
}

TEST_P(StorageTable, RefusedChangesRollBackAndReadsGoOn) {
    auto s = open();
    s->queueMessage("r", "s", "kept");
    s->writeValue("t", "g", "k", "1");
    s->refuseChanges();
    EXPECT_THROW(s->takeMessages("r", all), RefusedError);
    EXPECT_THROW(s->queueMessage("r", "s", "x"), RefusedError);
    EXPECT_THROW(s->writeValue("t", "g", "k", "2"), RefusedError);
    EXPECT_THROW(s->reportPresence("t", "app", "u", "ON", 3), RefusedError);
    EXPECT_EQ(s->queuedMessages("r"), 1u);
    EXPECT_EQ(s->readValue("t", "g", "k"), "1");
    EXPECT_TRUE(s->users("t", "app", false).empty());
}

TEST_P(StorageTable, PresenceListsTheMostRecentFirstAndExpires) {
    std::atomic<std::int64_t> now{1'700'000'000'000};
    const StorageLimits limits{.presenceExpiryMs = 60'000};
    auto s = open([&] { return now.load(); }, limits);
    auto other = open([&] { return now.load(); }, limits);  // a second service sees the same
    s->reportPresence("t", "app", "anna", "ON", 10);  // online for 20 s
    now += 1000;
    other->reportPresence("t", "app", "bob", "AWAY", 3600);
    const auto names = [](const std::vector<UserStatus>& list) {
        std::vector<std::string> out;
        for (const auto& u : list) out.push_back(u.user + "=" + u.status);
        return out;
    };
    EXPECT_EQ(names(s->users("t", "app", false)), (std::vector<std::string>{"bob=AWAY", "anna=ON"}));
    EXPECT_EQ(names(other->users("t", "app", false, [](const UserStatus&) { return false; })), std::vector<std::string>{});
    now += 30'000;  // anna's window is over, bob's is not
    EXPECT_EQ(names(other->users("t", "app", true)), (std::vector<std::string>{"bob=AWAY"}));
    EXPECT_EQ(names(other->users("t", "app", false)), (std::vector<std::string>{"bob=AWAY", "anna=ON"}));
    now += 60'000;  // and anna's expiry too: she leaves the list, and the database
    EXPECT_EQ(names(s->users("t", "app", false)), (std::vector<std::string>{"bob=AWAY"}));
    s->reportPresence("t", "app", "bob", "BUSY", 3600);  // a status as long: replaced, counted once
    EXPECT_EQ(names(other->users("t", "app", false)), (std::vector<std::string>{"bob=BUSY"}));
    EXPECT_EQ(s->teamUsage("t"), kRecordOverhead + 3 + 3 + 4);
}

TEST_P(StorageTable, HealthyAndCountsEveryWaitingMessage) {
    auto s = open();
    EXPECT_TRUE(s->healthy());
    EXPECT_EQ(s->messagesWaiting(), 0);
    s->queueMessage("a", "s", "1");
    s->queueMessage("b", "s", "2");
    s->queueMessage("b", "s", "3");
    EXPECT_EQ(s->messagesWaiting(), 3);
    s->takeMessages("b", first(1));
    EXPECT_EQ(open()->messagesWaiting(), 2);
}

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    Clock clock() const {
        return [now = now] { return now->load(); };
    }
    void advance(std::int64_t ms) const { *now += ms; }
};

const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "fedcba9876543210fedcba9876543210";
const std::string kAnn = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";  // consumers
const std::string kBen = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::vector<std::string> texts(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const Message& m : messages) out.push_back(m.text);
    return out;
}

TEST_P(StorageTable, ARepeatedMessageIdStoresNothingWhileRemembered) {
    ManualClock time;
    auto s = open(time.clock());
    const auto first = s->queueMessageOnce("bob", "anna", "hello", kIdA);
    EXPECT_FALSE(first.duplicate);
    EXPECT_GT(first.id, 0);
    EXPECT_TRUE(s->queueMessageOnce("bob", "anna", "hello", kIdA).duplicate);
    // The id is the sender's: another sender, or another id, is another message.
    EXPECT_FALSE(s->queueMessageOnce("bob", "carl", "hello", kIdA).duplicate);
    EXPECT_FALSE(s->queueMessageOnce("bob", "anna", "hello", kIdB).duplicate);
    EXPECT_EQ(s->queuedMessages("bob"), 3u);
    EXPECT_EQ(s->messagesWaiting(), 3);

    // Remembered through a second service on the same database, and after the message has
    // left the queue, for the window from then.
    auto other = open(time.clock());
    EXPECT_TRUE(other->queueMessageOnce("bob", "anna", "hello", kIdA).duplicate);
    time.advance(kSentIdWindowMs + 1000);  // longer than the window: the message still waits
    EXPECT_TRUE(s->queueMessageOnce("bob", "anna", "hello", kIdA).duplicate);
    EXPECT_EQ(s->takeMessages("bob", all).size(), 3u);
    time.advance(kSentIdWindowMs - 1000);
    EXPECT_TRUE(s->queueMessageOnce("bob", "anna", "hello", kIdA).duplicate);
    EXPECT_EQ(s->queuedMessages("bob"), 0u);
    time.advance(2000);
    EXPECT_FALSE(s->queueMessageOnce("bob", "anna", "hello again", kIdA).duplicate);
    EXPECT_EQ(texts(s->takeMessages("bob", all)), std::vector<std::string>{"hello again"});
}

TEST_P(StorageTable, ARefusedSendLeavesItsIdFree) {
    StorageLimits limits;
    limits.recipientQuota = kRecordOverhead + 10;
    limits.senderSharePercent = 100;
    auto s = open({}, limits);
    EXPECT_THROW(s->queueMessageOnce("bob", "anna", std::string(100, 'x'), kIdA), RefusedError);
    EXPECT_FALSE(s->queueMessageOnce("bob", "anna", "ok", kIdA).duplicate);
}

TEST_P(StorageTable, LeasedMessagesStayUntilAcknowledgedAndComeAgainToTheirConsumer) {
    ManualClock time;
    auto s = open(time.clock());
    for (const char* t : {"one", "two", "three"}) s->queueMessage("bob", "anna", t);
    const auto leased = s->leaseMessages("bob", kAnn, {}, 2, all);
    ASSERT_EQ(texts(leased), (std::vector<std::string>{"one", "two"}));
    // The reply was lost: the same consumer gets the same messages, with the same ids, and
    // then the next one.
    const auto again = s->leaseMessages("bob", kAnn, {}, 1000, all);
    ASSERT_EQ(texts(again), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(again[0].id, leased[0].id);
    EXPECT_EQ(again[1].id, leased[1].id);
    // Another consumer and a classic fetch pass leased messages by.
    EXPECT_TRUE(s->leaseMessages("bob", kBen, {}, 1000, all).empty());
    EXPECT_TRUE(s->takeMessages("bob", all).empty());
    EXPECT_EQ(s->queuedMessages("bob"), 3u);
    // Acknowledging removes exactly what this consumer holds; ids it does not hold (another
    // consumer's, unknown ones) are ignored.
    s->queueMessage("bob", "anna", "four");
    const auto bens = s->leaseMessages("bob", kBen, {}, 1000, all);
    ASSERT_EQ(texts(bens), std::vector<std::string>{"four"});
    const auto rest = s->leaseMessages("bob", kAnn, {again[0].id, again[1].id, bens[0].id, 999999}, 1000, all);
    EXPECT_EQ(texts(rest), std::vector<std::string>{"three"});
    EXPECT_EQ(s->queuedMessages("bob"), 2u);
    EXPECT_EQ(s->messagesWaiting(), 2);
    // limit 0 only acknowledges.
    EXPECT_TRUE(s->leaseMessages("bob", kAnn, {rest[0].id}, 0, all).empty());
    EXPECT_TRUE(s->leaseMessages("bob", kBen, {bens[0].id}, 0, all).empty());
    EXPECT_EQ(s->queuedMessages("bob"), 0u);
    EXPECT_EQ(s->recipientUsage("bob"), 0);
    EXPECT_EQ(s->senderUsage("anna"), 0);
    EXPECT_EQ(s->messagesWaiting(), 0);
}

TEST_P(StorageTable, AnExpiredLeaseFreesItsMessagesAndAFetchRenewsItsLeases) {
    ManualClock time;
    auto s = open(time.clock());
    s->queueMessage("bob", "anna", "one");
    s->queueMessage("bob", "anna", "two");
    ASSERT_EQ(s->leaseMessages("bob", kAnn, {}, 1, all).size(), 1u);
    time.advance(kLeaseMs - 1000);
    // A fetch of the consumer renews its lease of "one" (though it asks for nothing).
    EXPECT_TRUE(s->leaseMessages("bob", kAnn, {}, 0, all).empty());
    time.advance(2000);
    EXPECT_EQ(texts(s->leaseMessages("bob", kBen, {}, 1000, all)), std::vector<std::string>{"two"});
    time.advance(kLeaseMs + 1);
    // Both leases ended: the consumer that died gives its message to the next fetch.
    EXPECT_EQ(texts(s->takeMessages("bob", all)), (std::vector<std::string>{"one", "two"}));
}

TEST_P(StorageTable, LeasingStopsWhereAcceptStops) {
    auto s = open();
    for (int i = 0; i < 5; ++i) s->queueMessage("r", "s", std::to_string(i));
    const auto got = s->leaseMessages("r", kAnn, {}, 1000, [](const Message& m) { return m.text != "3"; });
    EXPECT_EQ(texts(got), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(texts(s->leaseMessages("r", kBen, {}, 1000, all)), (std::vector<std::string>{"3", "4"}));
}

TEST_P(StorageTable, ADatabaseOfTheSecondLayoutGetsLeasesAndMessageIds) {
    {
        auto s = open();
        s->queueMessage("r", "s", "one");
    }
    if (GetParam() == Backend::sqlite) {
        execute("DROP TABLE sent_ids; ALTER TABLE messages DROP COLUMN lease_consumer;"
                " ALTER TABLE messages DROP COLUMN lease_until_ms; UPDATE schema_version SET version = 2");
    } else {
        execute("DROP TABLE sent_ids; ALTER TABLE messages DROP COLUMN lease_consumer, DROP COLUMN lease_until_ms;"
                " UPDATE schema_version SET version = 2");
    }
    auto s = open();
    EXPECT_EQ(texts(s->leaseMessages("r", kAnn, {}, 1000, all)), std::vector<std::string>{"one"});
    EXPECT_FALSE(s->queueMessageOnce("r", "s", "two", kIdA).duplicate);
    EXPECT_TRUE(s->queueMessageOnce("r", "s", "two", kIdA).duplicate);
}

TEST_P(StorageTable, ASchemaNewerThanThisBuildIsNotOpened) {
    open();
    execute("UPDATE schema_version SET version = " + std::to_string(kSchemaVersion + 1));
    try {
        open();
        FAIL() << "opened";
    } catch (const StorageError& e) {
        EXPECT_NE(std::string(e.what()).find("schema version"), std::string::npos) << e.what();
    }
    execute("UPDATE schema_version SET version = " + std::to_string(kSchemaVersion));
    EXPECT_NO_THROW(open());
}

}  // namespace
}  // namespace velmora::service
