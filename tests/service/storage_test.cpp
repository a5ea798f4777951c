// The SQLite store: the shared table (storage_table.cpp), and what only a file has: its
// mode, a file that is no database, the in-memory database.

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "sqlite_storage.hpp"
#include "storage_factory.hpp"
#include "storage_table.hpp"
#include "support/test_server.hpp"

namespace velmora::service {

// Runs the shared storage table on SQLite only.
INSTANTIATE_TEST_SUITE_P(Storage, StorageTable, ::testing::Values(Backend::sqlite), backendName);

namespace {

using velmora::testing::TempDir;

TEST(SqliteStorage, UnopenableDatabaseThrows) {
    // The parent directory does not exist, so the store cannot be created and must throw.
    EXPECT_THROW(SqliteStorage("/nonexistent-dir/x/state.db"), StorageError);
    TempDir dir;
    {
        std::FILE* f = std::fopen((dir.path() + "/garbage.db").c_str(), "w");
        std::fputs("this is not a database, just some text long enough to be read as a header....", f);
        std::fclose(f);
    }
    EXPECT_THROW(SqliteStorage(dir.path() + "/garbage.db"), StorageError);
}

TEST(SqliteStorage, AnythingButAPostgresUriIsAFile) {
    EXPECT_TRUE(isPostgresUri("postgresql://u@h/db"));
    EXPECT_TRUE(isPostgresUri("postgres://h"));
    // A scheme needs both slashes and must start the string; a relative path merely containing one
    // stays a file.
    EXPECT_FALSE(isPostgresUri("postgresql:/x"));
    EXPECT_FALSE(isPostgresUri("./postgresql://x"));
    EXPECT_FALSE(isPostgresUri(":memory:"));
    EXPECT_TRUE(openStorage(":memory:")->healthy());
}

// Fetches and sends from several threads on the one connection of ":memory:".
TEST(SqliteStorage, ConcurrentFetchesOnOneConnectionNeitherLoseNorDuplicate) {
    SqliteStorage s(":memory:");
    constexpr int kSenders = 4, kPerSender = 200;
    std::atomic<int> sendersDone{0};
    std::mutex mutex;
    std::multiset<std::string> received;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            while (true) {
                // Read before the fetch: if all senders had finished before a take began, an empty
                // take means nothing is left to miss.
                const bool last = sendersDone == kSenders;
                // The predicate accepts the first seven messages it is shown (n from 0 to 6), so
                // each take claims a small batch and fetchers overlap the senders.
                auto got = s.takeMessages("r", [n = 0](const Message&) mutable { return n++ < 7; });
                std::lock_guard lock(mutex);
                for (auto& m : got) received.insert(m.text);
                if (last && got.empty()) return;
            }
        });
    }
    for (int t = 0; t < kSenders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerSender; ++i) s.queueMessage("r", "s", std::to_string(t) + ":" + std::to_string(i));
            ++sendersDone;
        });
    }
    for (auto& t : threads) t.join();
    // Four senders of 200 give 800 messages; the set below being as large as the multiset shows
    // none arrived twice.
    EXPECT_EQ(received.size(), std::size_t{kSenders * kPerSender});
    EXPECT_EQ(std::set<std::string>(received.begin(), received.end()).size(), received.size()) << "a duplicate";
}

TEST(SqliteStorage, NewDatabaseFilesAreTheOwnersOnly) {
    TempDir dir;
    const std::string path = dir.path() + "/state.db";
    // Under 022 a plain create gives 0644, so 0600 shows the store narrows the mode itself.
    const mode_t old = ::umask(022);  // as a shell leaves it; the service narrows it itself
    {
        SqliteStorage s(path);
        // A write makes the write-ahead log and shared-memory files exist, so all three get
        // checked.
        s.queueMessage("r", "s", "secret");
        for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }
    }
    ::umask(old);
}

TEST(OnlineWindow, TwiceTheRateInSecondsWithDefaultsAndCap) {
    // 3 gives 2 × 3 × 1000 = 6000 ms; zero and the most negative rate fall back to the default,
    // and the largest is capped before multiplying.
    EXPECT_EQ(onlineWindowMs(3), 6000);
    EXPECT_EQ(onlineWindowMs(0), 2 * kDefaultRefreshRate * 1000);
    EXPECT_EQ(onlineWindowMs(std::numeric_limits<std::int64_t>::min()), 2 * kDefaultRefreshRate * 1000);
    EXPECT_EQ(onlineWindowMs(std::numeric_limits<std::int64_t>::max()), 2 * kMaxRefreshRate * 1000);
}

}  // namespace
}  // namespace velmora::service
