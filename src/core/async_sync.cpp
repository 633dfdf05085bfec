/*
 * Coroutines get a lock or permit by direct handover: releasing wakes one waiter and leaves the
 * state marked as taken, so the flag is cleared or the counter raised only when there is nobody to
 * wake.
 */
#include "core/async_mutex.hpp"
#include "core/async_semaphore.hpp"
#include "core/errors.hpp"

namespace ns {

awaitable<void> AsyncMutex::lock() {
    if (locked_) {
        // Woken means the lock was handed over; it stays marked as locked.
        const auto r = co_await waiters_.wait();
        if (r != WaitResult::woken) throw_cancelled();
    } else {
        locked_ = true;
    }
    co_return;
}

awaitable<AsyncMutex::Guard> AsyncMutex::scoped_lock() {
    co_await lock();
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    if (!waiters_.notify_one()) locked_ = false;
}

bool AsyncSemaphore::try_acquire() {
    // Also refuses while others are queued, so a newcomer cannot overtake them.
    if (locked()) return false;
    --available_;
    return true;
}

awaitable<void> AsyncSemaphore::acquire() {
    if (try_acquire()) co_return;
    const auto r = co_await waiters_.wait();
    if (r != WaitResult::woken) throw_cancelled();
    co_return;
}

awaitable<bool> AsyncSemaphore::acquire_for(std::chrono::steady_clock::duration limit) {
    if (try_acquire()) co_return true;
    const auto r = co_await waiters_.wait(limit);
    if (r == WaitResult::cancelled) throw_cancelled();
    // Anything but a handover here is the expired limit, and no permit is held then.
    co_return r == WaitResult::woken;
}

void AsyncSemaphore::release() {
    if (!waiters_.notify_one()) ++available_;
}

}  // namespace ns
