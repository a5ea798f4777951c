/*
 * Keeps one connection LISTENing on the store's channel from a background thread and turns each
 * notification into a call of `wake` or `wakeAll`. The constructor starts the thread and the
 * destructor sets `stopping_` and joins it. Every wait lasts at most kPollMs, so the flag is seen
 * within that time. A failed connect or LISTEN leads to a pause and a new attempt. Each successful
 * reconnection first wakes every waiter.
 */
#include "postgres_listener.hpp"

#include <poll.h>

#include <chrono>
#include <memory>

#include <libpq-fe.h>

namespace velmora::service {

namespace {

// How often the thread looks at its stop flag while nothing arrives, and how long it waits
// between attempts to reach a lost database.
constexpr int kPollMs = 200;
constexpr auto kReconnectPause = std::chrono::milliseconds(500);

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The recipient of a payload written as hex; false for anything else.
bool unhex(const char* text, std::string& out) {
    out.clear();
    // Reads two characters per byte, so "4a" gives 4*16+10 = 74. With an odd length, p[1] is the
    // terminator, which gives -1 and so false. An empty payload gives true with an empty
    // recipient.
    for (const char* p = text; *p != '\0'; p += 2) {
        const int hi = hexValue(p[0]);
        const int lo = hi < 0 ? -1 : hexValue(p[1]);
        if (lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

}  // namespace

PostgresStorage::Listener::Listener(std::string uri, Wake wake, std::function<void()> wakeAll, Log log)
    : uri_(std::move(uri)), wake_(std::move(wake)), wakeAll_(std::move(wakeAll)), log_(std::move(log)) {
    thread_ = std::thread([this] { loop(); });
}

PostgresStorage::Listener::~Listener() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void PostgresStorage::Listener::loop() {
    bool everConnected = false;
    bool reportedLoss = false;
    std::string recipient;
    while (!stopping_) {
        const char* const keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
        const char* const values[] = {"5", "velmora-service listener", uri_.c_str(), nullptr};
        // The 1 (expand_dbname) lets libpq read the URI passed as dbname as a full connection
        // string.
        Conn conn(PQconnectdbParams(keys, values, 1), PQfinish);
        bool listening = false;
        if (conn && PQstatus(conn.get()) == CONNECTION_OK) {
            // Discards server notices that libpq's default processor would print to stderr.
            PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
            std::unique_ptr<PGresult, decltype(&PQclear)> r(
                PQexec(conn.get(), (std::string("LISTEN ") + kChannel).c_str()), PQclear);
            listening = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
        }
        if (!listening) {
            // The loss is reported once per outage and only after a first success; a throwing log
            // must not end the thread.
            if (everConnected && !reportedLoss && log_) {
                reportedLoss = true;
                try {
                    log_("lost the connection that listens for new messages; held fetches wait for their time");
                } catch (...) {
                }
            }
            // Waits in kPollMs steps (at 0, 200 and 400 ms elapsed), so a stop is still seen
            // quickly.
            for (auto waited = std::chrono::milliseconds(0); waited < kReconnectPause && !stopping_;
                 waited += std::chrono::milliseconds(kPollMs)) {
                ::poll(nullptr, 0, kPollMs);
            }
            continue;
        }
        // Whatever was sent while nobody listened is not coming: every waiter looks again.
        if (everConnected) wakeAll_();
        everConnected = true;
        reportedLoss = false;
        while (!stopping_) {
            pollfd fd{PQsocket(conn.get()), POLLIN, 0};
            const int ready = ::poll(&fd, 1, kPollMs);
            if (ready < 0) continue;
            if (ready == 0) continue;
            // A failed read drops this connection, and the outer loop then reconnects.
            if (PQconsumeInput(conn.get()) == 0 || PQstatus(conn.get()) != CONNECTION_OK) break;
            while (PGnotify* n = PQnotifies(conn.get())) {
                if (unhex(n->extra, recipient)) {
                    wake_(recipient);
                } else {
                    wakeAll_();
                }
                PQfreemem(n);
            }
        }
    }
}

}  // namespace velmora::service
