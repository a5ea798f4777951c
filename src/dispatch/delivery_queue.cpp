// The delivery thread: takes posted completions in batches and runs them one after another.

#include "dispatch/delivery_queue.hpp"

namespace velmora::detail {

// Shutting down here means any items still queued are dropped unrun, and the thread is joined
// before the members go away.
DeliveryQueue::~DeliveryQueue() { shutdown(); }

namespace {
// The innermost live Batch on this thread. Batches nest, and each one puts back the one outside it
// when it ends.
thread_local DeliveryQueue::Batch* currentBatch = nullptr;

// Set by the delivery thread itself, so asking needs no synchronisation with its start.
thread_local const DeliveryQueue* runningQueue = nullptr;
}  // namespace

DeliveryQueue::Batch::Batch(DeliveryQueue& queue) : queue_(queue), outer_(currentBatch) {
    currentBatch = this;
}

DeliveryQueue::Batch::~Batch() {
    currentBatch = outer_;
    // All held items go over under one lock and at most one wake-up. If the queue is already
    // stopping, append drops them.
    if (!held_.empty()) queue_.append(held_);
}

void DeliveryQueue::append(std::deque<std::shared_ptr<Deliverable>>& items) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // the items are released by their holder, unrun
        // The delivery thread is started lazily, by the first post or append.
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
            threadId_ = thread_.get_id();
        }
        for (auto& item : items) items_.push_back(std::move(item));
        if (!sleeper_.takeSleeper()) return;
    }
    sleeper_.wake();
}

void DeliveryQueue::post(std::shared_ptr<Deliverable> item) {
    // Only a Batch on this same queue holds the item. A Batch on another queue leaves it to be
    // posted directly.
    if (Batch* batch = currentBatch; batch != nullptr && &batch->queue_ == this) {
        batch->held_.push_back(std::move(item));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // `item` is released here, unrun
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
            threadId_ = thread_.get_id();
        }
        items_.push_back(std::move(item));
        if (!sleeper_.takeSleeper()) return;  // awake, or already being woken
    }
    sleeper_.wake();
}

bool DeliveryQueue::onDeliveryThread() const noexcept {
    return runningQueue == this;
}

void DeliveryQueue::run() {
    runningQueue = this;
    std::deque<std::shared_ptr<Deliverable>> batch;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            batch.swap(items_);
            // This is marked under the lock so that a poster arriving after the swap finds a
            // sleeper to take and wake.
            if (batch.empty()) sleeper_.goingToSleep();
        }
        if (batch.empty()) {
            sleeper_.sleep();
            continue;
        }
        while (!batch.empty()) {
            batch.front()->deliver();
            batch.pop_front();
            // Checking between items lets shutdown() finish the current item and drop the rest of
            // the run.
            if (stopFlag_.load(std::memory_order_relaxed)) break;
        }
        batch.clear();
        if (afterItems_ != nullptr) afterItems_();
    }
}

void DeliveryQueue::shutdown() {
    std::deque<std::shared_ptr<Deliverable>> dropped;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        stopFlag_.store(true, std::memory_order_relaxed);
        dropped.swap(items_);
        thread = std::move(thread_);
        // A sleeping thread is taken out and woken, so that it sees stopping_ and returns.
        sleeper_.takeSleeper();
    }
    sleeper_.wake();
    if (thread.joinable()) {
        // The delivery thread cannot join itself, so it is detached and left to return from run()
        // after its current item.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

}  // namespace velmora::detail
