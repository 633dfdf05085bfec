#pragma once
// Runs one coroutine to its end on a loop of its own and hands back its result or failure.
#include <exception>
#include <optional>
#include <type_traits>

#include "core/task.hpp"

namespace ns::testing {

template <class T>
T run_sync(awaitable<T> body) {
    asio::io_context io;
    auto task = spawn(io.get_executor(), std::move(body));
    io.run();
    if (auto e = task.exception()) std::rethrow_exception(e);
    if (task.cancelled()) throw_cancelled();
    if constexpr (!std::is_void_v<T>) {
        std::optional<T> out;
        auto grab = spawn(io.get_executor(), [](Task<T> t, std::optional<T>* o) -> awaitable<void> {
            o->emplace(co_await t.join());
        }(task, &out));
        io.restart();
        io.run();
        return std::move(*out);
    }
}

}  // namespace ns::testing
