#pragma once
// Unbounded FIFO queue for the event-loop thread. Items go to waiting consumers in the order in
// which they started waiting; push never waits.
#include <deque>

#include "core/errors.hpp"
#include "core/wait_queue.hpp"

namespace ns {

template <class T>
class AsyncQueue {
public:
    void push(T item) {
        items_.push_back(std::move(item));
        if (waiters_.notify_one()) ++promised_;
    }

    // Waits while the queue is empty; a cancelled wait takes nothing.
    awaitable<T> pop() {
        if (items_.size() <= promised_) {
            for (;;) {
                auto r = co_await waiters_.wait();
                if (r == WaitResult::cancelled) throw_cancelled();
                if (r == WaitResult::woken) break;
            }
            --promised_;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        co_return item;
    }

    // Removes every item not yet promised to a woken consumer.
    std::deque<T> drain() {
        std::deque<T> out;
        while (items_.size() > promised_) {
            out.push_back(std::move(items_.back()));
            items_.pop_back();
        }
        return {std::make_move_iterator(out.rbegin()), std::make_move_iterator(out.rend())};
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    std::deque<T> items_;
    std::size_t promised_ = 0;  // items handed to woken consumers that have not resumed yet
    WaitQueue waiters_;
};

}  // namespace ns
