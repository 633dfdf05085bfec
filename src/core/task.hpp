#pragma once
// Cancellable tasks on the event loop.
//
// spawn() starts a coroutine as a task of its own and returns a handle. cancel() makes the task's
// current or next wait throw Asio's operation_aborted; a task never dies in the middle of
// synchronous code. A task that wants to clean up with further waits after being cancelled sets
// co_await asio::this_coro::throw_if_cancelled(false) first.
//
// Every task is recorded in its event loop's TaskRegistry until it ends, so that shutdown can cancel
// what still runs. A failure that nobody retrieved is reported on standard error when the task is
// forgotten, so that no failure passes unseen.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/errors.hpp"
#include "core/wait_queue.hpp"

namespace ns {

namespace detail {

struct TaskStateBase {
    virtual ~TaskStateBase();
    void cancel();

    asio::cancellation_signal signal;
    bool cancel_requested = false;
    bool finished = false;
    bool cancelled = false;
    bool retrieved = false;
    std::exception_ptr error;
    WaitQueue joiners;
};

template <class T>
struct TaskState : TaskStateBase {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

}  // namespace detail

// The set of live tasks of one event loop (an Asio service of its io_context).
class TaskRegistry : public asio::execution_context::service {
public:
    using key_type = TaskRegistry;
    static inline asio::execution_context::id id;
    explicit TaskRegistry(asio::execution_context& ctx) : service(ctx) {}

    void add(std::shared_ptr<detail::TaskStateBase> s) { live_.insert(std::move(s)); }
    void remove(const std::shared_ptr<detail::TaskStateBase>& s) { live_.erase(s); }
    void cancel_all();
    std::size_t size() const { return live_.size(); }
    // Tasks spawned that have not had their first turn: what runs now comes before them.
    std::size_t awaiting_first_turn() const { return awaiting_first_turn_; }
    void posted() { ++awaiting_first_turn_; }
    void starting() { --awaiting_first_turn_; }

private:
    void shutdown() override { live_.clear(); }
    std::set<std::shared_ptr<detail::TaskStateBase>> live_;
    std::size_t awaiting_first_turn_ = 0;
};

template <class T = void>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : s_(std::move(s)) {}

    bool valid() const { return s_ != nullptr; }
    bool done() const { return s_ && s_->finished; }
    bool cancelled() const { return s_ && s_->cancelled; }
    void cancel() {
        if (s_) s_->cancel();
    }

    // The task's failure once it has ended with one (marks it as retrieved).
    std::exception_ptr exception() const {
        if (!s_) return nullptr;
        s_->retrieved = true;
        return s_->error;
    }

    // Waits for the end; returns the value, rethrows the failure, throws operation_aborted for a
    // cancelled task. Cancelling the joiner does not cancel the task.
    awaitable<T> join() {
        auto s = s_;
        while (!s->finished) {
            const auto r = co_await s->joiners.wait();
            if (r == WaitResult::cancelled) throw_cancelled();
        }
        s->retrieved = true;
        if (s->cancelled) throw_cancelled();
        if (s->error) std::rethrow_exception(s->error);
        if constexpr (!std::is_void_v<T>) co_return *s->value;
    }

    // Waits at most `limit` for the end; true when the task has ended. Never throws but for the
    // joiner's own cancellation.
    awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
        auto s = s_;
        while (!s->finished) {
            auto r = co_await s->joiners.wait(limit);
            if (r == WaitResult::cancelled) throw_cancelled();
            if (r == WaitResult::timed_out) co_return s->finished;
        }
        co_return true;
    }

private:
    std::shared_ptr<detail::TaskState<T>> s_;
};

namespace detail {

inline TaskRegistry& registry_of(const Executor& ex) {
    return asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
}

template <class T>
awaitable<T> task_body(std::shared_ptr<TaskState<T>> s, awaitable<T> body) {
    // A cancel that came before the first resumption would otherwise be lost.
    if (s->cancel_requested) throw_cancelled();
    co_return co_await std::move(body);
}

}  // namespace detail

// Tasks of the loop behind `ex` that have been spawned and have not had their first turn yet.
inline std::size_t tasks_awaiting_first_turn(const Executor& ex) {
    return detail::registry_of(ex).awaiting_first_turn();
}

template <class T>
Task<T> spawn(const Executor& ex, awaitable<T> body) {
    auto s = std::make_shared<detail::TaskState<T>>();
    auto& reg = detail::registry_of(ex);
    reg.add(s);
    auto done = [s, &reg](std::exception_ptr e, auto... v) {
        s->finished = true;
        // A task ends cancelled only when it was asked to: a transport may fail with
        // operation_aborted on its own, and that is a failure like any other.
        if (e && s->cancel_requested && is_cancellation(e)) {
            s->cancelled = true;
        } else if (e) {
            s->error = e;
        } else if constexpr (sizeof...(v) == 1) {
            s->value.emplace(std::move(v)...);
        } else {
            s->value.emplace();
        }
        s->joiners.notify_all();
        reg.remove(s);
    };
    // co_spawn would enter the body at once when called on the loop's thread; a task starts
    // later, in posting order, so the caller runs on up to its own next wait first.
    reg.posted();
    asio::post(ex, [ex, s, &reg, body = std::move(body), done = std::move(done)]() mutable {
        reg.starting();
        asio::co_spawn(ex, detail::task_body<T>(s, std::move(body)),
                       asio::bind_cancellation_slot(s->signal.slot(), std::move(done)));
    });
    return Task<T>(std::move(s));
}

