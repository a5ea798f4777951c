// The waiting thread: a queue ordered by due time, and a condition variable to sleep on.

#include "client/later.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::detail {

namespace {

class Later {
public:
    using Clock = std::chrono::steady_clock;

    ~Later() {
        // Tasks are taken out under the lock and destroyed only after the join, so what they
        // capture is released with no lock held and the thread never runs any of them.
        std::multimap<Clock::time_point, std::function<void()>> left;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            left.swap(tasks_);
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        // `left` releases what the tasks hold, outside the lock.
    }

    void add(Clock::duration delay, std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            // Once stopping, new tasks are dropped unrun.
            if (stopping_) return;
            tasks_.emplace(Clock::now() + delay, std::move(task));
            // The thread starts on the first add, under the lock, so at most one is ever created.
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        changed_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (tasks_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto first = tasks_.begin();
            if (first->first > Clock::now()) {
                // Wakes at the first due time or when add notifies; the loop rechecks, since a
                // newer task may be due sooner or the wake may be spurious.
                changed_.wait_until(lock, first->first);
                continue;
            }
            std::function<void()> task = std::move(first->second);
            tasks_.erase(first);
            // The task runs unlocked so it may call runLater itself without deadlock.
            lock.unlock();
            try {
                task();
            } catch (...) {
            }
            task = nullptr;  // released outside the lock
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

Later& later() {
    static Later instance;
    return instance;
}

}  // namespace

void runLater(std::chrono::steady_clock::duration delay, std::function<void()> task) {
    later().add(delay, std::move(task));
}

}  // namespace velmora::detail
