#include "core/task.hpp"

#include <cstdio>
#include <vector>

#include "core/console.hpp"

namespace ns {

namespace detail {

TaskStateBase::~TaskStateBase() {
    if (error && !retrieved) console::error_line("Task exception was never retrieved: " + describe(error));
}

void TaskStateBase::cancel() {
    if (finished) return;
    cancel_requested = true;
    signal.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

void TaskRegistry::cancel_all() {
    // Copy first: a cancelled task may end, and leave the set, while we walk it.
    std::vector<std::shared_ptr<detail::TaskStateBase>> all(live_.begin(), live_.end());
    for (auto& s : all) s->cancel();
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace ns