// Runs `body` within `limit`: on time-out the body is cancelled, awaited, and TimeoutError is
// thrown. Cancelling the caller cancels the body and also waits for it, so that the body never
// outlives what it borrowed from the caller.
template <class T>
awaitable<T> with_timeout(awaitable<T> body, std::chrono::steady_clock::duration limit) {
    auto task = spawn(co_await asio::this_coro::executor, std::move(body));
    bool ended = false, caller_cancelled = false;
    try {
        ended = co_await task.wait_for(limit);
    } catch (...) {
        caller_cancelled = true;
    }
    if (!ended) {
        task.cancel();
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        while (!task.done()) co_await task.wait_for(limit);
        co_await asio::this_coro::throw_if_cancelled(throws);
        (void)task.exception();
        if (caller_cancelled) throw_cancelled();
        throw TimeoutError();
    }
    co_return co_await task.join();
}

// Sleeps on the loop's clock; cancellable.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// True when the coroutine whose state this is has been asked to stop: the one way every component
// asks. A caught operation_aborted says only that some operation was aborted (a closed socket does
// that too); this says whether it was us:
//     const auto state = co_await asio::this_coro::cancellation_state;
//     if (cancel_requested(state)) ...
// It is a function over the state, not a coroutine, because awaiting a coroutine once cancelled
// throws before it runs, and some askers have that throwing on while others turned it off. Keep the
// co_await in a declaration of its own: inside the condition of an if, g++ 12 built a handler that
// never answered.
inline bool cancel_requested(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Runs `op` to its end and hands back its failure, if any, instead of throwing it, so that the
// caller can clean up with further waits before deciding what to do with it.
awaitable<std::exception_ptr> failure_of(awaitable<void> op);

// Cleanup that must run to its end after the coroutine was cancelled cannot be wrapped in a helper
// coroutine: once cancelled, awaiting any awaitable throws before it starts. Such cleanup turns
// the throwing off and restores it afterwards:
//     const bool throws = co_await asio::this_coro::throw_if_cancelled();
//     co_await asio::this_coro::throw_if_cancelled(false);
//     ... cleanup waits ...
//     co_await asio::this_coro::throw_if_cancelled(throws);

// Debug and sanitizer builds treat a TaskGroup destroyed with live tasks as the fault it is.
#if !defined(NDEBUG) || defined(NS_STRICT_TASKS)
inline constexpr bool kStrictTaskOwnership = true;
#else
inline constexpr bool kStrictTaskOwnership = false;
#endif

// The tasks one component has started. The component cancels and joins them when it shuts down,
// so no task outlives the object whose members it uses. Event-loop thread only.
class TaskGroup {
public:
    explicit TaskGroup(Executor ex) : ex_(std::move(ex)) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // The owner must have joined every task first: a frame still alive would resume into the dead
    // owner. With kStrictTaskOwnership a live task here is reported on standard error and aborts
    // the process; otherwise what still runs is cancelled and no longer reports here.
    ~TaskGroup();

    template <class T>
    Task<T> spawn(awaitable<T> body) {
        const std::uint64_t id = next_id_++;
        auto task = ns::spawn(ex_, run_member(std::move(body), Membership(this, id)));
        live_.emplace(id, [task]() mutable { task.cancel(); });
        return task;
    }

    void cancel_all();
    // Waits until every task spawned in the group has ended (tasks spawned meanwhile included).
    // Cancelling the joiner does not cancel the tasks.
    awaitable<void> join();
    std::size_t size() const { return live_.size(); }
    const Executor& executor() const { return ex_; }

private:
    // Leaves the group when the task's frame goes, whether the body ran or was cancelled first.
    class Membership {
    public:
        Membership(TaskGroup* group, std::uint64_t id) : group_(group), alive_(group->alive_), id_(id) {}
        Membership(Membership&& o) noexcept
            : group_(std::exchange(o.group_, nullptr)), alive_(o.alive_), id_(o.id_) {}
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;
        Membership& operator=(Membership&&) = delete;
        ~Membership() {
            if (group_ && *alive_) group_->leave(id_);
        }

    private:
        TaskGroup* group_;
        std::shared_ptr<bool> alive_;
        std::uint64_t id_;
    };

    template <class T>
    static awaitable<T> run_member(awaitable<T> body, Membership) {
        co_return co_await std::move(body);
    }
    void leave(std::uint64_t id);

    Executor ex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> live_;
    WaitQueue idle_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ns
