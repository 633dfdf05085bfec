#pragma once
// One-shot result slot: the first outcome (value or failure) wins and later ones are ignored.
// Any number of coroutines may wait; cancelling a waiter leaves the slot untouched.
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "core/errors.hpp"
#include "core/wait_queue.hpp"

namespace ns {

template <class T = void>
class Completion {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    bool done() const { return outcome_.has_value(); }

    template <class... V>
    bool set_value(V&&... v) {
        if (done()) return false;
        outcome_.emplace(std::in_place_index<0>, std::forward<V>(v)...);
        waiters_.notify_all();
        return true;
    }

    bool set_exception(std::exception_ptr e) {
        if (done()) return false;
        outcome_.emplace(std::in_place_index<1>, std::move(e));
        waiters_.notify_all();
        return true;
    }

    // The failure, or null when the slot holds a value or nothing yet.
    std::exception_ptr exception() const {
        return done() && outcome_->index() == 1 ? std::get<1>(*outcome_) : nullptr;
    }

    awaitable<T> wait() {
        while (!done()) {
            const auto r = co_await waiters_.wait();
            if (r == WaitResult::cancelled) throw_cancelled();
        }
        if (outcome_->index() == 1) std::rethrow_exception(std::get<1>(*outcome_));
        if constexpr (!std::is_void_v<T>) co_return std::get<0>(*outcome_);
    }

private:
    std::optional<std::variant<Stored, std::exception_ptr>> outcome_;
    WaitQueue waiters_;
};

}  // namespace ns
