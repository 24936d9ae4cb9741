/*
 * Runs submitted callables on detached threads that share one Shared record through shared_ptr
 * copies, so the record outlives the Runtime. The pool grows when no idle thread can take new work
 * and shrinks when a thread stays idle past idle_timeout. One timer thread, started on first need,
 * moves due delayed callables into the same queue. A single mutex guards all of it. Destruction
 * only sets stopping and wakes every thread; none is joined.
 */
#include "window_shell/runtime.hpp"

#include <thread>

namespace ws {

struct Runtime::Shared {
    std::chrono::milliseconds idle_timeout;
    mutable std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<std::function<void()>> queue;
    std::size_t workers = 0;
    std::size_t idle = 0;
    bool stopping = false;

    std::condition_variable timer_changed;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
    bool timer_running = false;

    static void run_guarded(std::function<void()>& task) {
        try {
            task();
        } catch (...) {
        }
    }

    static void worker(std::shared_ptr<Shared> self) {
        std::unique_lock lock(self->mutex);
        for (;;) {
            ++self->idle;
            // idle counts this thread while it waits, so push_locked can hand work to it. wait_for
            // returns false only when the timeout passed with the predicate still false.
            bool woke = self->work_ready.wait_for(lock, self->idle_timeout,
                                                  [&] { return self->stopping || !self->queue.empty(); });
            --self->idle;
            // A timed-out thread facing an empty queue exits to shrink the pool. Once stopping is
            // set, workers leave even if tasks are still queued.
            if (self->stopping || (!woke && self->queue.empty())) break;
            auto task = std::move(self->queue.front());
            self->queue.pop_front();
            lock.unlock();
            run_guarded(task);
            // Destroys the callable and its captures before relocking, so a capture destructor
            // that calls spawn does not block on the mutex this thread would hold.
            task = nullptr;
            lock.lock();
        }
        --self->workers;
    }

    static void timer_loop(std::shared_ptr<Shared> self) {
        std::unique_lock lock(self->mutex);
        while (!self->stopping) {
            if (self->timers.empty()) {
                self->timer_changed.wait(lock);
                continue;
            }
            auto due = self->timers.begin()->first;
            if (std::chrono::steady_clock::now() < due) {
                // spawn_after notifies timer_changed, so a timer added during this wait that falls
                // due earlier is rechecked.
                self->timer_changed.wait_until(lock, due);
                continue;
            }
            auto task = std::move(self->timers.begin()->second);
            self->timers.erase(self->timers.begin());
            push_locked(self, std::move(task));
        }
        self->timer_running = false;
    }

    static void push_locked(const std::shared_ptr<Shared>& self, std::function<void()> task) {
        self->queue.push_back(std::move(task));
        // A worker that is idle now takes it; otherwise the pool grows, so queued work never
        // waits behind a blocked task.
        if (self->idle >= self->queue.size()) {
            // For example, with idle 1 and the queue now at 1, the idle worker is woken. With idle
            // 1 and the queue at 2 (an earlier task not yet taken), a new thread starts.
            self->work_ready.notify_one();
        } else {
            ++self->workers;
            std::thread(worker, self).detach();
        }
    }
};

Runtime::Runtime(std::chrono::milliseconds idle_timeout) : shared_(std::make_shared<Shared>()) {
    shared_->idle_timeout = idle_timeout;
}

Runtime::~Runtime() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->work_ready.notify_all();
    shared_->timer_changed.notify_all();
}

void Runtime::spawn(std::function<void()> task) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    Shared::push_locked(shared_, std::move(task));
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    // timer_running limits the timer thread to at most one at a time.
    if (!shared_->timer_running) {
        shared_->timer_running = true;
        std::thread(Shared::timer_loop, shared_).detach();
    }
    shared_->timer_changed.notify_all();
}

std::size_t Runtime::worker_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->workers;
}

} // namespace ws
