/*
 * Parks a coroutine as a node in a list and resumes it with a result. wait() wraps the completion
 * handler in a WaiterImpl, queues it at the back and ties it to the cancellation slot and, with a
 * limit, to a timer. Notifies, cancellation, timeout and the destructor all end in finish(), the
 * one place that unlinks a waiter.
 */
#include "core/wait_queue.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

namespace ns {

template <class Handler>
struct WaitQueue::WaiterImpl final : WaitQueue::Waiter {
    WaiterImpl(Handler h, Executor ex) : handler(std::move(h)), executor(std::move(ex)) {}

    void complete(WaitResult r) override {
        auto ex = asio::get_associated_executor(handler, executor);
        // Posted, never run inline: the notifier keeps running before the waiter resumes.
        asio::post(ex, [h = std::move(handler), r]() mutable { std::move(h)(r); });
    }
    void complete_now(WaitResult r) override { std::move(handler)(r); }

    Handler handler;
    Executor executor;
};

WaitQueue::~WaitQueue() {
    while (!waiters_.empty()) finish(waiters_.front(), WaitResult::cancelled);
}

void WaitQueue::finish(const std::shared_ptr<Waiter>& w, WaitResult r, bool now) {
    // Holds its own reference: w may be the list's own element, as with waiters_.front(), and the
    // erase below destroys that.
    auto keep = w;
    waiters_.erase(keep->pos);
    // A null queue marks the waiter as finished, so a cancellation or timer handler that still
    // finds it alive does nothing.
    keep->queue = nullptr;
    if (keep->timer) keep->timer->cancel();
    if (now) {
        keep->complete_now(r);
    } else {
        keep->complete(r);
    }
}

bool WaitQueue::notify_one() {
    if (waiters_.empty()) return false;
    finish(waiters_.front(), WaitResult::woken);
    return true;
}

void WaitQueue::notify_all() {
    while (notify_one()) {
    }
}

void WaitQueue::resume_all() {
    while (!waiters_.empty()) finish(waiters_.front(), WaitResult::woken, true);
}

awaitable<WaitResult> WaitQueue::wait(std::optional<std::chrono::steady_clock::duration> limit) {
    auto executor = co_await asio::this_coro::executor;
    auto initiate = [this, limit, executor](auto handler) {
        using H = decltype(handler);
        // Read before the handler is moved into the waiter.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<WaiterImpl<H>>(std::move(handler), executor);
        w->queue = this;
        w->pos = waiters_.insert(waiters_.end(), w);
        // Weak, so that neither the slot nor the timer's pending handler keeps a finished waiter
        // alive.
        std::weak_ptr<Waiter> weak = w;
        if (slot.is_connected()) {
            slot.assign([weak](asio::cancellation_type) {
                if (auto s = weak.lock(); s && s->queue) s->queue->finish(s, WaitResult::cancelled);
            });
        }
        if (limit) {
            w->timer.emplace(executor, *limit);
            w->timer->async_wait([weak](const boost::system::error_code& ec) {
                // Set when finish() cancels the timer.
                if (ec) return;
                if (auto s = weak.lock(); s && s->queue) s->queue->finish(s, WaitResult::timed_out);
            });
        }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(WaitResult)>(
        initiate, asio::use_awaitable);
}

}  // namespace ns
