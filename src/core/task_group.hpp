#pragma once
// The tasks one component owns: spawn them here, cancel_all() and join() them at its shutdown, so
// that no task outlives what it borrowed from the component. Event-loop thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/task.hpp"

namespace ns {

class TaskGroup {
public:
    explicit TaskGroup(Executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}

    template <class T>
    Task<T> spawn(awaitable<T> body) {
        const auto id = state_->next++;
        Membership m{state_, id};
        auto task = ns::spawn(ex_, tracked<T>(std::move(m), std::move(body)));
        // The task may already be over when the body never ran; membership then ended with it.
        if (!task.done()) state_->live.emplace(id, [task]() mutable { task.cancel(); });
        return task;
    }

    void cancel_all() {
        std::vector<std::function<void()>> all;
        for (auto& [id, cancel] : state_->live) all.push_back(cancel);
        for (auto& c : all) c();
    }

    // Waits until every task spawned here has ended.
    awaitable<void> join() {
        auto s = state_;
        while (!s->live.empty()) {
            const auto r = co_await s->idle.wait();
            if (r == WaitResult::cancelled) throw_cancelled();
        }
    }

    std::size_t size() const { return state_->live.size(); }

private:
    struct State {
        std::uint64_t next = 0;
        std::map<std::uint64_t, std::function<void()>> live;
        WaitQueue idle;
    };
    // Leaves the group when the task's frame goes, whether or not its body ever ran.
    struct Membership {
        std::shared_ptr<State> state;
        std::uint64_t id = 0;
        Membership(std::shared_ptr<State> s, std::uint64_t i) : state(std::move(s)), id(i) {}
        Membership(Membership&& o) noexcept : state(std::move(o.state)), id(o.id) {}
        Membership& operator=(Membership&&) = delete;
        ~Membership() {
            if (!state) return;
            state->live.erase(id);
            if (state->live.empty()) state->idle.notify_all();
        }
    };
    template <class T>
    static awaitable<T> tracked(Membership m, awaitable<T> body) {
        (void)m;
        co_return co_await std::move(body);
    }

    Executor ex_;
    std::shared_ptr<State> state_;
};

}  // namespace ns
