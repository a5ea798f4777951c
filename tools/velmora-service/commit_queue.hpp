#pragma once
// Changes committed in groups, for a store whose cost is the commit (a flush to disk): a
// change waits in a queue, and one of the threads waiting (the leader) commits every change
// queued so far at once; every change of the group returns after that commit. While one
// group is committed the next one gathers, so many changes share one flush.

#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmora::service {

// What a queued change carries for the queue. Its thread sleeps on `woken` until its group
// is done or it is handed the leader's part for the next group: one wake-up per change,
// given under the queue's lock (so the change, on its thread's stack, outlives it).
struct QueuedChange {
    bool done = false;  // its group was committed or given up
    bool lead = false;  // its thread commits the next group
    std::condition_variable woken;
};

// `Change` derives from QueuedChange.
template <class Change>
class CommitQueue {
public:
    // Queues `change` and returns once its group is done. `commitGroup(group)` is the
    // leader's part: it commits the group (`const std::vector<Change*>&`, in the order the
    // changes came) and leaves each change's outcome inside it; it must not throw.
    template <class CommitGroup>
    void submit(Change& change, CommitGroup&& commitGroup) {
        std::unique_lock queue(mutex_);
        queue_.push_back(&change);
        if (leading_) {
            change.woken.wait(queue, [&] { return change.done || change.lead; });
            if (change.done) return;
        }
        // This thread commits every change queued so far, its own among them, while the
        // next group gathers behind it; then it hands the leader's part to the first of
        // that group.
        leading_ = true;
        std::vector<Change*> group;
        group.swap(queue_);
        queue.unlock();
        commitGroup(static_cast<const std::vector<Change*>&>(group));
        queue.lock();
        for (Change* g : group) {
            g->done = true;
            if (g != &change) g->woken.notify_one();
        }
        if (queue_.empty()) {
            leading_ = false;
        } else {
            queue_.front()->lead = true;
            queue_.front()->woken.notify_one();
        }
    }

private:
    std::mutex mutex_;
    std::vector<Change*> queue_;
    bool leading_ = false;  // a leader is committing a group
};

}  // namespace velmora::service
