#pragma once
// FIFO mutex for coroutines on the event-loop thread. unlock hands the lock straight to the oldest
// waiter, so a newcomer never overtakes a waiter.
#include "core/wait_queue.hpp"

namespace ns {

class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    awaitable<void> lock();  // a cancelled wait does not take the lock
    awaitable<Guard> scoped_lock();
    void unlock();
    bool locked() const { return locked_; }

private:
    bool locked_ = false;
    WaitQueue waiters_;
};

}  // namespace ns
