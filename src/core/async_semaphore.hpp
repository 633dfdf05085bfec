#pragma once
// Counting semaphore for coroutines on the event-loop thread, FIFO among waiters. A permit that is
// released goes straight to the oldest waiter; a wait that is cancelled or times out takes none.
#include <chrono>

#include "core/wait_queue.hpp"

namespace ns {

class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}

    bool try_acquire();
    awaitable<void> acquire();
    // false when the limit passed without a permit
    awaitable<bool> acquire_for(std::chrono::steady_clock::duration limit);
    void release();

    std::size_t available() const { return available_; }
    bool locked() const { return available_ == 0 || !waiters_.empty(); }

private:
    std::size_t available_;
    WaitQueue waiters_;
};

}  // namespace ns
