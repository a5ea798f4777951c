#pragma once
// Changes committed in groups, for a store whose cost is the commit (a flush to disk): a
// change waits in a queue, and one thread (the leader) commits every change queued so far
// at once; every change of the group is done after that commit. While one group is
// committed the next one gathers, so many changes share one flush.
//
// A change comes in one of two ways. A waiting change (submit) is made by a thread that
// sleeps until its group is done, and which leads a group itself when no one else is
// committing. A change that does not wait (submitThen) is handed over with what to do once
// its group is done; its thread goes on at once and never leads, so a group of them is led
// by the queue's own thread: the thread that made them (an I/O thread, say) neither sleeps
// through a flush nor is woken once per change.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::service {

// What a queued change carries for the queue. A waiting change's thread sleeps on `woken`
// until its group is done or it is handed the leader's part for the next group: one
// wake-up per change, given under the queue's lock (so the change, on its thread's stack,
// outlives it). A change that does not wait has `finished`, called once its group is done,
// outside the queue's lock, on the thread that led the group; it owns the change from then.
struct QueuedChange {
    bool done = false;  // its group was committed or given up
    bool lead = false;  // its thread commits the next group
    std::condition_variable woken;
    void (*finished)(QueuedChange&) noexcept = nullptr;  // set: the change does not wait
};

// `Change` derives from QueuedChange. `commitGroup(group)` is the leader's part: it commits
// the group (`const std::vector<Change*>&`, in the order the changes came) and leaves each
// change's outcome inside it; it must not throw.
template <class Change>
class CommitQueue {
public:
    template <class CommitGroup>
    explicit CommitQueue(CommitGroup commitGroup) : commitGroup_(std::move(commitGroup)) {}
    // Every change handed over must be done by now; the queue's thread ends.
    ~CommitQueue() {
        {
            std::lock_guard queue(mutex_);
            stopping_ = true;
        }
        ownWake_.notify_one();
        if (own_.joinable()) own_.join();
    }
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;

    // Queues `change` and returns once its group is done.
    void submit(Change& change) {
        std::unique_lock queue(mutex_);
        queue_.push_back(&change);
        if (leading_) {
            change.woken.wait(queue, [&] { return change.done || change.lead; });
            if (change.done) return;
        }
        leading_ = true;
        lead(queue);
        handOn(false);
    }

    // Queues `change` (its `finished` set) and returns at once. Throws only when the queue's
    // own thread cannot be started, and then the change was not queued.
    void submitThen(Change& change) {
        std::unique_lock queue(mutex_);
        if (!own_.joinable()) own_ = std::thread([this] { ownThread(); });
        queue_.push_back(&change);
        if (leading_) return;  // the leader hands on to the queue's thread (see handOn)
        leading_ = true;
        ownTurn_ = true;
        queue.unlock();
        ownWake_.notify_one();
    }

private:
    // Commits every change queued so far, while the next group gathers behind; returns with
    // the lock held, the group's waiting changes done and woken, and those that do not wait
    // given their `finished`.
    void lead(std::unique_lock<std::mutex>& queue) {
        std::vector<Change*> group;
        group.swap(queue_);
        queue.unlock();
        commitGroup_(static_cast<const std::vector<Change*>&>(group));
        // The waiting changes first: once done, their threads may return and take them away.
        const auto then = std::partition(group.begin(), group.end(), [](Change* g) { return g->finished == nullptr; });
        queue.lock();
        for (auto g = group.begin(); g != then; ++g) {
            (*g)->done = true;
            (*g)->woken.notify_one();
        }
        if (then == group.end()) return;
        queue.unlock();
        for (auto g = then; g != group.end(); ++g) {
            (*g)->done = true;
            (*g)->finished(**g);
        }
        queue.lock();
    }

    // Under the lock, after a group: the leader's part goes to the next change's thread, or
    // to the queue's own thread when that change does not wait (`own`: this is the queue's
    // thread, which leads on itself).
    void handOn(bool own) {
        if (queue_.empty()) {
            leading_ = false;
        } else if (queue_.front()->finished == nullptr) {
            queue_.front()->lead = true;
            queue_.front()->woken.notify_one();
        } else if (!own) {
            ownTurn_ = true;
            ownWake_.notify_one();
        }
    }

    void ownThread() {
        std::unique_lock queue(mutex_);
        while (true) {
            ownWake_.wait(queue, [&] { return ownTurn_ || stopping_; });
            if (!ownTurn_) return;
            // Leads while the changes at the head do not wait; a waiting one at the head is
            // handed the part, so that its thread does not sleep behind groups of others.
            do {
                lead(queue);
                handOn(true);
            } while (leading_ && !queue_.empty() && queue_.front()->finished != nullptr);
            ownTurn_ = false;
        }
    }

    const std::function<void(const std::vector<Change*>&)> commitGroup_;
    std::mutex mutex_;
    std::vector<Change*> queue_;
    bool leading_ = false;  // a leader is committing a group, or has been called
    bool ownTurn_ = false;  // the queue's thread is to lead
    bool stopping_ = false;
    std::condition_variable ownWake_;
    std::thread own_;
};

}  // namespace velmora::service
