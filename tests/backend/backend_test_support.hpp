#pragma once
// A stand-in for the back-end session in unit tests: records each call and answers from a script.
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "backend/backend_log.hpp"
#include "core/errors.hpp"
#include "core/task.hpp"

namespace ns::test {

struct FakeBackend {
    struct Call {
        std::string method;
        Json params;
    };
    std::vector<Call> calls;
    // Answers the call; throw to fail it. The default echoes a successful chat reply.
    std::function<Json(const Call&)> answer = [](const Call& c) {
        Json r = Json::object();
        r["success"] = true;
        r["content"] = "reply to " + c.params["messages"].back()["content"].get<std::string>();
        return r;
    };
    std::chrono::steady_clock::duration delay{0};

    BackendCall call() {
        return [this](std::string method, Json params) {
            return run(this, std::move(method), std::move(params));
        };
    }

private:
    static awaitable<Json> run(FakeBackend* self, std::string method, Json params) {
        self->calls.push_back({method, params});
        const Call c = self->calls.back();
        if (self->delay.count() > 0) co_await sleep_for(self->delay);
        co_return self->answer(c);
    }
};

// Runs one coroutine to its end on a fresh loop and returns its value.
template <class T>
T run_on_loop(std::function<awaitable<T>()> make) {
    asio::io_context io;
    auto task = spawn(io.get_executor(), make());
    io.run();
    if (auto e = task.exception()) std::rethrow_exception(e);
    std::optional<T> out;
    spawn(io.get_executor(), [](Task<T> t, std::optional<T>* o) -> awaitable<void> {
        o->emplace(co_await t.join());
    }(task, &out));
    io.restart();
    io.run();
    return *out;
}

}  // namespace ns::test
