/*
 * Carries out cancellation, failure reporting and group shutdown for the tasks that spawn()
 * starts. A cancel request sets a flag and emits the task's signal; the completion handler in
 * spawn() later records how the task ended. A group's owner calls cancel_all() and then join(),
 * which sleeps until leave() has removed the last member.
 */
#include "core/task.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/console.hpp"

namespace ns {

namespace detail {

// Runs when the last holder of the state lets go. A cancelled task stores no error, so it is not
// reported.
TaskStateBase::~TaskStateBase() {
    if (error && !retrieved) console::error_line("Task exception was never retrieved: " + describe(error));
}

void TaskStateBase::cancel() {
    if (finished) return;
    // Set before the signal: the completion handler needs it to tell a cancellation from a
    // failure, and task_body() reads it when the cancel came before the body started.
    cancel_requested = true;
    signal.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

void TaskRegistry::cancel_all() {
    // Copy first: a cancelled task may end, and leave the set, while we walk it.
    std::vector<std::shared_ptr<detail::TaskStateBase>> all(live_.begin(), live_.end());
    for (auto& s : all) s->cancel();
}

awaitable<std::exception_ptr> failure_of(awaitable<void> op) {
    try {
        co_await std::move(op);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

TaskGroup::~TaskGroup() {
    if (kStrictTaskOwnership && !live_.empty()) {
        std::fprintf(stderr,
                     "TaskGroup destroyed with %zu live task(s): its owner must cancel and join them before "
                     "it goes\n",
                     live_.size());
        std::fflush(stderr);
        std::abort();
    }
    // Membership objects share alive_; once it is false, a frame that ends later no longer calls
    // leave() on this group.
    cancel_all();
    *alive_ = false;
}

void TaskGroup::cancel_all() {
    // Copy first: a cancelled task may end, and leave the map, while we walk it.
    std::vector<std::function<void()>> cancels;
    cancels.reserve(live_.size());
    for (auto& [id, cancel] : live_) cancels.push_back(cancel);
    for (auto& cancel : cancels) cancel();
}

void TaskGroup::leave(std::uint64_t id) {
    live_.erase(id);
    if (live_.empty()) idle_.notify_all();
}

awaitable<void> TaskGroup::join() {
    // Tested again after each wake-up, because a new task may have been spawned between the
    // notification and this coroutine's resumption.
    while (!live_.empty()) {
        const auto r = co_await idle_.wait();
        if (r == WaitResult::cancelled) throw_cancelled();
    }
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace ns
