#pragma once
// The one waiting mechanism under the async primitives: a FIFO list of suspended coroutines.
// Event-loop thread only. A waiter leaves the list exactly once: woken by notify, cancelled
// (its task was cancelled) or timed out; whichever comes first decides its result.
#include <chrono>
#include <list>
#include <memory>
#include <optional>

#include "core/asio.hpp"

namespace ns {

enum class WaitResult { woken, cancelled, timed_out };

class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    ~WaitQueue();

    // Suspends until notified, cancelled or (with a limit) timed out. Never throws for cancellation:
    // the result says what happened, so that callers can keep their bookkeeping exact. Take the
    // result into a variable before testing it: g++ 12 miscompiles `if (co_await q.wait() == ...)`
    // in a coroutine that really suspends there (the frame resumed later is a freed one).
    awaitable<WaitResult> wait(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

    bool notify_one();  // wakes the oldest waiter; false when there is none
    void notify_all();
    // Resumes every waiter before returning. Only for a notifier that is a handler of its own with
    // nothing left to do (a report posted from another thread): it saves each waiter a second trip
    // through the loop's queue, which costs system calls where posting is dear (Windows, Wine).
    void resume_all();
    bool empty() const { return waiters_.empty(); }
    std::size_t size() const { return waiters_.size(); }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(WaitResult r) = 0;
        virtual void complete_now(WaitResult r) = 0;
        WaitQueue* queue = nullptr;
        std::list<std::shared_ptr<Waiter>>::iterator pos;
        std::optional<asio::steady_timer> timer;
    };
    template <class Handler>
    struct WaiterImpl;

    void finish(const std::shared_ptr<Waiter>& w, WaitResult r, bool now = false);

    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ns
