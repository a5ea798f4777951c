#pragma once
// The PostgreSQL store's listener: one connection per service that LISTENs on the channel
// every send notifies in its transaction, and tells the service whose queue grew.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "postgres_storage.hpp"

namespace velmora::service {

class PostgresStorage::Listener {
public:
    // Starts its thread at once. `wake` gets each recipient named by a notification,
    // `wakeAll` the ones that name none ("*") and every reconnection after a lost
    // connection (notifications sent meanwhile are lost, so every waiter looks again).
    Listener(std::string uri, Wake wake, std::function<void()> wakeAll, Log log);
    ~Listener();  // stops the thread
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    static constexpr const char* kChannel = "velmora_messages";

private:
    void loop();

    std::string uri_;
    Wake wake_;
    std::function<void()> wakeAll_;
    Log log_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace velmora::service
